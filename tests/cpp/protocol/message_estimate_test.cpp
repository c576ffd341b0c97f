// What a worker sets aside for decoding a message, against what decoding it
// really holds at its peak (counted by the test's own allocator, transient
// copies included): never below it, whatever the message holds, and for the
// package's own messages (tensors of floats in stream chunks and in plans)
// at most twice it. A chunk of floats was once estimated at about six times
// what it costs, and a worker at 128 MiB refused chunks it could hold; a
// chunk of small integers behind a tensor's tag was once estimated at a
// fifth of what it costs, and a worker built twice its budget.
//
// A plan or a stream start carries pickled filters and states as Base64 text
// (or a byte list): a string was once priced at twelve bytes a byte of text
// whatever it held, and a model fitted on a worker could not run there; a
// state of control bytes in MessagePack, whose text for the child is six
// times as long, was priced below what writing that text holds. The truth
// for a plan includes what the worker makes of it for its child.
//
// The estimate runs before the worker lets a message in, so what it holds
// and the time it takes are checked too: once it kept some 160 bytes for
// every bracket (773 MiB for a message of 4 Mi '['), and read nested lists
// again at every level (40 s for 1 MiB of nested `[1,`).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "decoded_peak.hpp"
#include "heap_count.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/stream_message.hpp"
#include "vorn/wire/base64.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_writer.hpp"

namespace vorn {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Rows of `width` floats as a client sends them: a numpy array's floats, or
// a list's numbers (integers among them) as floats.
Value rows(std::size_t n, std::size_t width, bool whole_numbers) {
    std::vector<double> values(n * width);
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = whole_numbers ? static_cast<double>(i % 1000) : 0.1 + static_cast<double>(i) / 7.0;
    }
    std::vector<std::uint64_t> shape = width == 1 ? std::vector<std::uint64_t>{n} : std::vector<std::uint64_t>{n, width};
    return Value::tensor(std::move(values), std::move(shape));
}

std::string chunk(Value v) { return text_of(StreamMessage{StreamMessage::ChunkData{"stream-1", 3, std::move(v)}}.to_msgpack()); }

SerializedPlan plan_with(std::optional<Value> input, std::optional<Value> state, wire::Json metadata = wire::JsonObject{}) {
    SerializedPlan p;
    p.plan_id = "plan-1";
    p.plan = ExecutionPlan(ExecutionPlan::Execute{"a"});
    if (input) p.input = InputSource::inline_value(std::move(*input));
    SerializedFilter f;
    f.node_id = "a";
    f.pickled_filter = std::vector<std::uint8_t>(300, 7);
    f.state = std::move(state);
    p.filters = {f};
    p.metadata = std::move(metadata);
    return p;
}

// Bytes as a pickle of a fitted model holds them: random, so that Base64
// and any reader's handling of them cost what they cost for real models.
std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::mt19937_64 rng(n);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// A state that is a Python object, as the client holds it and sends it back:
// its pickle's Base64 text under the marker key.
Value pickled_object(std::size_t n) {
    return Value::json(wire::JsonObject{{"__pickle_b64__", wire::base64_encode(random_bytes(n))}});
}

// A plan whose one filter's pickle holds `filter_bytes`, with `state`.
SerializedPlan pickled_plan(std::size_t filter_bytes, std::optional<Value> state) {
    SerializedPlan p = plan_with({}, std::move(state));
    p.filters[0].pickled_filter = random_bytes(filter_bytes);
    return p;
}

// A document holding one string of `n` bytes, each `piece` in turn.
Value text_of_pieces(std::string_view piece, std::size_t n) {
    std::string text;
    while (text.size() < n) text += piece;
    return Value::json(wire::JsonObject{{"text", std::move(text)}});
}

std::string assign(SerializedPlan p) { return CoordinatorToWorker{CoordinatorToWorker::AssignPlan{std::move(p)}}.serialize(); }

std::string begin(SerializedPlan p) {
    return text_of(StreamMessage{StreamMessage::StreamBegin{"stream-1", "plan-1", 4, std::move(p)}}.to_msgpack());
}

// A document spelled like a tensor: a reader that takes it for a document
// builds a node for every number.
wire::Json tensor_lookalike(std::size_t n) {
    wire::JsonArray values(n, wire::Json(0.25));
    return wire::JsonObject{{"x", wire::JsonArray{"Tensor", wire::JsonArray{values, wire::JsonArray{n}}}}};
}

wire::Json rows_document(std::size_t n) {
    wire::JsonArray out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(wire::JsonObject{{"id", i}, {"x", 0.5 * static_cast<double>(i)}});
    return out;
}

