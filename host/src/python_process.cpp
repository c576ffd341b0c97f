#include "vorn/host/python_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <span>
#include <system_error>
#include <thread>

#include "command_text.hpp"
#include "lifeline.hpp"
#include "line_pipes.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/host/child_script.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::host {
namespace {

using wire::LogLevel;
using wire::log_event;

constexpr std::string_view kLogTarget = "vornify_worker::python_process";

VornError other(std::string text) { return VornError::other(std::move(text)); }

// The system error's text as the rest of the system writes it: "Broken pipe (os error 32)".
std::string errno_text(int err) { return store::os_error_text(err); }

// ---- the line protocol's records ----------------------------------------
//
// Commands carry values in their JSON value form, but for tensors, which
// both ways travel as the bytes of their 64-bit floats, little-endian, in
// Base64 ("F64"): every value exact (NaN and the infinities too), and far
// cheaper for both sides than a list of decimal texts. Replies carry results
// and states in the child's own value forms, which hold what the local
// conversion of a filter's result made of it (see ChildValue): the child
// applies the same rules as the local bridge, so nothing here guesses a
// value's kind from its JSON shape.

// A copy of the floats' bytes in little-endian order, for a big-endian machine.
std::vector<std::uint8_t> byteswapped(std::span<const double> values) {
    std::vector<std::uint8_t> bytes(values.size_bytes());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto word = std::byteswap(std::bit_cast<std::uint64_t>(values[i]));
        std::memcpy(bytes.data() + i * 8, &word, 8);
    }
    return bytes;
}

// The Base64 text of the floats' little-endian bytes.
void write_f64_base64(std::string& out, std::span<const double> values) {
    if constexpr (std::endian::native == std::endian::little) {
        wire::base64_encode_to(
            out, std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()));
    } else {
        wire::base64_encode_to(out, byteswapped(values));
    }
}

// The number of values a shape holds; UINT64_MAX when it is past counting.
std::uint64_t value_count(const std::vector<std::uint64_t>& shape) {
    std::uint64_t count = 1;
    for (std::uint64_t d : shape) count = d != 0 && count > UINT64_MAX / d ? UINT64_MAX : count * d;
    return count;
}

// The floats whose little-endian bytes `bytes` holds.
Result<std::vector<double>> f64_from_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 8 != 0) {
        return std::unexpected(other("parse python response: tensor of " + std::to_string(bytes.size()) +
                                     " bytes holds no whole number of 8-byte floats"));
    }
    std::vector<double> values(bytes.size() / 8);
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    if constexpr (std::endian::native != std::endian::little) {
        for (double& v : values) v = std::bit_cast<double>(std::byteswap(std::bit_cast<std::uint64_t>(v)));
    }
    return values;
}

// ---- bytes after a line ----------------------------------------------------
//
// The commands that carry values (FIT, FORWARD, COMPOSITE_FIT, BATCHED_FIT)
// send their tensors' bytes after the line's end instead of as Base64 inside
// it: the line begins {"attached":N, (N bytes follow its end) and each F64
// form names its offset "at" into them. The child answers such a command in
// kind. Neither side then turns megabytes of floats into Base64 and back,
// and the reader of the JSON text never scans them. The reader of a reply
// learns where it ends from the prefix alone, without parsing the line.
constexpr std::string_view kAttachedPrefix = R"({"attached":)";

// The tensor bytes of one command, in the order their forms were written.
struct Attachment {
    std::vector<std::span<const std::uint8_t>> parts;
    std::vector<std::vector<std::uint8_t>> swapped;  // little-endian copies, on a big-endian machine
    std::size_t size = 0;

    // The offset of the values' little-endian bytes.
    std::size_t add(std::span<const double> values) {
        const std::size_t at = size;
        if constexpr (std::endian::native == std::endian::little) {
            parts.emplace_back(reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes());
        } else {
            parts.emplace_back(swapped.emplace_back(byteswapped(values)));
        }
        size += values.size_bytes();
        return at;
    }
};

// The count N of bytes after a line that begins {"attached":N, (none for a
// line without that beginning).
std::optional<std::size_t> attached_size(std::string_view line) {
    if (!line.starts_with(kAttachedPrefix)) return std::nullopt;
    line.remove_prefix(kAttachedPrefix.size());
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    if (ec != std::errc() || end == line.data() || end == line.data() + line.size() || (*end != ',' && *end != '}'))
        return std::nullopt;
    return n;
}

// A reply as read: its line (with its end) and the bytes after it.
struct ReplyParts {
    std::string_view line;
    std::string_view attached;
};

ReplyParts split_reply(std::string_view raw) {
    const std::size_t nl = raw.find('\n');
    if (nl == std::string_view::npos) return {raw, {}};
    return {raw.substr(0, nl + 1), raw.substr(nl + 1)};
}

// A value a command refers to: written as its form for the child, never
// read. With an attachment, a tensor's bytes go into it.
struct ValueRef {
    const Value* value = nullptr;
    Attachment* attached = nullptr;
};

