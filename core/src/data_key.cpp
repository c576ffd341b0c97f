#include "vorn/core/data_key.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <string>

#include "vorn/core/value_json.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn {

namespace {

// Second part of the key of a value holding non-finite numbers. Its length is
// not 32, so the two-part key also differs from every key built of hashes.
constexpr std::string_view kNonFiniteMarker = "vorn.data_key.non_finite.v1";

bool json_has_non_finite(const wire::Json& j) {
    switch (j.kind()) {
        case wire::Json::Kind::Float: return !std::isfinite(j.as_float());
        case wire::Json::Kind::Array:
            return std::any_of(j.as_array().begin(), j.as_array().end(), json_has_non_finite);
        case wire::Json::Kind::Object:
            for (const auto& [k, m] : j.as_object())
                if (json_has_non_finite(m)) return true;
            return false;
        default: return false;
    }
}

// The compact text with NaN, Infinity and -Infinity spelled out where the
// standard text has null.
void write_spelled_f64(std::string& out, double d) {
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
    else wire::write_f64(out, d);
}

void write_spelled_json(std::string& out, const wire::Json& j) {
    switch (j.kind()) {
        case wire::Json::Kind::Float: write_spelled_f64(out, j.as_float()); return;
        case wire::Json::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : j.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_spelled_json(out, e);
            }
            out.push_back(']');
            return;
        }
        case wire::Json::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, m] : j.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                wire::write_string(out, k);
                out.push_back(':');
                write_spelled_json(out, m);
            }
            out.push_back('}');
            return;
        }
        default: wire::write_json(out, j); return;
    }
}

std::string spelled_text(const Value& v) {
    std::string out;
    if (v.is_tensor()) {
        const Tensor& t = v.as_tensor();
        out += "{\"type\":\"Tensor\",\"data\":{\"values\":[";
        for (std::size_t i = 0; i < t.values.size(); ++i) {
            if (i) out.push_back(',');
            write_spelled_f64(out, t.values[i]);
        }
        out += "],\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            if (i) out.push_back(',');
            wire::write_u64(out, t.shape[i]);
        }
        out += "]}}";
    } else {
        out += "{\"type\":\"Json\",\"data\":";
        write_spelled_json(out, v.as_json());
        out += "}";
    }
    return out;
}

// The compact text of a tensor, handed to `sink` in pieces of a bounded
// buffer: exactly the bytes write_value_json writes for it.
template <typename Sink>
void stream_tensor_text(const Tensor& t, Sink&& sink) {
    constexpr std::size_t kBuffer = 1 << 16;
    char buf[kBuffer];
    char* q = buf;
    auto flush = [&] {
        sink(std::string_view(buf, static_cast<std::size_t>(q - buf)));
        q = buf;
    };
    auto put = [&](std::string_view s) {
        if (static_cast<std::size_t>(buf + kBuffer - q) < s.size()) flush();
        std::memcpy(q, s.data(), s.size());
        q += s.size();
    };
    put(R"({"type":"Tensor","data":{"values":[)");
    for (std::size_t i = 0; i < t.values.size(); ++i) {
        // Room for a comma, the number and the formatter's scratch.
        if (static_cast<std::size_t>(buf + kBuffer - q) < wire::kF64Room + 1) flush();
        if (i) *q++ = ',';
        q = wire::write_f64_chars(q, t.values[i]);
    }
    put(R"(],"shape":[)");
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
        std::string n;
        if (i) n.push_back(',');
        wire::write_u64(n, t.shape[i]);
        put(n);
    }
    put("]}}");
    flush();
}

// The hash of a tensor's text without the text: the key's length prefix comes
// first, so one pass measures the text and a second one hashes it. Writing
// the numbers twice costs less than holding the text of a large tensor.
CacheKey streamed_tensor_key(const Tensor& t) {
    std::uint64_t length = 0;
    stream_tensor_text(t, [&](std::string_view piece) { length += piece.size(); });
    CacheKeyStream key;
    key.begin_part(length);
    stream_tensor_text(t, [&](std::string_view piece) { key.feed(piece); });
    return key.finish();
}

// Large tensors: the numbers are written block by block on a few threads,
// while this thread hashes the blocks in order; a ring of block buffers bounds
// what is held at once to a few megabytes whatever the tensor's size.
constexpr std::size_t kBlockValues = std::size_t{1} << 15;  // about 600 KB of text
constexpr std::size_t kParallelFrom = std::size_t{1} << 18;
constexpr unsigned kMaxThreads = 4;

// The text of values [first, last) as it stands in the list: every value
// after the list's first preceded by a comma.
void write_block(const std::vector<double>& values, std::size_t first, std::size_t last, std::string& out) {
    out.resize_and_overwrite((last - first) * (wire::kMaxF64Chars + 1) + wire::kF64Room, [&](char* p, std::size_t) {
        char* q = p;
        for (std::size_t i = first; i < last; ++i) {
            if (i) *q++ = ',';
            q = wire::write_f64_chars(q, values[i]);
        }
        return static_cast<std::size_t>(q - p);
    });
}

