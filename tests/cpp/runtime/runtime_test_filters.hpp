// Small C++ filters for the runtime tests: each does one visible thing to a
// tensor or JSON input, so a test can tell from an output which filters ran,
// in which order, with which state.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/core/filter.hpp"
#include "vorn/runtime/event_bus.hpp"
#include "vorn/runtime/filter_library.hpp"

namespace vorn::testing {

inline Hash32 hash_of(std::uint8_t b) {
    Hash32 h{};
    h.fill(b);
    return h;
}

inline Value tensor(std::vector<double> v) {
    const auto n = static_cast<std::uint64_t>(v.size());
    return Value::tensor(std::move(v), {n});
}

// A filter whose forward is a function of (input, state); fit answers a
// function of (input, labels). Counts its calls.
class FnFilter : public Filter {
public:
    using Fwd = std::function<Result<Value>(const Value&, const Value&)>;
    using Fit = std::function<Result<Value>(const Value&, const Value*)>;

    FnFilter(FilterKind kind, Fwd fwd, Fit fit = nullptr, std::uint8_t config = 1)
        : kind_(kind), fwd_(std::move(fwd)), fit_(std::move(fit)), config_(config) {}

    Hash32 config_hash() const override { return hash_of(config_); }
    Result<Value> fit(const Value& x, const Value* y) override {
        ++fits;
        if (fit_) return fit_(x, y);
        return Value::empty();
    }
    Result<Value> forward(const Value& x, const Value& state) override {
        ++forwards;
        return fwd_(x, state);
    }
    FilterMeta meta() const override {
        FilterMeta m;
        m.name = "fn";
        m.kind = kind_;
        return m;
    }

    std::atomic<int> fits{0};
    std::atomic<int> forwards{0};

private:
    FilterKind kind_;
    Fwd fwd_;
    Fit fit_;
    std::uint8_t config_;
};

// Adds `k` to every value of a tensor input.
inline std::shared_ptr<FnFilter> add(double k) {
    return std::make_shared<FnFilter>(FilterKind::Stateless, [k](const Value& x, const Value&) -> Result<Value> {
        if (!x.is_tensor()) return Value::json(wire::Json("not a tensor"));
        Tensor t = x.as_tensor();
        for (double& v : t.values) v += k;
        return Value(std::move(t));
    });
}

// Answers a fixed value whatever its input.
inline std::shared_ptr<FnFilter> constant(Value v) {
    return std::make_shared<FnFilter>(FilterKind::Stateless,
                                      [v](const Value&, const Value&) -> Result<Value> { return v; });
}

// Answers its input unchanged (so a test can see what a node received).
inline std::shared_ptr<FnFilter> echo() {
    return std::make_shared<FnFilter>(FilterKind::Stateless,
                                      [](const Value& x, const Value&) -> Result<Value> { return x; });
}

// Answers its state unchanged.
inline std::shared_ptr<FnFilter> show_state(FilterKind kind = FilterKind::Stateless) {
    return std::make_shared<FnFilter>(kind, [](const Value&, const Value& s) -> Result<Value> { return s; });
}

// Trainable: fit answers the sum of the input's values plus the sum of the
// labels' values (as a one-value tensor); forward adds that sum to each value.
inline std::shared_ptr<FnFilter> summer(std::uint8_t config = 7) {
    return std::make_shared<FnFilter>(
        FilterKind::Trainable,
        [](const Value& x, const Value& s) -> Result<Value> {
            Tensor t = x.as_tensor();
            const double k = s.is_tensor() && !s.as_tensor().values.empty() ? s.as_tensor().values[0] : 0.0;
            for (double& v : t.values) v += k;
            return Value(std::move(t));
        },
        [](const Value& x, const Value* y) -> Result<Value> {
            double sum = 0;
            for (double v : x.as_tensor().values) sum += v;
            if (y && y->is_tensor())
                for (double v : y->as_tensor().values) sum += v;
            return tensor({sum});
        },
        config);
}

inline std::shared_ptr<FnFilter> failing(std::string text) {
    return std::make_shared<FnFilter>(FilterKind::Stateless, [text](const Value&, const Value&) -> Result<Value> {
        return std::unexpected(VornError::other(text));
    });
}

inline std::shared_ptr<FnFilter> throwing(std::string text) {
    return std::make_shared<FnFilter>(FilterKind::Stateless, [text](const Value&, const Value&) -> Result<Value> {
        throw std::runtime_error(text);
    });
}

inline std::shared_ptr<FnFilter> throwing_no_text() {
    return std::make_shared<FnFilter>(FilterKind::Stateless,
                                      [](const Value&, const Value&) -> Result<Value> { throw 42; });
}

// Every event a subscription holds right now, without waiting.
inline std::vector<Event> drain(Subscription& sub) {
    std::vector<Event> out;
    for (;;) {
        RecvResult r = sub.try_recv();
        if (auto* e = std::get_if<Event>(&r)) {
            out.push_back(std::move(*e));
            continue;
        }
        return out;
    }
}

// "NodeStarted:a" style lines, for comparing event sequences at a glance.
inline std::vector<std::string> outline(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) {
        std::string line = e.type_name();
        std::visit(
            [&](const auto& v) {
                if constexpr (requires { v.node_id; }) line += ":" + v.node_id;
            },
            e.v);
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace vorn::testing