struct ValueRefCodec {
    static void write_json(std::string& out, const ValueRef& v) {
        if (!v.value->is_tensor()) return write_value_json(out, *v.value);
        const Tensor& t = v.value->as_tensor();
        out += R"({"type":"F64","data":{"shape":)";
        wire::Codec<std::vector<std::uint64_t>>::write_json(out, t.shape);
        if (v.attached) {
            out += R"(,"at":)";
            out += std::to_string(v.attached->add(t.values));
            out += "}}";
            return;
        }
        out += R"(,"b64":")";
        write_f64_base64(out, t.values);
        out += R"("}})";
    }
    static void write_msgpack(wire::MsgPackWriter& w, const ValueRef& v) { write_value_msgpack(w, *v.value); }
    static wire::WireStatus read(const wire::Content&, ValueRef&) {
        return std::unexpected(wire::custom_error("a command is never read"));
    }
    static wire::WireStatus read_text(wire::JsonReader&, ValueRef&) {
        return std::unexpected(wire::custom_error("a command is never read"));
    }
    static void write_debug(std::string& out, const ValueRef& v) { write_value_debug(out, *v.value); }
};

// An optional value: absent when the command has none (labels).
struct OptionalValueRefCodec : ValueRefCodec {
    static void write_json(std::string& out, const ValueRef& v) {
        if (v.value) ValueRefCodec::write_json(out, v); else out += "null";
    }
};

// A command's line with its end, and after it the bytes its forms refer to.
template <typename C>
std::string attached_line(const wire::Record<C>& record, const C& cmd, const Attachment& attached) {
    const std::string json = record.to_json(cmd);  // {"cmd":...}
    std::string line;
    line.reserve(kAttachedPrefix.size() + 24 + json.size() + attached.size);
    line += kAttachedPrefix;
    line += std::to_string(attached.size);
    line += ',';
    line.append(json, 1);
    line += '\n';
    for (const auto& part : attached.parts) line.append(reinterpret_cast<const char*>(part.data()), part.size());
    return line;
}

// A command's line with its end, for commands that carry no values.
template <typename C>
std::string plain_line(const wire::Record<C>& record, const C& cmd) {
    std::string line = record.to_json(cmd);
    line += '\n';
    return line;
}

// Bytes as standard padded Base64 text.
struct Base64Codec {
    static void write_json(std::string& out, const std::vector<std::uint8_t>* const& v) {
        out += '"';
        wire::base64_encode_to(out, *v);
        out += '"';
    }
    static void write_msgpack(wire::MsgPackWriter& w, const std::vector<std::uint8_t>* const& v) {
        w.str(wire::base64_encode(*v));
    }
    static wire::WireStatus read(const wire::Content&, const std::vector<std::uint8_t>*&) {
        return std::unexpected(wire::custom_error("a command is never read"));
    }
    static wire::WireStatus read_text(wire::JsonReader&, const std::vector<std::uint8_t>*&) {
        return std::unexpected(wire::custom_error("a command is never read"));
    }
    static void write_debug(std::string& out, const std::vector<std::uint8_t>* const& v) {
        out += std::to_string(v->size()) + " bytes";
    }
};

using BytesRef = const std::vector<std::uint8_t>*;

struct LoadItem {
    std::string id;
    BytesRef pickle_b64 = nullptr;
    bool trainable = true;
};

const wire::Record<LoadItem>& load_item_record() {
    static const wire::Record<LoadItem> r("LoadItem", {
        wire::field("id", &LoadItem::id),
        wire::field<Base64Codec>("pickle_b64", &LoadItem::pickle_b64),
        wire::field("trainable", &LoadItem::trainable),
    });
    return r;
}

}  // namespace
}  // namespace vorn::host

template <>
struct vorn::wire::Codec<vorn::host::LoadItem> : RecordCodec<vorn::host::LoadItem, vorn::host::load_item_record> {};

