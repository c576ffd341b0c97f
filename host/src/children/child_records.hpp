// The records of the line protocol between the worker and its Python child
// (the child script): the commands the worker writes, the replies and value
// forms the child answers with, and the bytes that may follow a line. Private
// to PythonProcess, which writes the lines and pumps them through the pipes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/value.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::host::child_records {

// A copy of the floats' bytes in little-endian order, for a big-endian machine.
std::vector<std::uint8_t> byteswapped(std::span<const double> values);

// ---- bytes after a line ----------------------------------------------------
//
// The commands that carry values (FIT, FORWARD, HOLD_STATE, COMPOSITE_FIT,
// BATCHED_FIT) send their tensors' bytes after the line's end, not inside it:
// the line begins {"attached":N, (N bytes follow its end) and each F64 form
// names its offset "at" into them. The child answers such a command in kind. Neither
// side then turns megabytes of floats into text and back, and the reader of
// the JSON text never scans them. The reader of a reply learns where it ends
// from the prefix alone, without parsing the line.
inline constexpr std::string_view kAttachedPrefix = R"({"attached":)";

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
std::optional<std::size_t> attached_size(std::string_view line);

// A reply as read: its line (with its end) and the bytes after it.
struct ReplyParts {
    std::string_view line;
    std::string_view attached;
};

ReplyParts split_reply(std::string_view raw);

// A value a command refers to: written as its form for the child, never
// read. A tensor's bytes go into the command's attachment.
struct ValueRef {
    const Value* value = nullptr;
    Attachment* attached = nullptr;
};

// Whether the child reads `value` as it is: it reads a tensor's values as
// many as its shape holds, so a tensor with more would lose the rest and one
// with fewer would take the bytes of the form after it. Either is refused,
// before any of the command is written; any other value passes.
Status fills_its_shape(const Value& value);

// A command that carries values: its line with its end (`head`), and the
// bytes its forms refer to, which follow the line.
struct AttachedCommand {
    std::string head;
    const Attachment* attached = nullptr;

    // The whole text for the child: the head and the bytes after it.
    std::string text() const;
    // The same text, made in the head's own room (attached_command leaves
    // room for the bytes), so a command's text (a state's pickle can be
    // megabytes) is never held twice.
    std::string into_text() && {
        std::string line = std::move(head);
        line.reserve(line.size() + attached->size);
        for (const auto& part : attached->parts) line.append(reinterpret_cast<const char*>(part.data()), part.size());
        return line;
    }
    // Whether `text` is that text, told without making it (a chunk's bytes
    // are megabytes).
    bool is(std::string_view text) const;
};

template <typename C>
AttachedCommand attached_command(const wire::Record<C>& record, const C& cmd, const Attachment& attached) {
    const std::string json = record.to_json(cmd);  // {"cmd":...}
    std::string head;
    // Room for the bytes too (untouched until into_text writes them).
    head.reserve(kAttachedPrefix.size() + 24 + json.size() + attached.size);
    head += kAttachedPrefix;
    head += std::to_string(attached.size);
    head += ',';
    head.append(json, 1);
    head += '\n';
    return AttachedCommand{std::move(head), &attached};
}

// A command's line with its end, and after it the bytes its forms refer to.
template <typename C>
std::string attached_line(const wire::Record<C>& record, const C& cmd, const Attachment& attached) {
    return attached_command(record, cmd, attached).into_text();
}

// A command's line with its end, for commands that carry no values.
template <typename C>
std::string plain_line(const wire::Record<C>& record, const C& cmd) {
    std::string line = record.to_json(cmd);
    line += '\n';
    return line;
}

using BytesRef = const std::vector<std::uint8_t>*;

struct LoadItem {
    std::string id;
    BytesRef pickle_b64 = nullptr;
    bool trainable = true;
};

const wire::Record<LoadItem>& load_item_record();

}  // namespace vorn::host::child_records

template <>
struct vorn::wire::Codec<vorn::host::child_records::LoadItem>
    : RecordCodec<vorn::host::child_records::LoadItem, vorn::host::child_records::load_item_record> {};