struct TensorTextParts {
    std::string head = R"({"type":"Tensor","data":{"values":[)";
    std::string tail;
    explicit TensorTextParts(const Tensor& t) {
        tail = R"(],"shape":[)";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            if (i) tail.push_back(',');
            wire::write_u64(tail, t.shape[i]);
        }
        tail += "]}}";
    }
};

class ParallelTensorKey {
public:
    ParallelTensorKey(const Tensor& t, unsigned threads)
        : values_(t.values),
          blocks_((t.values.size() + kBlockValues - 1) / kBlockValues),
          threads_(threads),
          ring_(2 * threads),
          slots_(ring_),
          held_(ring_, kFree) {}

    // The key, or nothing when a thread could not be started or failed.
    std::optional<CacheKey> run(const TensorTextParts& parts) {
        std::optional<std::uint64_t> length = measure();
        if (!length) return std::nullopt;
        CacheKeyStream key;
        key.begin_part(parts.head.size() + *length + parts.tail.size());
        key.feed(parts.head);
        if (!hash_blocks(key)) return std::nullopt;
        key.feed(parts.tail);
        return key.finish();
    }

private:
    static constexpr std::size_t kFree = SIZE_MAX;

    std::size_t first_of(std::size_t b) const { return b * kBlockValues; }
    std::size_t last_of(std::size_t b) const { return std::min(values_.size(), (b + 1) * kBlockValues); }

    // Runs body(w) on threads 1..n-1 and on this thread as thread 0; false
    // when a thread could not be started or a body failed.
    template <typename Body>
    bool on_threads(Body&& body) {
        std::atomic<bool> ok{true};
        auto guarded = [&](unsigned w) {
            try {
                body(w);
            } catch (...) {
                ok = false;
                fail();
            }
        };
        {
            std::vector<std::jthread> pool;
            try {
                for (unsigned w = 1; w < threads_; ++w) pool.emplace_back(guarded, w);
            } catch (...) {
                ok = false;
                fail();
            }
            guarded(0);
        }
        return ok;
    }

    std::optional<std::uint64_t> measure() {
        std::vector<std::uint64_t> per_thread(threads_, 0);
        bool ok = on_threads([&](unsigned w) {
            std::string buf;
            for (std::size_t b = w; b < blocks_; b += threads_) {
                write_block(values_, first_of(b), last_of(b), buf);
                per_thread[w] += buf.size();
            }
        });
        if (!ok) return std::nullopt;
        std::uint64_t total = 0;
        for (std::uint64_t n : per_thread) total += n;
        return total;
    }

    // Thread 0 hashes every block in order; the others write blocks into the
    // ring, block b into slot b % ring once the block before it there is hashed.
    bool hash_blocks(CacheKeyStream& key) {
        if (threads_ < 2) return false;
        return on_threads([&](unsigned w) {
            if (w == 0) {
                consume(key);
            } else {
                produce(w - 1, threads_ - 1);
            }
        });
    }

    void produce(std::size_t first, std::size_t stride) {
        std::string buf;
        for (std::size_t b = first; b < blocks_; b += stride) {
            write_block(values_, first_of(b), last_of(b), buf);
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return failed_ || (b < hashed_ + ring_ && held_[b % ring_] == kFree); });
            if (failed_) return;
            slots_[b % ring_].swap(buf);
            held_[b % ring_] = b;
            cv_.notify_all();
        }
    }

    void consume(CacheKeyStream& key) {
        std::string buf;
        for (std::size_t b = 0; b < blocks_; ++b) {
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return failed_ || held_[b % ring_] == b; });
                if (failed_) return;
                buf.swap(slots_[b % ring_]);
                held_[b % ring_] = kFree;
                hashed_ = b + 1;
                cv_.notify_all();
            }
            key.feed(buf);
        }
    }

    void fail() {
        std::lock_guard lock(mu_);
        failed_ = true;
        cv_.notify_all();
    }

    const std::vector<double>& values_;
    const std::size_t blocks_;
    const unsigned threads_;
    const std::size_t ring_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> slots_;
    std::vector<std::size_t> held_;  // the block each slot holds, or kFree
    std::size_t hashed_ = 0;         // blocks hashed so far
    bool failed_ = false;
};

CacheKey tensor_key(const Tensor& t) {
    const unsigned threads = std::min(kMaxThreads, std::max(1U, std::thread::hardware_concurrency()));
    if (t.values.size() >= kParallelFrom && threads > 2) {
        if (std::optional<CacheKey> key = ParallelTensorKey(t, threads).run(TensorTextParts(t))) return *key;
    }
    return streamed_tensor_key(t);
}

}  // namespace

bool has_non_finite(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Tensor: {
            const auto& vals = v.as_tensor().values;
            return std::any_of(vals.begin(), vals.end(), [](double d) { return !std::isfinite(d); });
        }
        case Value::Kind::Json: return json_has_non_finite(v.as_json());
        default: return false;
    }
}

CacheKey data_key(const Value& v) {
    if (!has_non_finite(v)) {
        if (v.is_tensor()) return tensor_key(v.as_tensor());
        return CacheKey::hash_data(value_to_json_text(v));
    }
    std::string text = spelled_text(v);
    return CacheKey::from_parts({std::string_view(text), kNonFiniteMarker});
}

}  // namespace vorn