namespace vorn::host {
namespace {

struct LoadCommand {
    std::string cmd = "LOAD";
    std::vector<LoadItem> filters;
};

const wire::Record<LoadCommand>& load_command_record() {
    static const wire::Record<LoadCommand> r("LoadCommand", {
        wire::field("cmd", &LoadCommand::cmd),
        wire::field("filters", &LoadCommand::filters),
    });
    return r;
}

struct FitCommand {
    std::string cmd = "FIT";
    ValueRef data;
    std::string node_id;
    ValueRef y;  // none: null, as the child reads absent labels
};

const wire::Record<FitCommand>& fit_command_record() {
    static const wire::Record<FitCommand> r("FitCommand", {
        wire::field("cmd", &FitCommand::cmd),
        wire::field<ValueRefCodec>("data", &FitCommand::data),
        wire::field("node_id", &FitCommand::node_id),
        wire::field<OptionalValueRefCodec>("y", &FitCommand::y),
    });
    return r;
}

struct ForwardCommand {
    std::string cmd = "FORWARD";
    ValueRef data;
    std::string node_id;
    ValueRef state;
};

const wire::Record<ForwardCommand>& forward_command_record() {
    static const wire::Record<ForwardCommand> r("ForwardCommand", {
        wire::field("cmd", &ForwardCommand::cmd),
        wire::field<ValueRefCodec>("data", &ForwardCommand::data),
        wire::field("node_id", &ForwardCommand::node_id),
        wire::field<ValueRefCodec>("state", &ForwardCommand::state),
    });
    return r;
}

// COMPOSITE_FIT and BATCHED_FIT: a chain fitted in the child at once.
struct ChainFitCommand {
    std::string cmd;
    ValueRef data;
    std::vector<std::string> node_ids;
    ValueRef y;
    std::uint64_t batch_size = 0;  // BATCHED_FIT only
};

const wire::Record<ChainFitCommand>& composite_fit_command_record() {
    static const wire::Record<ChainFitCommand> r("CompositeFitCommand", {
        wire::field("cmd", &ChainFitCommand::cmd),
        wire::field<ValueRefCodec>("data", &ChainFitCommand::data),
        wire::field("node_ids", &ChainFitCommand::node_ids),
        wire::field<OptionalValueRefCodec>("y", &ChainFitCommand::y),
    });
    return r;
}

const wire::Record<ChainFitCommand>& batched_fit_command_record() {
    static const wire::Record<ChainFitCommand> r("BatchedFitCommand", {
        wire::field("cmd", &ChainFitCommand::cmd),
        wire::field<ValueRefCodec>("data", &ChainFitCommand::data),
        wire::field("node_ids", &ChainFitCommand::node_ids),
        wire::field<OptionalValueRefCodec>("y", &ChainFitCommand::y),
        wire::field("batch_size", &ChainFitCommand::batch_size),
    });
    return r;
}

struct SetStateCommand {
    std::string cmd = "SET_STATE";
    std::string node_id;
    BytesRef state_b64 = nullptr;
};

const wire::Record<SetStateCommand>& set_state_command_record() {
    static const wire::Record<SetStateCommand> r("SetStateCommand", {
        wire::field("cmd", &SetStateCommand::cmd),
        wire::field("node_id", &SetStateCommand::node_id),
        wire::field<Base64Codec>("state_b64", &SetStateCommand::state_b64),
    });
    return r;
}

struct ShutdownCommand {
    std::string cmd = "SHUTDOWN";
};

const wire::Record<ShutdownCommand>& shutdown_command_record() {
    static const wire::Record<ShutdownCommand> r("ShutdownCommand", {
        wire::field("cmd", &ShutdownCommand::cmd),
    });
    return r;
}

// ---- value forms of results and states, as the child writes them ----

// A tensor of the shape the result had; null values are NaN (the child
// writes null for every value that is not finite: the forms carry no
// ±Infinity, as the messages between client and worker carry none).
struct TensorForm {
    std::vector<std::uint64_t> shape;
    std::vector<double> values;
};
// A tensor as the bytes of its floats: in Base64 (see write_f64_base64), or
// at an offset into the bytes after the reply's line.
struct F64Form {
    std::vector<std::uint64_t> shape;
    std::optional<std::string> b64;
    std::optional<std::uint64_t> at;
};
// A dict's text as json.dumps wrote it: read here with the reader the local
// conversion uses, so a dict holding NaN is refused with the same message.
struct JsonTextForm {
    std::string text;
};
// A str result: a JSON document, or refused.
struct StrForm {
    std::string text;
};
// A fitted state that is another Python object: kept pickled on the worker.
struct PickleForm {
    std::string b64;
};

using ChildValue = std::variant<F64Form, TensorForm, JsonTextForm, StrForm, PickleForm>;

// Tensor values: null read as NaN, in one pass over the number list.
struct NanListCodec : wire::ListCodec<double, wire::F64OrNullCodec> {
    static wire::WireStatus read_text(wire::JsonReader& r, std::vector<double>& v) {
        WIRE_TRY(v, r.read_f64_list(true));
        return {};
    }
};

const wire::Union<ChildValue>& child_value_union() {
    using U = wire::Union<ChildValue>;
    static const U u = U::internal("ChildValue", "type", {
        U::with_fields<F64Form>(wire::Record<F64Form>("F64", {
            wire::field("shape", &F64Form::shape),
            wire::field("b64", &F64Form::b64),
            wire::field("at", &F64Form::at),
        })),
        U::with_fields<TensorForm>(wire::Record<TensorForm>("Tensor", {
            wire::field("shape", &TensorForm::shape),
            wire::field<NanListCodec>("values", &TensorForm::values),
        })),
        U::with_fields<JsonTextForm>(wire::Record<JsonTextForm>("Json", {wire::field("text", &JsonTextForm::text)})),
        U::with_fields<StrForm>(wire::Record<StrForm>("Str", {wire::field("text", &StrForm::text)})),
        U::with_fields<PickleForm>(wire::Record<PickleForm>("Pickle", {wire::field("b64", &PickleForm::b64)})),
    });
    return u;
}

}  // namespace
}  // namespace vorn::host

template <>
struct vorn::wire::Codec<vorn::host::ChildValue>
    : UnionCodec<vorn::host::ChildValue, vorn::host::child_value_union> {};

namespace vorn::host {
namespace {

// A COMPOSITE_FIT state: the Base64 text of what SET_STATE takes back,
// decoded by state_value ("decode state: {}").
struct Base64State {
    std::string text;
};

struct Base64StateCodec {
    static void write_json(std::string& out, const Base64State& v) { wire::write_string(out, v.text); }
    static void write_msgpack(wire::MsgPackWriter& w, const Base64State& v) { w.str(v.text); }
    static wire::WireStatus read(const wire::Content& c, Base64State& v) {
        return wire::Codec<std::string>::read(c, v.text);
    }
    static wire::WireStatus read_text(wire::JsonReader& r, Base64State& v) {
        return wire::Codec<std::string>::read_text(r, v.text);
    }
    static void write_debug(std::string& out, const Base64State& v) { wire::Codec<std::string>::write_debug(out, v.text); }
};

// One reply. `State` is how the reply's "states" are read: Base64 texts of
// what SET_STATE takes (COMPOSITE_FIT) or value forms (BATCHED_FIT); the
// other replies have none.
template <typename State>
struct Reply {
    bool ok = false;
    std::optional<ChildValue> result;
    std::optional<std::string> error;
    std::optional<std::string> traceback;
    std::map<std::string, State> states;
    // LOAD only: each loaded filter's stream mode, by node id.
    std::map<std::string, std::string> stream_modes;
    // Not fields: the reply as read, and where the bytes after its line begin.
    std::string raw;
    std::size_t attached_from = 0;

