/*
 * Builds the records that carry commands to a python child and turns the child's replies back into
 * Values. Going out, the codecs write a command's JSON head while tensor values are added to an
 * attachment, and AttachedCommand treats that head and its parts as one message. Coming back,
 * split_reply cuts the line from the bytes after it, a reply record describes the line's fields,
 * and reply_value or chain_fit turns its forms into Values, looking up offsets in those bytes.
 * Both move the forms out of the reply, so a reply is converted once, while its attached bytes are
 * still alive.
 */
#include "child_records.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <system_error>

#include "vorn/core/tensor_fill.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/host/children/python_process.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

namespace vorn::host::child_records {
namespace {

VornError other(std::string text) { return VornError::other(std::move(text)); }

}  // namespace

// ---- the line protocol's records ----------------------------------------
//
// Commands carry values in their JSON value form, but for tensors, which
// both ways travel as the bytes of their 64-bit floats, little-endian ("F64"
// forms naming their bytes after the line): every value exact (NaN and the
// infinities too), and far cheaper for both sides than a list of decimal
// texts. Replies carry results and states in the child's own value forms,
// which hold what the local conversion of a filter's result made of it (see
// ChildValue): the child applies the same rules as the local bridge, so
// nothing here guesses a value's kind from its JSON shape.

std::vector<std::uint8_t> byteswapped(std::span<const double> values) {
    // Swaps on any host, without looking at its byte order, so the result is little-endian only
    // where doubles are stored big-endian. On a little-endian host the values' own bytes are
    // already the wire form, and this would reverse them: 1.0 would start with 3F F0 instead of
    // ending with F0 3F.
    std::vector<std::uint8_t> bytes(values.size_bytes());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The swap is done on the integer word: reversed bits held as a double could form a
        // signalling NaN, which a floating-point copy may alter.
        const auto word = std::byteswap(std::bit_cast<std::uint64_t>(values[i]));
        std::memcpy(bytes.data() + i * 8, &word, 8);
    }
    return bytes;
}

namespace {

// The floats whose little-endian bytes `bytes` holds.
Result<std::vector<double>> f64_from_bytes(std::span<const std::uint8_t> bytes) {
    // A remainder means the bytes were cut or miscounted: 16 bytes give two floats, 12 are
    // refused. No bytes at all pass and give an empty list.
    if (bytes.size() % 8 != 0) {
        return std::unexpected(other("parse python response: tensor of " + std::to_string(bytes.size()) +
                                     " bytes holds no whole number of 8-byte floats"));
    }
    std::vector<double> values(bytes.size() / 8);
    // Copied rather than read through a double pointer, since the bytes may start at an offset
    // that is not aligned for one. The empty case is left out because data() may then be null,
    // which memcpy must not be given even for a size of 0.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    if constexpr (std::endian::native != std::endian::little) {
        for (double& v : values) v = std::bit_cast<double>(std::byteswap(std::bit_cast<std::uint64_t>(v)));
    }
    return values;
}

}  // namespace

// Only tensors can fail here: another kind of value has no shape to fill and passes at once. The
// text unfilled_shape returns becomes the error as it stands.
Status fills_its_shape(const Value& value) {
    if (!value.is_tensor()) return {};
    if (auto why = unfilled_shape(value.as_tensor())) return std::unexpected(other(std::move(*why)));
    return {};
}

// Reads the byte count that directly follows kAttachedPrefix, without parsing the rest of the
// line. A line that lacks the prefix gives nullopt, and so does a count that is missing, signed or
// too large for size_t.
std::optional<std::size_t> attached_size(std::string_view line) {
    if (!line.starts_with(kAttachedPrefix)) return std::nullopt;
    line.remove_prefix(kAttachedPrefix.size());
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
    // The number must be closed by a comma or brace, so that a line cut within its digits is not
    // taken for a smaller count: "128}" gives 128, while "128" alone and "12x" give nothing. The
    // test for the line's end comes before `*end`, which would otherwise read past the view.
    if (ec != std::errc() || end == line.data() || end == line.data() + line.size() || (*end != ',' && *end != '}'))
        return std::nullopt;
    return n;
}

// Copies every part behind the head, so its cost grows with the tensors; is() compares with such a
// text without building one.
std::string AttachedCommand::text() const {
    std::string line;
    line.reserve(head.size() + attached->size);
    line += head;
    for (const auto& part : attached->parts) line.append(reinterpret_cast<const char*>(part.data()), part.size());
    return line;
}

