// What a worker sets aside for decoding a message, against what decoding it
// really holds at its peak (counted by the test's own allocator, transient
// copies included): never below it, and for the package's own messages
// (tensors of floats in stream chunks and in plans) at most twice it. A
// chunk of floats was once estimated at about six times what it costs, and
// a worker at 128 MiB refused chunks it could hold. A message's envelope
// (its tag, ids, a plan's filters) is estimated at a document's rates, a
// few kilobytes: the tensors here have a hundred floats or more.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "heap_count.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/coordinator_to_worker.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/protocol/stream_message.hpp"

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

// What decoding the message holds at its peak, with what the worker makes
// of it before its work runs: a chunk's value that is no tensor is written
// as text for the stream's child.
std::uint64_t decoded_peak(const std::string& bytes, bool msgpack) {
    test::HeapPeak peak;
    if (msgpack) {
        const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto m = StreamMessage::deserialize(data);
        EXPECT_TRUE(m) << m.error().message();
        if (auto* c = m ? std::get_if<StreamMessage::ChunkData>(&m->v) : nullptr; c && !c->value.is_tensor()) {
            c->value.keep_json_text(std::make_shared<const std::string>(value_to_json_text(c->value)));
        }
    } else {
        auto m = CoordinatorToWorker::deserialize(bytes);
        EXPECT_TRUE(m) << m.error().message();
    }
    return peak.growth();
}

TEST(MessageEstimate, CoversWhatDecodingHoldsAndStaysNearItForTensors) {
    struct Case {
        const char* name;
        std::string bytes;
        bool msgpack;
        bool own;  // a tensor of the package's own messages: within twice the truth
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodeEstimate e = c.msgpack ? estimate_stream_message(c.bytes) : estimate_control_message(c.bytes);
        const std::uint64_t estimate = e.decoding + e.text;
        const std::uint64_t truth = decoded_peak(c.bytes, c.msgpack);
        EXPECT_GE(estimate, truth);
        if (c.own) {
            EXPECT_LE(estimate, 2 * truth);
        }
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