    std::string_view attached() const { return std::string_view(raw).substr(attached_from); }
};

template <typename State, typename StateCodec>
wire::Record<Reply<State>> make_reply_record(const char* name) {
    using R = Reply<State>;
    return wire::Record<R>(name, {
        wire::field("ok", &R::ok),
        wire::field("result", &R::result),
        wire::field("error", &R::error),
        wire::field("traceback", &R::traceback),
        wire::defaulted<wire::MapCodec<State, StateCodec>>("states", &R::states),
    });
}

// Replies without states (LOAD, FIT, FORWARD, SET_STATE, SHUTDOWN).
using PlainReply = Reply<Base64State>;
const wire::Record<PlainReply>& plain_reply_record() {
    static const auto r = make_reply_record<Base64State, Base64StateCodec>("Reply");
    return r;
}
// The LOAD reply: a plain one that also names each filter's stream mode.
const wire::Record<PlainReply>& load_reply_record() {
    using R = PlainReply;
    static const wire::Record<R> r("LoadReply", {
        wire::field("ok", &R::ok),
        wire::field("error", &R::error),
        wire::field("traceback", &R::traceback),
        wire::defaulted("stream_modes", &R::stream_modes),
    });
    return r;
}

const wire::Record<Reply<Base64State>>& composite_fit_reply_record() {
    static const auto r = make_reply_record<Base64State, Base64StateCodec>("CompositeFitReply");
    return r;
}
const wire::Record<Reply<ChildValue>>& batched_fit_reply_record() {
    static const auto r = make_reply_record<ChildValue, wire::Codec<ChildValue>>("BatchedFitReply");
    return r;
}

VornError conversion_refused(std::string text) {
    // As the child reports the refusals it finds itself.
    return other("Python error: RuntimeError: " + text + "\n");
}

Result<Value> shaped_tensor(std::vector<double> values, std::vector<std::uint64_t> shape) {
    if (value_count(shape) != values.size())
        return std::unexpected(other("parse python response: tensor of " + std::to_string(values.size()) +
                                     " values does not fill its shape"));
    return Value::tensor(std::move(values), std::move(shape));
}

// The bytes of an F64 form that names its offset into the bytes after the
// reply's line: as many as its shape holds.
Result<std::span<const std::uint8_t>> attached_bytes(const F64Form& f, std::string_view attached) {
    const std::uint64_t count = value_count(f.shape);
    const std::uint64_t at = *f.at;
    if (count > attached.size() / 8 || at > attached.size() - count * 8) {
        std::string shape;
        wire::Codec<std::vector<std::uint64_t>>::write_json(shape, f.shape);
        return std::unexpected(other("parse python response: tensor of shape " + shape + " at " +
                                     std::to_string(at) + " lies past the " + std::to_string(attached.size()) +
                                     " bytes after the reply"));
    }
    return std::span(reinterpret_cast<const std::uint8_t*>(attached.data()) + at, count * 8);
}

// The value a form stands for, by the local conversion's rules; `attached`
// is what followed the reply's line.
Result<Value> form_value(ChildValue form, std::string_view attached) {
    return std::visit(
        [attached](auto&& f) -> Result<Value> {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, F64Form>) {
                if (f.at) {
                    VORN_TRY(auto bytes, attached_bytes(f, attached));
                    VORN_TRY(std::vector<double> values, f64_from_bytes(bytes));
                    return shaped_tensor(std::move(values), std::move(f.shape));
                }
                if (!f.b64) return std::unexpected(other("parse python response: tensor form without its bytes"));
                auto bytes = wire::base64_decode(*f.b64);
                if (!bytes) return std::unexpected(other("parse python response: tensor bytes: " + bytes.error().message()));
                VORN_TRY(std::vector<double> values, f64_from_bytes(*bytes));
                return shaped_tensor(std::move(values), std::move(f.shape));
            } else if constexpr (std::is_same_v<F, TensorForm>) {
                return shaped_tensor(std::move(f.values), std::move(f.shape));
            } else if constexpr (std::is_same_v<F, JsonTextForm>) {
                auto doc = wire::parse_json(f.text);
                if (!doc) return std::unexpected(conversion_refused(doc.error().message()));
                return Value::json(std::move(*doc));
            } else if constexpr (std::is_same_v<F, StrForm>) {
                auto doc = wire::parse_json(f.text);
                if (!doc) return std::unexpected(conversion_refused(std::string(kRefusalText)));
                return Value::json(std::move(*doc));
            } else {
                // Held as the marker object the client has always been sent for it.
                wire::JsonObject marker;
                marker.set(std::string(kPickleKey), wire::Json(std::move(f.b64)));
                return Value::json(wire::Json(std::move(marker)));
            }
        },
        std::move(form));
}

template <typename State>
Result<Value> reply_value(Reply<State>& reply) {
    if (!reply.ok) {
        return std::unexpected(
            other("Python error: " + reply.error.value_or("unknown error") + "\n" + reply.traceback.value_or("")));
    }
    if (!reply.result) return Value::empty();
    return form_value(std::move(*reply.result), reply.attached());
}

// The states of a chain fit, read by the reply's own state type.
Result<Value> state_value(Base64State&& s, std::string_view) {
    auto bytes = wire::base64_decode(s.text);
    if (!bytes) return std::unexpected(other("decode state: " + bytes.error().message()));
    return Value::bytes(std::move(*bytes));
}
Result<Value> state_value(ChildValue&& s, std::string_view attached) { return form_value(std::move(s), attached); }

template <typename State>
Result<CompositeFit> chain_fit(Reply<State>& reply) {
    VORN_TRY(Value output, reply_value(reply));
    CompositeFit fit{std::move(output), {}};
    for (auto& [id, state] : reply.states) {
        VORN_TRY(Value v, state_value(std::move(state), reply.attached()));
        fit.states.insert_or_assign(id, std::move(v));
    }
    return fit;
}

// A write to a child that died raises SIGPIPE; it is held blocked on this
// thread for the write, and one it caused is taken back, so the failure is
// EPIPE whatever the process does with the signal.
class SigpipeGuard {
public:
    SigpipeGuard() {
        // A process that ignores SIGPIPE (an interpreter does) needs none of this.
        struct sigaction current{};
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
        active_ = true;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigpending(&pending_before_);
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask_);
    }
    ~SigpipeGuard() {
        if (!active_) return;
        if (raised_ && !sigismember(&pending_before_, SIGPIPE)) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t old_mask_{};
    sigset_t pending_before_{};
    bool active_ = false;
    bool raised_ = false;
};

long long millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PythonProcess::PythonProcess(Process child, std::vector<std::string> node_ids)
    : child_(std::move(child)), node_ids_(std::move(node_ids)), box_(std::make_unique<AheadBox>()), live_(true) {
    // Without the eventfd nothing is announced: commands go one by one.
    box_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

PythonProcess& PythonProcess::operator=(PythonProcess&& other) noexcept {
    if (this != &other) {
        release();
        reaper_ = std::move(other.reaper_);
        child_ = std::move(other.child_);
        node_ids_ = std::move(other.node_ids_);
        stream_modes_ = std::move(other.stream_modes_);
        python_ = std::move(other.python_);
        pending_ = std::move(other.pending_);
        pending_pos_ = other.pending_pos_;
        lines_ = std::move(other.lines_);
        box_ = std::move(other.box_);
        nonblocking_ = other.nonblocking_;
        failure_ = std::move(other.failure_);
        live_ = std::exchange(other.live_, false);
    }
    return *this;
}

PythonProcess::~PythonProcess() { release(); }

void PythonProcess::release() {
    if (!live_) return;
    // A moved-from process has no child left to talk to. The child is told
    // to shut down while this process still counts as live: it is what lets
    // the SHUTDOWN command through.
    if (child_.pid() > 0) shutdown();
    live_ = false;
    if (child_.pid() > 0) {
        (void)child_.kill();
        (void)child_.wait();
    }
}

namespace {

std::string interpreter_text(std::string_view python) {
    // Asked of the interpreter only once a child has failed: which Python ran
    // is what tells a missing package or another minor version apart.
    SpawnOptions options;
    options.argv = {std::string(python), "-c",
                    "import sys; sys.stdout.write(sys.executable + ' (Python ' + sys.version.split()[0] + ')')"};
    options.stdin_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    auto out = run_command(options);
    if (out && out->status.success() && !out->stdout_text.empty()) return "interpreter: " + out->stdout_text;
    return "interpreter: " + std::string(python) + " (its version could not be asked)";
}

}  // namespace

Result<PythonProcess> PythonProcess::spawn(std::string_view python, const std::vector<ChildFilter>& filters) {
    VORN_TRY(PythonProcess process, start(python));
    VORN_CHECK(process.load(filters));
    return process;
}

Result<PythonProcess> PythonProcess::start(std::string_view python, ChildLifetime lifetime,
                                           const std::vector<std::string>& imports) {
    SpawnOptions options;
    std::string script(child_script());
    if (lifetime == ChildLifetime::DieWithSpawningThread) script = lifeline_prelude() + script;
    options.argv = {std::string(python), "-c", std::move(script)};
    // The script imports what follows it on its command line before its first command.
    options.argv.insert(options.argv.end(), imports.begin(), imports.end());
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Inherit;
    auto child = Process::spawn(options);
    if (!child) return std::unexpected(other("failed to spawn python: " + start_error_text(child.error())));
    if (child->stdin_fd() < 0) return std::unexpected(other("no stdin"));
    if (child->stdout_fd() < 0) return std::unexpected(other("no stdout"));
    widen_line_pipe(child->stdin_fd());
    widen_line_pipe(child->stdout_fd());
    PythonProcess process(std::move(*child), {});
    process.python_ = std::string(python);
    return process;
}

PythonProcess PythonProcess::adopt(Process child, std::string_view python, std::shared_ptr<void> reaper) {
    PythonProcess process(std::move(child), {});
    process.python_ = std::string(python);
    process.reaper_ = std::move(reaper);
    return process;
}

Status PythonProcess::load(const std::vector<ChildFilter>& filters) {
    LoadCommand load;
    std::vector<std::string> ids;
    ids.reserve(filters.size());
    for (const ChildFilter& f : filters) {
        ids.push_back(f.node_id);
        load.filters.push_back(LoadItem{f.node_id, &f.pickled, f.trainable});
    }

    auto reply = call("LOAD", "", plain_line(load_command_record(), load), load_reply_record());
    if (!reply) {
        // A child that ended at start (cloudpickle missing, say) or answered nonsense.
        return std::unexpected(other(reply.error().message() + " (" + interpreter_text(python_) + ")"));
    }
    if (!reply->ok) {
        return std::unexpected(other("LOAD failed: " + reply->error.value_or("unknown error") + " (" +
                                     interpreter_text(python_) + ")"));
    }
    node_ids_.insert(node_ids_.end(), ids.begin(), ids.end());
    for (const auto& [id, mode] : reply->stream_modes) stream_modes_.insert_or_assign(id, StreamMode::named(mode));
    return {};
}

StreamMode PythonProcess::stream_mode(std::string_view node_id) const {
    auto it = stream_modes_.find(node_id);
    return it == stream_modes_.end() ? StreamMode::independent() : it->second;
}

std::optional<ExitStatus> PythonProcess::reap_if_ended() {
    if (child_.pid() <= 0) return std::nullopt;
    auto ended = child_.try_wait();
    if (!ended || !*ended) return std::nullopt;
    if (!failure_) failure_ = std::string(kChildClosedText) + " (" + exit_status_text(**ended) + ")";
    return **ended;
}

std::string PythonProcess::how_child_ended() {
    // A child that closed its replies is ending (it crashed, or a filter
    // ended the interpreter): it is given a moment to, so the status told is
    // its own and not that of the kill that follows.
    const auto deadline = std::chrono::steady_clock::now() + kEndGrace;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto ended = child_.try_wait();
        if (!ended) return "how is not known";
        if (*ended) return exit_status_text(**ended);
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return "still running " + std::to_string(kEndGrace.count()) + " s later, killed";
}

VornError PythonProcess::fail(std::string text) {
    if (!failure_) failure_ = text;
    // The child is never talked to again: it is ended and reaped now, not
    // left a zombie until its last user lets go of it.
    if (child_.pid() > 0) {
        (void)child_.kill();
        (void)child_.wait();
    }
    return other(std::move(text));
}

void PythonProcess::forward_ahead(std::string_view node_id, const Value& x, const Value& state) {
    if (!box_ || !box_->wake.valid()) return;
    Attachment attached;
    ForwardCommand cmd{"FORWARD", ValueRef{&x, &attached}, std::string(node_id), ValueRef{&state, &attached}};
    std::string line = attached_line(forward_command_record(), cmd, attached);
    {
        std::lock_guard lock(box_->mutex);
        if (box_->lines.size() >= kMaxAhead) return;
        box_->lines.push_back(std::move(line));
    }
    const std::uint64_t one = 1;
    (void)!::write(box_->wake.get(), &one, sizeof one);
}

void PythonProcess::take_announced() {
    if (!box_ || !box_->wake.valid()) return;
    std::vector<std::string> announced;
    {
        std::lock_guard lock(box_->mutex);
        announced.swap(box_->lines);
        std::uint64_t count = 0;
        (void)!::read(box_->wake.get(), &count, sizeof count);
    }
    for (std::string& text : announced) lines_.push_back(Line{std::move(text), 0, std::nullopt});
}

int PythonProcess::write_some(Line& line) {
    SigpipeGuard guard;
    while (line.written < line.text.size()) {
        ssize_t n = ::write(child_.stdin_fd(), line.text.data() + line.written, line.text.size() - line.written);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            int err = errno;
            if (err == EPIPE) guard.raised();
            return err;
        }
        line.written += static_cast<std::size_t>(n);
    }
    return 0;
}

bool PythonProcess::make_nonblocking() {
    if (nonblocking_) return true;
    // Our ends only: the child's ends are other open files.
    for (int fd : {child_.stdin_fd(), child_.stdout_fd()}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    }
    nonblocking_ = true;
    return true;
}

void PythonProcess::write_announced() {
    if (failure_ || !live_ || child_.pid() <= 0) return;
    take_announced();
    if (!make_nonblocking()) return;
    // As far as the pipe takes them now; the next command writes the rest,
    // and reports a failure.
    for (Line& line : lines_) {
        if (line.written == line.text.size()) continue;
        if (write_some(line) != 0 || line.written < line.text.size()) return;
    }
}

Status PythonProcess::read_some(bool& ended) {
    const std::size_t old = pending_.size();
    // Grow geometrically so a reply of many megabytes is read in few calls;
    // the room is not cleared first, only what arrives is kept.
    const std::size_t room = std::max<std::size_t>(65536, old);
    ssize_t n = 0;
    int err = 0;
    pending_.resize_and_overwrite(old + room, [&](char* data, std::size_t) {
        do {
            n = ::read(child_.stdout_fd(), data + old, room);
        } while (n < 0 && errno == EINTR);
        err = errno;
        return old + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK) return {};
        return std::unexpected(fail("read from python stdout: " + errno_text(err)));
    }
    ended = n == 0;
    return {};
}

Result<PythonProcess::Pumped> PythonProcess::pump(std::size_t target) {
    if (!make_nonblocking()) return std::unexpected(fail("set python pipes non-blocking: " + errno_text(errno)));
    std::size_t scanned = pending_pos_;  // no line end before this offset
    bool ended = false;
    for (;;) {
        // No other exchange matches this line's text any more.
        if (Line& own = lines_[target]; own.written > 0 && own.written == own.text.size()) {
            own.text = std::string();
            own.written = 0;
        }
        // Replies go to the lines in the order the lines went; bytes that no
        // written line waits for stay in `pending_`.
        for (Line& line : lines_) {
            if (line.reply) continue;
            if (line.written < line.text.size()) break;
            const std::size_t nl = pending_.find('\n', scanned);
            if (nl == std::string::npos) {
                scanned = pending_.size();
                break;
            }
            // A reply with bytes after its line ends past them.
            std::size_t end = nl + 1;
            if (auto n = attached_size(std::string_view(pending_).substr(pending_pos_, nl - pending_pos_))) {
                if (*n > pending_.size() - end) {
                    scanned = pending_pos_;  // found again once the rest is in
                    break;
                }
                end += *n;
            }
            if (pending_pos_ == 0 && end == pending_.size()) {
                line.reply = std::exchange(pending_, std::string());
            } else {
                line.reply = pending_.substr(pending_pos_, end - pending_pos_);
                pending_pos_ = end;
                if (pending_pos_ == pending_.size()) {
                    pending_.clear();
                    pending_pos_ = 0;
                }
            }
            scanned = pending_pos_;
        }
        if (lines_[target].reply) return Pumped::Replied;

        Line* to_write = nullptr;
        bool awaited = false;  // a written line waits for its reply
        for (Line& line : lines_) {
            if (line.written < line.text.size()) {
                to_write = &line;
                break;
            }
            if (!line.reply) awaited = true;
        }
        if (ended) {
            // What a child wrote before it ended is its reply, even without a
            // line end (a child killed while writing a long one): it fails to
            // parse and is shown. Only nothing at all is a closed stream.
            for (Line& line : lines_) {
                if (line.reply || line.written < line.text.size()) continue;
                if (pending_pos_ >= pending_.size()) break;
                line.reply = pending_.substr(pending_pos_);
                pending_.clear();
                pending_pos_ = 0;
                scanned = 0;
            }
            if (lines_[target].reply) return Pumped::Replied;
            // Lines still to go after a command that went whole are not
            // written into a child that has gone: it crashed on the command.
            const Line& own = lines_[target];
            if (!to_write || own.written == own.text.size()) return Pumped::ChildEnded;
        }

        // As long as no reply is awaited, only the write is waited on: a
        // child that dies while a long command goes in fails the write.
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int write_at = -1;
        int read_at = -1;
        int wake_at = -1;
        if (to_write) {
            write_at = static_cast<int>(n);
            fds[n++] = pollfd{child_.stdin_fd(), POLLOUT, 0};
        }
        if (awaited && !ended) {
            read_at = static_cast<int>(n);
            fds[n++] = pollfd{child_.stdout_fd(), POLLIN, 0};
        }
        if (box_ && box_->wake.valid()) {
            wake_at = static_cast<int>(n);
            fds[n++] = pollfd{box_->wake.get(), POLLIN, 0};
        }
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fail("poll python pipes: " + errno_text(errno)));
        }
        if (wake_at >= 0 && fds[static_cast<std::size_t>(wake_at)].revents != 0) take_announced();
        if (write_at >= 0 && fds[static_cast<std::size_t>(write_at)].revents != 0) {
            if (int err = write_some(*to_write); err != 0) {
                return std::unexpected(fail("write to python stdin: " + errno_text(err)));
            }
        }
        if (read_at >= 0 && fds[static_cast<std::size_t>(read_at)].revents != 0) {
            if (pending_pos_ > 0 && pending_pos_ * 2 > pending_.size()) {
                pending_.erase(0, pending_pos_);
                scanned -= pending_pos_;
                pending_pos_ = 0;
            }
            VORN_CHECK(read_some(ended));
        }
    }
}