// Comparing the total length first is what keeps each memcmp below inside `text`. This holds as
// long as attached->size is the sum of the parts' sizes. With a head of 40 bytes and parts of 16
// and 8, only a text of 64 bytes goes on to be compared, piece by piece.
bool AttachedCommand::is(std::string_view text) const {
    if (text.size() != head.size() + attached->size || !text.starts_with(head)) return false;
    text.remove_prefix(head.size());
    for (const auto& part : attached->parts) {
        // An empty part (a chunk without values) may have no bytes at all to
        // point at, and memcmp is never to be given a null pointer.
        if (part.empty()) continue;
        if (std::memcmp(text.data(), part.data(), part.size()) != 0) return false;
        text.remove_prefix(part.size());
    }
    return true;
}

// Only the first newline cuts, since the bytes after it are binary and may hold newlines of their
// own. The line keeps its newline: "{}\nAB" gives "{}\n" and "AB". Without a newline everything is
// the line. Both parts are views, valid only as long as what `raw` points at.
ReplyParts split_reply(std::string_view raw) {
    const std::size_t nl = raw.find('\n');
    if (nl == std::string_view::npos) return {raw, {}};
    return {raw.substr(0, nl + 1), raw.substr(nl + 1)};
}

namespace {

// Writes a value the command only refers to, so the value must outlive the writing. The JSON form
// puts a tensor's floats in the attachment, while the MessagePack and debug forms hand the whole
// value to its own writer and leave the attachment alone.
struct ValueRefCodec {
    static void write_json(std::string& out, const ValueRef& v) {
        // Values other than tensors never touch `attached`; for a tensor it must be set.
        if (!v.value->is_tensor()) return write_value_json(out, *v.value);
        const Tensor& t = v.value->as_tensor();
        out += R"({"type":"F64","data":{"shape":)";
        wire::Codec<std::vector<std::uint64_t>>::write_json(out, t.shape);
        out += R"(,"at":)";
        // Writing the JSON also changes the attachment: add() takes the floats and returns the
        // number written as `at`. A tensor of shape [2,3] for which add() returns 0 becomes
        // {"type":"F64","data":{"shape":[2,3],"at":0}}.
        out += std::to_string(v.attached->add(t.values));
        out += "}}";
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
    // The null test has to come first, as the base codec dereferences the value at once.
    static void write_json(std::string& out, const ValueRef& v) {
        if (v.value) ValueRefCodec::write_json(out, v); else out += "null";
    }
};

// Bytes as standard padded Base64 text.
struct Base64Codec {
    // The quotes are added by hand and nothing is escaped, because the Base64 alphabet holds no
    // character that JSON escapes. The vector is borrowed through the pointer, which must not be
    // null when the record is written.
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
    // Gives the size alone, so a large pickle or state does not fill the debug text.
    static void write_debug(std::string& out, const std::vector<std::uint8_t>* const& v) {
        out += std::to_string(v->size()) + " bytes";
    }
};

}  // namespace

const wire::Record<LoadItem>& load_item_record() {
    // A function's static is built on the first call, with concurrent first calls made to wait by
    // the language, and the same record is returned from then on. The other record functions here
    // work the same way. The quoted names are the protocol's keys, so renaming a C++ member leaves
    // the wire unchanged, while changing a string changes it.
    static const wire::Record<LoadItem> r("LoadItem", {
        wire::field("id", &LoadItem::id),
        wire::field<Base64Codec>("pickle_b64", &LoadItem::pickle_b64),
        wire::field("trainable", &LoadItem::trainable),
    });
    return r;
}

const wire::Record<LoadCommand>& load_command_record() {
    static const wire::Record<LoadCommand> r("LoadCommand", {
        wire::field("cmd", &LoadCommand::cmd),
        wire::field("filters", &LoadCommand::filters),
    });
    return r;
}

const wire::Record<FitCommand>& fit_command_record() {
    // `data` must refer to a value, while `y` may be without one and is then written as null.
    static const wire::Record<FitCommand> r("FitCommand", {
        wire::field("cmd", &FitCommand::cmd),
        wire::field<ValueRefCodec>("data", &FitCommand::data),
        wire::field("node_id", &FitCommand::node_id),
        wire::field<OptionalValueRefCodec>("y", &FitCommand::y),
    });
    return r;
}

const wire::Record<ForwardCommand>& forward_command_record() {
    // Input and state both go through ValueRefCodec, so either or both may be tensors in the same
    // command's attachment.
    static const wire::Record<ForwardCommand> r("ForwardCommand", {
        wire::field("cmd", &ForwardCommand::cmd),
        wire::field<ValueRefCodec>("data", &ForwardCommand::data),
        wire::field("node_id", &ForwardCommand::node_id),
        wire::field<ValueRefCodec>("state", &ForwardCommand::state),
    });
    return r;
}

const wire::Record<HoldStateCommand>& hold_state_command_record() {
    // Sends a state together with its `held` name; a ForwardHeldCommand then carries that name
    // where a ForwardCommand carries the whole state.
    static const wire::Record<HoldStateCommand> r("HoldStateCommand", {
        wire::field("cmd", &HoldStateCommand::cmd),
        wire::field("node_id", &HoldStateCommand::node_id),
        wire::field("held", &HoldStateCommand::held),
        wire::field<ValueRefCodec>("state", &HoldStateCommand::state),
    });
    return r;
}

const wire::Record<ForwardHeldCommand>& forward_held_command_record() {
    static const wire::Record<ForwardHeldCommand> r("ForwardHeldCommand", {
        wire::field("cmd", &ForwardHeldCommand::cmd),
        wire::field<ValueRefCodec>("data", &ForwardHeldCommand::data),
        wire::field("node_id", &ForwardHeldCommand::node_id),
        wire::field("held", &ForwardHeldCommand::held),
    });
    return r;
}

const wire::Record<ChainFitCommand>& composite_fit_command_record() {
    // Shares its C++ type with the batched command below. `batch_size` is not listed here, so a
    // value set in it is not written by this record.
    static const wire::Record<ChainFitCommand> r("CompositeFitCommand", {
        wire::field("cmd", &ChainFitCommand::cmd),
        wire::field<ValueRefCodec>("data", &ChainFitCommand::data),
        wire::field("node_ids", &ChainFitCommand::node_ids),
        wire::field<OptionalValueRefCodec>("y", &ChainFitCommand::y),
    });
    return r;
}

const wire::Record<ChainFitCommand>& batched_fit_command_record() {
    // Differs from the composite record in its name and in writing `batch_size`; a field added to
    // ChainFitCommand has to be listed in each record that should send it.
    static const wire::Record<ChainFitCommand> r("BatchedFitCommand", {
        wire::field("cmd", &ChainFitCommand::cmd),
        wire::field<ValueRefCodec>("data", &ChainFitCommand::data),
        wire::field("node_ids", &ChainFitCommand::node_ids),
        wire::field<OptionalValueRefCodec>("y", &ChainFitCommand::y),
        wire::field("batch_size", &ChainFitCommand::batch_size),
    });
    return r;
}

const wire::Record<SetStateCommand>& set_state_command_record() {
    static const wire::Record<SetStateCommand> r("SetStateCommand", {
        wire::field("cmd", &SetStateCommand::cmd),
        wire::field("node_id", &SetStateCommand::node_id),
        wire::field<Base64Codec>("state_b64", &SetStateCommand::state_b64),
    });
    return r;
}

const wire::Record<ShutdownCommand>& shutdown_command_record() {
    static const wire::Record<ShutdownCommand> r("ShutdownCommand", {
        wire::field("cmd", &ShutdownCommand::cmd),
    });
    return r;
}

namespace {

// Tensor values: null read as NaN, in one pass over the number list.
struct NanListCodec : wire::ListCodec<double, wire::F64OrNullCodec> {
    // Replaces only the reading from text; reading from parsed Content stays with the inherited
    // list codec, whose element codec takes null as well.
    static wire::WireStatus read_text(wire::JsonReader& r, std::vector<double>& v) {
        WIRE_TRY(v, r.read_f64_list(true));
        return {};
    }
};

}  // namespace

const wire::Union<ChildValue>& child_value_union() {
    using U = wire::Union<ChildValue>;
    // An F64 form may name its bytes by `at` or carry them in `b64`. The record accepts a form
    // with neither, and form_value refuses it. A form added here also needs its branch there,
    // since the last branch takes whatever the others did not.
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

namespace {

// Keeps the state as the text it arrived in. Decoding waits for state_value, so bad Base64 is
// reported as a state that does not decode and not as a reply that does not parse.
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

template <typename State, typename StateCodec>
wire::Record<Reply<State>> make_reply_record(const char* name) {
    using R = Reply<State>;
    // The state's type and codec are parameters because replies differ in how they carry `states`:
    // as Base64 text or as value forms. `states` is defaulted, so a reply may leave it out.
    return wire::Record<R>(name, {
        wire::field("ok", &R::ok),
        wire::field("result", &R::result),
        wire::field("error", &R::error),
        wire::field("traceback", &R::traceback),
        wire::defaulted<wire::MapCodec<State, StateCodec>>("states", &R::states),
    });
}

}  // namespace

const wire::Record<PlainReply>& plain_reply_record() {
    static const auto r = make_reply_record<Base64State, Base64StateCodec>("Reply");
    return r;
}
const wire::Record<PlainReply>& load_reply_record() {
    using R = PlainReply;
    // Uses the PlainReply type with other fields: `result` and `states` are not read from a load's
    // reply, and `stream_modes` is.
    static const wire::Record<R> r("LoadReply", {
        wire::field("ok", &R::ok),
        wire::field("error", &R::error),
        wire::field("traceback", &R::traceback),
        wire::defaulted("stream_modes", &R::stream_modes),
    });
    return r;
}

const wire::Record<Reply<Base64State>>& composite_fit_reply_record() {
    using R = Reply<Base64State>;
    // Written out in full because it has a field that make_reply_record lacks: `fitted`, whose
    // entries are value forms while those in `states` are Base64 text. chain_fit merges the two.
    static const wire::Record<R> r("CompositeFitReply", {
        wire::field("ok", &R::ok),
        wire::field("result", &R::result),
        wire::field("error", &R::error),
        wire::field("traceback", &R::traceback),
        wire::defaulted<wire::MapCodec<Base64State, Base64StateCodec>>("states", &R::states),
        wire::defaulted("fitted", &R::fitted),
    });
    return r;
}
const wire::Record<Reply<ChildValue>>& batched_fit_reply_record() {
    // States come as value forms here, so a tensor state can lie in the bytes after the reply's
    // line, just as the result can.
    static const auto r = make_reply_record<ChildValue, wire::Codec<ChildValue>>("BatchedFitReply");
    return r;
}

namespace {

// Has the same frame reply_value gives an error without a traceback, so a refusal found on this
// side reads like one from the child: "bad" becomes "Python error: RuntimeError: bad" and a
// newline.
VornError conversion_refused(std::string text) {
    // As the child reports the refusals it finds itself.
    return other("Python error: RuntimeError: " + text + "\n");
}

// Each tensor form ends here, whichever way its floats travelled, so a count that disagrees with
// the shape never becomes a Value: shape [2,3] takes 6 values, and 5 are refused.
Result<Value> shaped_tensor(std::vector<double> values, std::vector<std::uint64_t> shape) {
    if (values_in_shape(shape) != values.size())
        return std::unexpected(other("parse python response: tensor of " + std::to_string(values.size()) +
                                     " values does not fill its shape"));
    return Value::tensor(std::move(values), std::move(shape));
}

// The bytes of an F64 form that names its offset into the bytes after the
// reply's line: as many as its shape holds.
Result<std::span<const std::uint8_t>> attached_bytes(const F64Form& f, std::string_view attached) {
    const std::uint64_t count = values_in_shape(f.shape);
    // The caller has checked that `at` is set.
    const std::uint64_t at = *f.at;
    // The order of the tests keeps the arithmetic from wrapping. Once count is at most size / 8,
    // count * 8 cannot overflow and the subtraction cannot go below zero. With 40 bytes attached
    // and shape [2,2], count is 4, within the limit of 5, and its 32 bytes may start at 8 at the
    // latest; an `at` of 16 is refused.
    if (count > attached.size() / 8 || at > attached.size() - count * 8) {
        std::string shape;
        wire::Codec<std::vector<std::uint64_t>>::write_json(shape, f.shape);
        return std::unexpected(other("parse python response: tensor of shape " + shape + " at " +
                                     std::to_string(at) + " lies past the " + std::to_string(attached.size()) +
                                     " bytes after the reply"));
    }
    // A view of bytes and not of doubles, because `at` need not be a multiple of 8. It is valid
    // only while the attached bytes are.
    return std::span(reinterpret_cast<const std::uint8_t*>(attached.data()) + at, count * 8);
}

// The value a form stands for, by the local conversion's rules; `attached`
// is what followed the reply's line.
Result<Value> form_value(ChildValue form, std::string_view attached) {
    // The form is taken by value and visited as an rvalue, so texts, shapes and lists can be moved
    // into the Value instead of copied.
    return std::visit(
        [attached](auto&& f) -> Result<Value> {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, F64Form>) {
                // An offset wins over inline Base64: if a form has both, `b64` is not looked at.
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
                // The parser's own message becomes the refusal here, unlike for a Str form, whose
                // refusal is a fixed text.
                auto doc = wire::parse_json(f.text);
                if (!doc) return std::unexpected(conversion_refused(doc.error().message()));
                return Value::json(std::move(*doc));
            } else if constexpr (std::is_same_v<F, StrForm>) {
                // A string result is read as JSON too, not kept as a string: the text 12 becomes
                // the number 12, while the text hello does not parse and is refused with
                // kRefusalText.
                auto doc = wire::parse_json(f.text);
                if (!doc) return std::unexpected(conversion_refused(std::string(kRefusalText)));
                return Value::json(std::move(*doc));
            } else {
                // Held as the marker object the client has always been sent for it.
                wire::JsonObject marker;
                // The pickle's Base64 text is moved in undecoded, so invalid Base64 is not noticed
                // here.
                marker.set(std::string(kPickleKey), wire::Json(std::move(f.b64)));
                return Value::json(wire::Json(std::move(marker)));
            }
        },
        std::move(form));
}

}  // namespace

// Handles the child's failure before anything else, so a result sent along with `ok` false is
// ignored. A failure with neither error nor traceback reads "Python error: unknown error" and a
// newline.
template <typename State>
Result<Value> reply_value(Reply<State>& reply) {
    if (!reply.ok) {
        return std::unexpected(
            other("Python error: " + reply.error.value_or("unknown error") + "\n" + reply.traceback.value_or("")));
    }
    // Success without a result is no error; it gives the empty value.
    if (!reply.result) return Value::empty();
    return form_value(std::move(*reply.result), reply.attached());
}

// The template's body is in this source file, so other files can link only to the state types
// instantiated here. A new state type needs its line here, and for chain_fit also a state_value
// overload.
template Result<Value> reply_value(Reply<Base64State>& reply);
template Result<Value> reply_value(Reply<ChildValue>& reply);

namespace {

// The states of a chain fit, read by the reply's own state type.
Result<Value> state_value(Base64State&& s, std::string_view) {
    // The text carries the state's bytes itself, so the attached bytes are not needed; the
    // parameter is there so that chain_fit can call either overload alike.
    auto bytes = wire::base64_decode(s.text);
    if (!bytes) return std::unexpected(other("decode state: " + bytes.error().message()));
    return Value::bytes(std::move(*bytes));
}
Result<Value> state_value(ChildValue&& s, std::string_view attached) { return form_value(std::move(s), attached); }

}  // namespace

template <typename State>
Result<CompositeFit> chain_fit(Reply<State>& reply) {
    // Comes first so that a failed fit returns the child's error before its states are looked at.
    // Any state that fails to convert below fails the whole call, and no partly filled fit is
    // returned.
    VORN_TRY(Value output, reply_value(reply));
    CompositeFit fit{std::move(output), {}};
    for (auto& [id, state] : reply.states) {
        VORN_TRY(Value v, state_value(std::move(state), reply.attached()));
        fit.states.insert_or_assign(id, std::move(v));
    }
    // Runs after the loop over `states` and overwrites, so an id found in both maps keeps its
    // `fitted` value.
    for (auto& [id, form] : reply.fitted) {
        VORN_TRY(Value v, form_value(std::move(form), reply.attached()));
        fit.states.insert_or_assign(id, std::move(v));
    }
    return fit;
}

template Result<CompositeFit> chain_fit(Reply<Base64State>& reply);
template Result<CompositeFit> chain_fit(Reply<ChildValue>& reply);

}  // namespace vorn::host::child_records