namespace vorn::host::child_records {

struct LoadCommand {
    std::string cmd = "LOAD";
    std::vector<LoadItem> filters;
};

const wire::Record<LoadCommand>& load_command_record();

struct FitCommand {
    std::string cmd = "FIT";
    ValueRef data;
    std::string node_id;
    ValueRef y;  // none: null, as the child reads absent labels
};

const wire::Record<FitCommand>& fit_command_record();

struct ForwardCommand {
    std::string cmd = "FORWARD";
    ValueRef data;
    std::string node_id;
    ValueRef state;
};

const wire::Record<ForwardCommand>& forward_command_record();

// HOLD_STATE: the child keeps a node's state (decoded once) under a number
// until the next HOLD_STATE of that node; a FORWARD then names it by that
// number instead of carrying it.
struct HoldStateCommand {
    std::string cmd = "HOLD_STATE";
    std::string node_id;
    std::uint64_t held = 0;
    ValueRef state;
};

const wire::Record<HoldStateCommand>& hold_state_command_record();

// A FORWARD with the state the child holds for the node under `held`.
struct ForwardHeldCommand {
    std::string cmd = "FORWARD";
    ValueRef data;
    std::string node_id;
    std::uint64_t held = 0;
};

const wire::Record<ForwardHeldCommand>& forward_held_command_record();

// COMPOSITE_FIT and BATCHED_FIT: a chain fitted in the child at once.
struct ChainFitCommand {
    std::string cmd;
    ValueRef data;
    std::vector<std::string> node_ids;
    ValueRef y;
    std::uint64_t batch_size = 0;  // BATCHED_FIT only
};

const wire::Record<ChainFitCommand>& composite_fit_command_record();
const wire::Record<ChainFitCommand>& batched_fit_command_record();

struct SetStateCommand {
    std::string cmd = "SET_STATE";
    std::string node_id;
    BytesRef state_b64 = nullptr;
};

const wire::Record<SetStateCommand>& set_state_command_record();

struct ShutdownCommand {
    std::string cmd = "SHUTDOWN";
};

const wire::Record<ShutdownCommand>& shutdown_command_record();

// ---- value forms of results and states, as the child writes them ----

// A tensor of the shape the result had; null values are NaN (the child
// writes null for every value that is not finite: the forms carry no
// ±Infinity, as the messages between client and worker carry none).
struct TensorForm {
    std::vector<std::uint64_t> shape;
    std::vector<double> values;
};
// A tensor as the bytes of its floats: in Base64 (as the child answers a
// command sent without bytes after its line), or at an offset into the
// bytes after the reply's line.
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

const wire::Union<ChildValue>& child_value_union();

}  // namespace vorn::host::child_records

template <>
struct vorn::wire::Codec<vorn::host::child_records::ChildValue>
    : UnionCodec<vorn::host::child_records::ChildValue, vorn::host::child_records::child_value_union> {};

namespace vorn::host::child_records {

// A COMPOSITE_FIT state: the Base64 text of what SET_STATE takes back,
// decoded by state_value ("decode state: {}").
struct Base64State {
    std::string text;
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
    // COMPOSITE_FIT only: what the fit of each fitted filter without
    // state_dict returned, as value forms (such a filter has no weights of
    // its own to send back in "states").
    std::map<std::string, ChildValue> fitted;
    // LOAD only: each loaded filter's stream mode, by node id.
    std::map<std::string, std::string> stream_modes;
    // Not fields: the reply as read, and where the bytes after its line begin.
    std::string raw;
    std::size_t attached_from = 0;

    std::string_view attached() const { return std::string_view(raw).substr(attached_from); }
};

// Replies without states (LOAD, FIT, FORWARD, SET_STATE, SHUTDOWN).
using PlainReply = Reply<Base64State>;
const wire::Record<PlainReply>& plain_reply_record();
// The LOAD reply: a plain one that also names each filter's stream mode.
const wire::Record<PlainReply>& load_reply_record();
const wire::Record<Reply<Base64State>>& composite_fit_reply_record();
const wire::Record<Reply<ChildValue>>& batched_fit_reply_record();

// The value of a reply: its result form by the local conversion's rules (an
// absent result is Empty), or "Python error: {error}\n{traceback}" when
// "ok" is false.
template <typename State>
Result<Value> reply_value(Reply<State>& reply);

// The output and states of a chain fit, each state read by the reply's own
// state type, and the fitted states of its filters without state_dict.
template <typename State>
Result<CompositeFit> chain_fit(Reply<State>& reply);

}  // namespace vorn::host::child_records