Result<std::string> PythonProcess::exchange(std::string_view action, std::string line) {
    if (failure_) return std::unexpected(other("python process unusable: " + *failure_));
    if (!live_ || child_.pid() <= 0) return std::unexpected(other("python process unusable: no child"));

    take_announced();
    // A command announced ahead has its line written already (or queued):
    // only its reply is taken.
    std::size_t target = lines_.size();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (lines_[i].text == line) {
            target = i;
            break;
        }
    }
    if (target == lines_.size()) lines_.push_back(Line{std::move(line), 0, std::nullopt});
    line = std::string();

    auto pumped = pump(target);
    if (!pumped) {
        lines_.clear();
        return std::unexpected(std::move(pumped).error());
    }
    if (*pumped == Pumped::ChildEnded) {
        lines_.clear();
        const std::string how = how_child_ended();
        log_event(LogLevel::Error, kLogTarget,
                  "Python process closed stdout (crashed?) action=" + std::string(action) + " ended=" + how);
        return std::unexpected(fail(std::string(kChildClosedText) + " (" + how + ")"));
    }
    std::string reply = std::move(*lines_[target].reply);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(target));
    // Announced lines never asked for: beyond a bound, the oldest answered ones go.
    while (lines_.size() > 2 * kMaxAhead && lines_.front().reply) lines_.pop_front();
    return reply;
}