// Documents a peer may send where a value stands, spelled to look like one:
// their items are buffered as the reader buffers any list (nodes for every
// list that does not start with 16 numbers), whatever tag they carry.
wire::Json tagged(std::string_view tag, wire::Json content) { return wire::JsonArray{std::string(tag), std::move(content)}; }

wire::Json numbers_after(wire::Json head, std::size_t n, wire::Json number = wire::Json(1)) {
    wire::JsonArray a{std::move(head)};
    a.insert(a.end(), n, number);
    return a;
}

wire::Json short_lists(std::size_t count, std::size_t each) {
    wire::JsonArray list;
    for (std::size_t i = 0; i < each; ++i) list.emplace_back(i);
    return wire::JsonArray(count, list);
}

std::string chunk_of(const wire::Json& value) {
    wire::MsgPackWriter w;
    w.array_header(4);
    w.str("ChunkData");
    w.str("stream-1");
    w.uint(3);
    w.json(value);
    return text_of(w.take());
}

std::string cut_short(std::string bytes) {
    bytes.pop_back();
    return bytes;
}

// A plan in JSON text whose inline input is `input`, written as given.
std::string assign_with_input(const wire::Json& input) {
    const Value marker = rows(1, 1, false);
    std::string text = assign(plan_with(marker, {}));
    const std::string spelled = value_to_json_text(marker);
    text.replace(text.find(spelled), spelled.size(), wire::to_text(input));
    return text;
}