template <typename R>
Result<R> PythonProcess::call(std::string_view action, std::string_view node_id, std::string line,
                              const wire::Record<R>& record) {
    log_event(LogLevel::Debug, kLogTarget,
              "→ Python action=" + std::string(action) + " node_id=" + std::string(node_id));
    const auto start = std::chrono::steady_clock::now();
    VORN_TRY(std::string raw, exchange(action, std::move(line)));
    const ReplyParts parts = split_reply(raw);
    auto reply = record.from_json(parts.line);
    if (!reply) {
        return std::unexpected(
            other("parse python response: " + reply.error().message() + "\nraw: " + quoted_reply(parts.line)));
    }
    reply->attached_from = parts.line.size();
    reply->raw = std::move(raw);
    if (reply->ok) {
        log_event(LogLevel::Debug, kLogTarget,
                  "← Python OK action=" + std::string(action) + " node_id=" + std::string(node_id) +
                      " duration_ms=" + std::to_string(millis_since(start)));
    } else {
        log_event(LogLevel::Error, kLogTarget,
                  "Python filter error action=" + std::string(action) + " node_id=" + std::string(node_id) +
                      " error=" + reply->error.value_or("?"));
        if (reply->traceback && !reply->traceback->empty())
            log_event(LogLevel::Error, kLogTarget, "Python traceback:\n" + *reply->traceback);
    }
    return std::move(*reply);
}