std::string repeated(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A plan message whose plan is `text`, written as given (malformed or not).
std::string plan_text(std::string_view text) { return R"({"type":"AssignPlan","plan":)" + std::string(text) + "}"; }

// A plan whose inline input is `raw`, written as given.
std::string raw_input(std::string_view raw) {
    const wire::Json marker = "input-here";
    std::string text = assign_with_input(marker);
    const std::string spelled = wire::to_text(marker);
    text.replace(text.find(spelled), spelled.size(), raw);
    return text;
}

// A plan whose inline input is a tensor of `count` values, written as given.
std::string tensor_input_text(std::string_view values, std::size_t count) {
    return raw_input(R"({"type":"Tensor","data":{"values":)" + std::string(values) + R"(,"shape":[)" +
                     std::to_string(count) + "]}}");
}

// A list of `n` numbers after a value's index (that names no kind in JSON
// text), `a` then `b` in turn, written as given: all packed, no value.
std::string alternating_input(std::string_view a, std::string_view b, std::size_t n) {
    std::string out = "[0";
    for (std::size_t i = 0; i < n; ++i) {
        out += ',';
        out += i % 2 ? b : a;
    }
    return raw_input(out + "]");
}

// A chunk whose tensor's values are 16 positive fixints, then integers
// written as uint 16: all of one kind, but not of one form.
std::string fixints_then_uint16s(std::size_t n) {
    wire::JsonArray values;
    for (std::size_t i = 0; i < n; ++i) values.emplace_back(i < 16 ? i : 1000 + i % 1000);
    return chunk_of(tagged("Tensor", wire::JsonArray{values, wire::JsonArray{n}}));
}

// A chunk of a value nested `n` arrays deep.
std::string deep_chunk(std::size_t n) {
    wire::MsgPackWriter w;
    w.array_header(4);
    w.str("ChunkData");
    w.str("stream-1");
    w.uint(3);
    std::string out = text_of(w.take());
    return out + std::string(n, '\x91') + '\x01';
}

// Messages a peer may send to make the estimate itself costly, or to have
// mixed integers priced as one kind.
struct Hostile {
    const char* name;
    std::string (*make)(std::size_t n);  // of about `n` bytes
    bool msgpack;
    bool decodes;
    // Refused with an error that quotes the whole string: what that text
    // holds is no part of what the reader builds (quotes are to be cut to an
    // excerpt), so only the estimate's own cost is checked here.
    bool quoted_whole = false;
};

const std::vector<Hostile>& hostile_messages() {
    static const std::vector<Hostile> all = {
        {"a plan of brackets", [](std::size_t n) { return plan_text(repeated("[", n)); }, false, false},
        {"a plan of nested objects", [](std::size_t n) { return plan_text(repeated(R"({"a":)", n / 5)); }, false,
         false},
        {"a plan of nested lists of a number, closed",
         [](std::size_t n) { return plan_text(repeated("[1,", n / 4) + repeated("]", n / 4)); }, false, false},
        {"a plan of nested lists of a number, open", [](std::size_t n) { return plan_text(repeated("[1,", n / 3)); },
         false, false},
        {"a chunk nested past the reader", [](std::size_t n) { return deep_chunk(n); }, true, false},
        {"a tensor whose values are a long string",
         [](std::size_t n) { return tensor_input_text('"' + std::string(n, 'x') + '"', 3); }, false, false, true},
        {"a chunk whose tensor values are a long string",
         [](std::size_t n) {
             return chunk_of(tagged("Tensor", wire::JsonArray{std::string(n, 'x'), wire::JsonArray{3}}));
         },
         true, false, true},
        {"a plan with a long key",
         [](std::size_t n) { return plan_text("{\"" + std::string(n, 'k') + "\":1}"); }, false, false},
        {"a message with a long tag", [](std::size_t n) { return "{\"type\":\"" + std::string(n, 't') + "\"}"; }, false,
         false, true},
        {"a list of -1 and -0 in turn", [](std::size_t n) { return alternating_input("-1", "-0", n / 3); }, false,
         false},
        {"a list of integers beyond 64 bits among others",
         [](std::size_t n) { return alternating_input("1", "123456789012345678901234", n / 14); }, false, false},
        {"a chunk of fixints then uint 16s", [](std::size_t n) { return fixints_then_uint16s(n / 3); }, true, true},
    };
    return all;
}

// The most the estimate itself may hold: what it keeps per level of the
// readers' depth, never anything of the message's size.
constexpr std::uint64_t kOwnMemory = 256 * 1024;

// What decoding the message holds at its peak, with what the worker makes
// of it before its work runs (decoded_peak.hpp).
std::uint64_t decoded_peak(const std::string& bytes, bool msgpack, bool decodes) {
    std::string error;
    const std::uint64_t peak = test::decoded_peak(bytes, msgpack, &error);
    EXPECT_EQ(error.empty(), decodes) << error;
    return peak;
}

TEST(MessageEstimate, CoversWhatDecodingHoldsAndStaysNearItForTensors) {
    struct Case {
        const char* name;
        std::string bytes;
        bool msgpack;
        bool own;  // a tensor of the package's own messages: within twice the truth
        bool decodes = true;
    };
    const std::vector<Case> cases = {
        {"chunk of 300,000 x 2 floats", chunk(rows(300'000, 2, false)), true, true},
        {"chunk of 300,000 x 2 whole numbers", chunk(rows(300'000, 2, true)), true, true},
        {"chunk of 200,000 floats, 1-D", chunk(rows(200'000, 1, false)), true, true},
        {"chunk of 10,000 x 2 floats", chunk(rows(10'000, 2, false)), true, true},
        {"chunk of 500 floats, 1-D", chunk(rows(500, 1, true)), true, true},
        {"chunk of 100 x 2 floats", chunk(rows(100, 2, false)), true, true},
        {"plan in JSON with an input of 100,000 x 2 floats", assign(plan_with(rows(100'000, 2, false), {})), false,
         true},
        {"plan in JSON with an input of 100,000 x 2 whole numbers", assign(plan_with(rows(100'000, 2, true), {})),
         false, true},
        {"plan in JSON with an input of 5,000 floats, 1-D", assign(plan_with(rows(5'000, 1, true), {})), false, true},
        {"plan in JSON with a fitted state of 50,000 floats",
         assign(plan_with({}, rows(50'000, 1, false))), false, true},
        {"stream start with an input and a state", begin(plan_with(rows(50'000, 2, false), rows(20'000, 1, false))),
         true, true},
        {"chunk of a document", chunk(Value::json(rows_document(5'000))), true, false},
        {"chunk of a byte list", chunk(Value::bytes(Bytes(50'000, 9))), true, false},
        {"plan whose metadata looks like a tensor", assign(plan_with({}, {}, tensor_lookalike(50'000))), false, false},
        {"stream start whose metadata looks like a tensor", begin(plan_with({}, {}, tensor_lookalike(50'000))), true,
         false},
        {"plan with a document input", assign(plan_with(Value::json(rows_document(5'000)), {})), false, false},
        // Lists the reader holds as nodes, behind a value's tag.
        {"chunk of a tag and 300,000 small integers", chunk_of(numbers_after("Tensor", 300'000)), true, false, false},
        {"chunk of bytes that start with a string", chunk_of(tagged("Bytes", numbers_after("x", 300'000))), true, false,
         false},
        {"chunk of a tensor map holding such a list",
         chunk_of(tagged("Tensor", wire::JsonObject{{"values", numbers_after("x", 300'000)}, {"shape", wire::JsonArray{3}}})),
         true, false, false},
        {"chunk of a tensor whose values start with a string",
         chunk_of(tagged("Tensor", wire::JsonArray{numbers_after("x", 300'000, wire::Json(0.5)), wire::JsonArray{3}})),
         true, false, false},
        {"chunk of a tensor of lists shorter than 16", chunk_of(tagged("Tensor", short_lists(20'000, 15))), true, false,
         false},
        {"chunk of a document list one past a doubling", chunk(Value::json(numbers_after("x", 174'760))), true, false},
        // A reader that stops at the end of the bytes has built what came before.
        {"chunk cut short one past a doubling", cut_short(chunk_of(tagged("Json", numbers_after("x", 349'521)))), true,
         false, false},
        // A list of numbers that is packed, walked as nodes by the value's reader.
        {"chunk of a value index and 300,000 numbers", chunk_of(numbers_after(0, 300'000, wire::Json(5))), true, false,
         false},
        {"plan in JSON whose input is a tag and 200,000 small integers",
         assign_with_input(numbers_after("Tensor", 200'000)), false, false, false},
        {"plan in JSON whose tensor holds integers and lists shorter than 16",
         assign_with_input(tagged("Tensor", wire::JsonArray{numbers_after(1, 100'000), short_lists(5'000, 15)})), false,
         false, false},
    };
    constexpr std::size_t kMiB = 1 << 20;
    const std::vector<Case> pickles = {
        {"plan in JSON with a pickled filter of 4 MiB", assign(pickled_plan(4 * kMiB, {})), false, true},
        {"plan in JSON with a pickled state of 4 MiB", assign(pickled_plan(300, pickled_object(4 * kMiB))), false,
         true},
        {"plan in JSON with a pickled filter and state of 2 MiB each",
         assign(pickled_plan(2 * kMiB, pickled_object(2 * kMiB))), false, true},
        {"plan in JSON with a byte list state of 1 MiB", assign(pickled_plan(300, Value::bytes(random_bytes(kMiB)))),
         false, true},
        {"stream start with a pickled filter of 4 MiB", begin(pickled_plan(4 * kMiB, {})), true, true},
        {"stream start with a pickled state of 4 MiB", begin(pickled_plan(300, pickled_object(4 * kMiB))), true, true},
        {"stream start with a pickled filter and state of 2 MiB each",
         begin(pickled_plan(2 * kMiB, pickled_object(2 * kMiB))), true, true},
        {"stream start with a byte list state of 1 MiB", begin(pickled_plan(300, Value::bytes(random_bytes(kMiB)))),
         true, true},
        {"chunk of a byte list of 1 MiB", chunk(Value::bytes(random_bytes(kMiB))), true, true},
        {"chunk of text without escapes", chunk(text_of_pieces("plain text, ", 4 * kMiB)), true, true},
        {"chunk of quotes and backslashes", chunk(text_of_pieces("a\"b\\", 4 * kMiB)), true, true},
        {"chunk of newlines and tabs", chunk(text_of_pieces("line\n\t", 4 * kMiB)), true, true},
        {"chunk of non-ASCII text", chunk(text_of_pieces("\u00e9t\u00e9 \u4e2d\u6587 ", 4 * kMiB)), true, true},
        {"chunk of control bytes", chunk(text_of_pieces("\x01", 4 * kMiB)), true, true},
        {"plan in JSON with a state of text without escapes", assign(plan_with({}, text_of_pieces("plain ", 4 * kMiB))),
         false, true},
        {"plan in JSON with a state of quotes and backslashes",
         assign(plan_with({}, text_of_pieces("a\"b\\", 4 * kMiB))), false, true},
        {"plan in JSON with a state of newlines", assign(plan_with({}, text_of_pieces("line\n", 4 * kMiB))), false,
         true},
        {"plan in JSON with a state of non-ASCII text",
         assign(plan_with({}, text_of_pieces("\u00e9t\u00e9 \u4e2d\u6587 ", 4 * kMiB))), false, true},
        {"plan in JSON with a state of control bytes", assign(plan_with({}, text_of_pieces("\x01", 4 * kMiB))), false,
         true},
        {"stream start with a state of control bytes", begin(plan_with({}, text_of_pieces("\x01", 4 * kMiB))), true,
         true},
    };
    std::vector<Case> all = cases;
    all.insert(all.end(), pickles.begin(), pickles.end());
    for (const Hostile& h : hostile_messages()) {
        if (!h.quoted_whole) all.push_back({h.name, h.make(2 << 20), h.msgpack, false, h.decodes});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        test::HeapPeak own;
        const DecodeEstimate e = c.msgpack ? estimate_stream_message(c.bytes) : estimate_control_message(c.bytes);
        EXPECT_LE(own.growth(), kOwnMemory) << own.growth();
        const std::uint64_t estimate = e.decoding + e.text;
        const std::uint64_t truth = decoded_peak(c.bytes, c.msgpack, c.decodes);
        EXPECT_GE(estimate, truth);
        if (c.own) {
            EXPECT_LE(estimate, 2 * truth);
        }
    }
}

// What the estimate holds and the work it does follow the readers' depth,
// not the message: a hostile message twice as long takes it no more memory,
// and each of its bytes is read a bounded number of times (the time itself
// is measured in bench/estimate_bench.cpp).
TEST(MessageEstimate, ALongerHostileMessageCostsTheEstimateNoMore) {
    for (const Hostile& h : hostile_messages()) {
        SCOPED_TRACE(h.name);
        std::uint64_t held[2] = {};
        for (std::size_t k : {0, 1}) {
            const std::string bytes = h.make((1 << 20) << k);
            test::HeapPeak own;
            (void)(h.msgpack ? estimate_stream_message(bytes) : estimate_control_message(bytes));
            held[k] = own.growth();
        }
        EXPECT_LE(held[1], held[0]);
        EXPECT_LE(held[1], kOwnMemory);
    }
}

// An upload is estimated by the same walks, bounded the same way: bodies the
// reader refuses for depth cost the estimate little, and are priced at
// least as what the reader builds before it stops.
TEST(MessageEstimate, AnUploadNestedPastTheReaderCostsTheEstimateLittle) {
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"4 MiB of '['", repeated("[", 4 << 20)},
        {"nested lists of a number", repeated("[1,", 1 << 20) + repeated("]", 1 << 20)},
        {"nested objects", repeated(R"({"a":)", 1 << 20)},
        {"4 MiB of nested MessagePack arrays", std::string(4 << 20, '\x91') + '\x01'},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        test::HeapPeak own;
        const DecodeEstimate e = estimate_value_decode(body);
        EXPECT_LE(own.growth(), kOwnMemory) << own.growth();
        test::HeapPeak peak;
        const bool msgpack = body.front() == '\x91';
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        const bool decoded = msgpack ? value_from_msgpack(bytes).has_value() : value_from_json_text(body).has_value();
        EXPECT_FALSE(decoded);
        EXPECT_GE(e.decoding + e.text, peak.growth());
    }
}

// The values are found where the readers read them, in the keyed forms too,
// and nowhere else.
TEST(MessageEstimate, FindsTheValuesWhereTheReadersReadThem) {
    const Value t = rows(3, 2, false);
    const std::string value_json = value_to_json_text(t);
    const std::string value_msgpack = text_of(value_to_msgpack(t));
    const std::string compact =
        text_of(StreamMessage{StreamMessage::ChunkData{"s", 1, t}}.to_msgpack());
    EXPECT_EQ(stream_message_values(compact), std::vector<std::string_view>{value_msgpack});
    const std::string keyed = text_of(stream_message_union().to_msgpack(
        StreamMessage::Variant{StreamMessage::ChunkData{"s", 1, t}}, wire::MsgPackLayout::Keyed));
    const std::string keyed_value = text_of(value_to_msgpack(t, wire::MsgPackLayout::Keyed));
    EXPECT_EQ(stream_message_values(keyed), std::vector<std::string_view>{keyed_value});
    EXPECT_EQ(control_message_values(assign(plan_with(t, t))),
              (std::vector<std::string_view>{value_json, value_json}));
    EXPECT_EQ(stream_message_values(begin(plan_with(t, {}))), std::vector<std::string_view>{value_msgpack});
    // A tag not first, another message, a value under another name: none.
    const std::vector<std::string> none = {
        R"({"plan":{"plan_id":"p","input":{"source":"Inline","value":{"type":"Tensor","data":{"values":[1.5],"shape":[1]}}}},"type":"AssignPlan"})",
        R"({"type":"SetState","plan_id":"p","states":{"a":{"type":"Tensor","data":{"values":[1.5],"shape":[1]}}}})",
        R"({"type":"AssignPlan","plan":{"plan_id":"p","metadata":{"input":{"source":"Inline","value":1}}}})",
        "not json",
    };
    for (const std::string& text : none) EXPECT_TRUE(control_message_values(text).empty()) << text;
    EXPECT_TRUE(stream_message_values("\x93\xa9StreamEnd\xa1s").empty());
    EXPECT_TRUE(stream_message_values("\xdd\xff\xff\xff\xff").empty());
}

}  // namespace
}  // namespace vorn