Result<wire::Json> PythonProcess::send(const wire::Json& command) {
    if (!command.is_object()) return std::unexpected(other("serialize cmd: command is not an object"));
    const wire::Json* cmd = command.get("cmd");
    std::string action = cmd && cmd->is_string() ? cmd->as_string() : "?";
    VORN_TRY(std::string raw, exchange(action, wire::to_text(command) + '\n'));
    // A command sent whole carries no bytes after its line, and is answered so.
    auto doc = wire::parse_json(raw);
    if (!doc) return std::unexpected(other("parse python response: " + doc.error().message() + "\nraw: " + quoted_reply(raw)));
    return std::move(*doc);
}

Result<Value> PythonProcess::fit(std::string_view node_id, const Value& x, const Value* y) {
    Attachment attached;
    FitCommand cmd{"FIT", ValueRef{&x, &attached}, std::string(node_id), ValueRef{y, &attached}};
    VORN_TRY(PlainReply reply,
             call("FIT", node_id, attached_line(fit_command_record(), cmd, attached), plain_reply_record()));
    return reply_value(reply);
}

Result<Value> PythonProcess::forward(std::string_view node_id, const Value& x, const Value& state) {
    Attachment attached;
    ForwardCommand cmd{"FORWARD", ValueRef{&x, &attached}, std::string(node_id), ValueRef{&state, &attached}};
    VORN_TRY(PlainReply reply, call("FORWARD", node_id, attached_line(forward_command_record(), cmd, attached),
                                    plain_reply_record()));
    return reply_value(reply);
}

Result<CompositeFit> PythonProcess::composite_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                  const Value* y) {
    Attachment attached;
    ChainFitCommand cmd{"COMPOSITE_FIT", ValueRef{&x, &attached}, node_ids, ValueRef{y, &attached}, 0};
    VORN_TRY(auto reply, call("COMPOSITE_FIT", "", attached_line(composite_fit_command_record(), cmd, attached),
                              composite_fit_reply_record()));
    return chain_fit(reply);
}

Result<CompositeFit> PythonProcess::batched_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                const Value* y, std::uint64_t batch_size) {
    Attachment attached;
    ChainFitCommand cmd{"BATCHED_FIT", ValueRef{&x, &attached}, node_ids, ValueRef{y, &attached}, batch_size};
    VORN_TRY(auto reply, call("BATCHED_FIT", "", attached_line(batched_fit_command_record(), cmd, attached),
                              batched_fit_reply_record()));
    return chain_fit(reply);
}

Status PythonProcess::set_state(std::string_view node_id, const Value& state) {
    if (!state.is_bytes()) return std::unexpected(other("set_state expects Value::Bytes"));
    SetStateCommand cmd{"SET_STATE", std::string(node_id), &state.as_bytes()};
    VORN_TRY(PlainReply reply,
             call("SET_STATE", node_id, plain_line(set_state_command_record(), cmd), plain_reply_record()));
    if (!reply.ok) return std::unexpected(other("set_state: " + reply.error.value_or("?")));
    return {};
}

void PythonProcess::shutdown() {
    if (failure_ || child_.pid() <= 0 || child_.stdin_fd() < 0) return;
    // Announced commands that have not begun to go out are not asked for
    // any more: the child is not made to run them.
    take_announced();
    while (!lines_.empty() && lines_.back().written == 0) lines_.pop_back();
    (void)call("SHUTDOWN", "", plain_line(shutdown_command_record(), ShutdownCommand{}), plain_reply_record());
    if (!failure_) failure_ = "python process shut down";
}

Result<std::vector<std::string>> PythonProcess::loaded_modules() {
    VORN_TRY(wire::Json reply, send(wire::Json(wire::JsonObject{{"cmd", wire::Json("MODULES")}})));
    const wire::Json* ok = reply.get("ok");
    if (!ok || !ok->is_bool() || !ok->as_bool()) {
        const wire::Json* error = reply.get("error");
        return std::unexpected(other("modules: " + (error && error->is_string() ? error->as_string() : std::string("?"))));
    }
    std::vector<std::string> names;
    if (const wire::Json* modules = reply.get("modules"); modules && modules->is_array()) {
        for (const wire::Json& name : modules->as_array())
            if (name.is_string()) names.push_back(name.as_string());
    }
    return names;
}

Result<Value> PythonProcess::reply_value_of(std::string_view text) {
    const ReplyParts parts = split_reply(text);
    auto reply = plain_reply_record().from_json(parts.line);
    if (!reply) return std::unexpected(other("parse python response: " + reply.error().message()));
    reply->raw = std::string(text);
    reply->attached_from = parts.line.size();
    return reply_value(*reply);
}

}  // namespace vorn::host
