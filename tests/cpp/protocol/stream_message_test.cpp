// StreamMessage: streamed execution in MessagePack, byte for byte, with the
// tag by name, by bytes or by index of any unsigned width, keyed maps, and the
// readers' texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn {
namespace {

using test::bytes;
using test::Bytes;
using test::error_of;
using M = StreamMessage;

// A plan with real content for the StreamBegin cases: one Execute node and a trainable filter
// whose state is a one-element tensor. It is built anew on each call, so one copy can go into a
// message while another is encoded for the expected bytes.
SerializedPlan stream_plan() {
    SerializedPlan p;
    p.plan_id = "s";
    p.plan = ExecutionPlan(ExecutionPlan::Execute{"a"});
    SerializedFilter f;
    f.node_id = "a";
    f.pickled_filter = {1, 2, 3};
    f.state = Value::tensor({0.5}, {1});
    f.trainable = true;
    p.filters = {f};
    return p;
}

// The tests splice these bytes behind a hand-written message header, which leaves the plan's own
// layout to its encoder.
Bytes plan_bytes(const SerializedPlan& p) { return test::msgpack_of(p); }

TEST(StreamMessageForms, WritesTheArrayFormOfEveryVariant) {
    // The array count covers the tag, so 0x92 is the tag plus stream_id. Strings given to bytes()
    // carry no length of their own; the header before each is written out, as 0xa9 is for the nine
    // letters of StreamEnd.
    EXPECT_EQ((M{M::StreamEnd{"s"}}.to_msgpack()), bytes({0x92, 0xa9, "StreamEnd", 0xa1, "s"}));
    // Index 3 fits in a single byte, and a Value without fields is still an array, 0x91 holding
    // just its name. The parentheses round the first argument keep the preprocessor from taking
    // commas inside the braces as macro argument separators.
    EXPECT_EQ((M{M::ChunkData{"s", 3, Value::empty()}}.to_msgpack()),
              bytes({0x94, 0xa9, "ChunkData", 0xa1, "s", 0x03, 0x91, 0xa5, "Empty"}));
    // 300 is 0x012c, too large for one byte, so it goes out as a uint 16: 0xcd, then the high byte
    // 0x01 and the low byte 0x2c. The Bytes payload is an array of integers, not a MessagePack
    // binary.
    EXPECT_EQ((M{M::ChunkResult{"s", 300, Value::bytes({1})}}.to_msgpack()),
              bytes({0x94, 0xab, "ChunkResult", 0xa1, "s", 0xcd, 0x01, 0x2c, 0x92, 0xa5, "Bytes", 0x91, 0x01}));
    EXPECT_EQ((M{M::StreamComplete{"s", PlanResult::failed("unknown stream_id", 0)}}.to_msgpack()),
              bytes({0x93, 0xae, "StreamComplete", 0xa1, "s", 0x93, 0xa6, "Failed", 0xb1, "unknown stream_id", 0x00}));
    // The stream's final answer when nothing was held back: the empty value.
    EXPECT_EQ((M{M::StreamComplete{"s", PlanResult::success(OutputDelivery::inline_value(Value::empty()), 0)}}.to_msgpack()),
              bytes({0x93, 0xae, "StreamComplete", 0xa1, "s", 0x94, 0xa7, "Success", 0x92, 0xa6, "Inline", 0x91, 0xa5,
                     "Empty", 0x00, 0x80}));
    // An absent chunk count is written as nil, 0xc0, and is not left out. The array form is
    // positional, so 0x95 counts the tag and four fields whether or not the total is known.
    Bytes begin = bytes({0x95, 0xab, "StreamBegin", 0xa1, "s", 0xa1, "s", 0xc0});
    Bytes plan = plan_bytes(stream_plan());
    begin.insert(begin.end(), plan.begin(), plan.end());
    EXPECT_EQ((M{M::StreamBegin{"s", "s", std::nullopt, stream_plan()}}.to_msgpack()), begin);
    // serialize appends to what the buffer holds.
    Bytes out = {0xff};
    M{M::StreamEnd{"s"}}.serialize(out);
    EXPECT_EQ(out, bytes({0xff, 0x92, 0xa9, "StreamEnd", 0xa1, "s"}));
}

TEST(StreamMessageForms, EveryVariantRoundTripsInBothLayouts) {
    // The set has a present and an absent chunk count, an empty plan, and an index of
    // 5,000,000,000, which needs more than 32 bits and would come back changed if some step
    // narrowed it.
    const std::vector<M> messages = {
        M{M::StreamBegin{"s", "s", 4, stream_plan()}},
        M{M::StreamBegin{"s", "p", std::nullopt, SerializedPlan{}}},
        M{M::ChunkData{"s", 0, Value::tensor({1.0, 2.0, 3.0, 4.0}, {2, 2})}},
        M{M::StreamEnd{"s"}},
        M{M::ChunkResult{"s", 5'000'000'000ULL, Value::json(wire::JsonObject{{"a", wire::JsonArray{1, -2, 0.5}}})}},
        M{M::StreamComplete{"s", PlanResult::success(OutputDelivery::inline_value(Value::empty()), 0)}},
        M{M::StreamComplete{"s", PlanResult::failed("boom", 0)}},
    };
    for (const auto& m : messages) {
        auto back = M::deserialize(m.to_msgpack());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, m);
        // The keyed layout goes through the union's own writer, since to_msgpack() on the message
        // gives the array form. The reader gets no hint of the layout and has to tell the two
        // apart from the bytes.
        auto keyed = M::deserialize(stream_message_union().to_msgpack(m.v, wire::MsgPackLayout::Keyed));
        ASSERT_TRUE(keyed) << keyed.error().message();
        EXPECT_EQ(*keyed, m);
    }
}

TEST(StreamMessageForms, ReadsTheTagByNameBytesOrIndexOfAnyWidth) {
    const M end{M::StreamEnd{"s"}};
    // StreamEnd is index 2, counting from StreamBegin at 0. The first five inputs give that index
    // as a fixint and as uint 8, 16, 32 and 64; the sixth gives the name as a binary. In a map a
    // field's position does not count the tag, so key 0x00 is stream_id, and the unknown key extra
    // is skipped with its empty array. The closing 0xc1 is a byte MessagePack never uses, so
    // reading on into it would fail.
    for (const Bytes& b : {bytes({0x92, 0x02, 0xa1, "s"}), bytes({0x92, 0xcc, 0x02, 0xa1, "s"}),
                           bytes({0x92, 0xcd, 0x00, 0x02, 0xa1, "s"}), bytes({0x92, 0xce, 0, 0, 0, 2, 0xa1, "s"}),
                           bytes({0x92, 0xcf, 0, 0, 0, 0, 0, 0, 0, 2, 0xa1, "s"}),
                           bytes({0x92, 0xc4, 0x09, "StreamEnd", 0xa1, "s"}),
                           // A map, the tag after a field, a field under its position.
                           bytes({0x82, 0xa9, "stream_id", 0xa1, "s", 0xa4, "type", 0xa9, "StreamEnd"}),
                           bytes({0x82, 0xa4, "type", 0xa9, "StreamEnd", 0x00, 0xa1, "s"}),
                           bytes({0x83, 0xa4, "type", 0xa9, "StreamEnd", 0xa5, "extra", 0x90, 0xa9, "stream_id", 0xa1, "s"}),
                           // Bytes after the message are not examined.
                           bytes({0x92, 0xa9, "StreamEnd", 0xa1, "s", 0xc1, 0xff})}) {
        auto got = M::deserialize(b);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, end);
    }
    // The plan here is an array of three, so the last 0x80 lies outside it. The error still says
    // length 5: the absent fourth and fifth fields are passed over, and the sixth is the first
    // whose absence is refused.
    auto no_total = M::deserialize(
        bytes({0x84, 0xa4, "type", 0xab, "StreamBegin", 0xa9, "stream_id", 0xa1, "s", 0xa7, "plan_id", 0xa1, "p", 0xa4,
               "plan", 0x93, 0xa1, "p", 0xa5, "Empty", 0xc0, 0x80}));
    // A nested plan's own error fails the message: its metadata is missing.
    EXPECT_EQ(error_of(no_total), "invalid length 5, expected struct SerializedPlan with 6 elements");
    // A map may leave total_chunks out, and it then reads as no value; in the array form a dropped
    // element would move the later ones forward. The header ends at the key "plan", and the bytes
    // appended below supply its value, already counted in 0x84.
    Bytes keyed_begin = bytes({0x84, 0xa4, "type", 0xab, "StreamBegin", 0xa9, "stream_id", 0xa1, "s", 0xa7, "plan_id",
                               0xa1, "p", 0xa4, "plan"});
    Bytes plan = plan_bytes(SerializedPlan{});
    keyed_begin.insert(keyed_begin.end(), plan.begin(), plan.end());
    auto begin = M::deserialize(keyed_begin);
    ASSERT_TRUE(begin) << begin.error().message();
    EXPECT_FALSE(begin->as<M::StreamBegin>().total_chunks.has_value());
}

TEST(StreamMessageForms, RefusesWithTheReadersTexts) {
    const Bytes plan = plan_bytes(SerializedPlan{});
    auto begin_with = [&](Bytes head) {
        head.insert(head.end(), plan.begin(), plan.end());
        return head;
    };
    struct Case {
        Bytes bytes;
        const char* error;
    };
    // Lengths in the errors count the fields after the tag, so an array of just StreamEnd has
    // length 0. Too few fields names the variant, too many speaks of the sequence. Variant indexes
    // run from 0 to 4, so 5 is an invalid value, while 0xff is the fixint -1 and an invalid type.
    // As a chunk index that same byte is an invalid value.
    const std::vector<Case> cases = {
        {bytes({0x05}), "invalid type: integer `5`, expected internally tagged enum StreamMessage"},
        {bytes({0xc4, 0x01, 0x00}), "invalid type: byte array, expected internally tagged enum StreamMessage"},
        {bytes({0xc0}), "invalid type: unit value, expected internally tagged enum StreamMessage"},
        {bytes({0x90}), "missing field `type`"},
        {bytes({0x81, 0xa9, "stream_id", 0xa1, "s"}), "missing field `type`"},
        {bytes({0x83, 0xa4, "type", 0xa9, "StreamEnd", 0xa4, "type", 0xa9, "StreamEnd", 0xa9, "stream_id", 0xa1, "s"}),
         "duplicate field `type`"},
        {bytes({0x92, 0xa4, "Nope", 0xa1, "s"}),
         "unknown variant `Nope`, expected one of `StreamBegin`, `ChunkData`, `StreamEnd`, `ChunkResult`, `StreamComplete`"},
        {bytes({0x92, 0x05, 0xa1, "s"}), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {bytes({0x92, 0xff, 0xa1, "s"}), "invalid type: integer `-1`, expected variant identifier"},
        {bytes({0x92, 0xc0, 0xa1, "s"}), "invalid type: unit value, expected variant identifier"},
        {bytes({0x92, 0xc3, 0xa1, "s"}), "invalid type: boolean `true`, expected variant identifier"},
        {bytes({0x92, 0x90, 0xa1, "s"}), "invalid type: sequence, expected variant identifier"},
        {bytes({0x91, 0xa9, "StreamEnd"}), "invalid length 0, expected struct variant StreamMessage::StreamEnd with 1 element"},
        {bytes({0x93, 0xa9, "StreamEnd", 0xa1, "s", 0x07}), "invalid length 2, expected 1 element in sequence"},
        {bytes({0x93, 0xa9, "ChunkData", 0xa1, "s", 0x00}),
         "invalid length 2, expected struct variant StreamMessage::ChunkData with 3 elements"},
        {bytes({0x95, 0xa9, "ChunkData", 0xa1, "s", 0x00, 0x91, 0xa5, "Empty", 0x00}),
         "invalid length 4, expected 3 elements in sequence"},
        {bytes({0x92, 0xab, "ChunkResult", 0xa1, "s"}),
         "invalid length 1, expected struct variant StreamMessage::ChunkResult with 3 elements"},
        {bytes({0x92, 0xae, "StreamComplete", 0xa1, "s"}),
         "invalid length 1, expected struct variant StreamMessage::StreamComplete with 2 elements"},
        {bytes({0x94, 0xab, "StreamBegin", 0xa1, "s", 0xa1, "s", 0xc0}),
         "invalid length 3, expected struct variant StreamMessage::StreamBegin with 4 elements"},
        // Without its nil, the plan is read as the chunk count.
        {begin_with(bytes({0x94, 0xab, "StreamBegin", 0xa1, "s", 0xa1, "s"})), "invalid type: sequence, expected u64"},
        {bytes({0x83, 0xa4, "type", 0xa9, "ChunkData", 0xa9, "stream_id", 0xa1, "s", 0xa5, "value", 0x91, 0xa5, "Empty"}),
         "missing field `chunk_index`"},
        {bytes({0x82, 0xa4, "type", 0xab, "StreamBegin", 0xa9, "stream_id", 0xa1, "s"}), "missing field `plan_id`"},
        {bytes({0x83, 0xa4, "type", 0xab, "StreamBegin", 0xa9, "stream_id", 0xa1, "s", 0xa7, "plan_id", 0xa1, "p"}),
         "missing field `plan`"},
        {bytes({0x81, 0xa4, "type", 0xae, "StreamComplete"}), "missing field `stream_id`"},
        {bytes({0x82, 0xa4, "type", 0xae, "StreamComplete", 0xa9, "stream_id", 0xa1, "s"}), "missing field `result`"},
        {bytes({0x83, 0xa4, "type", 0xa9, "StreamEnd", 0xa9, "stream_id", 0xa1, "s", 0xa9, "stream_id", 0xa1, "t"}),
         "duplicate field `stream_id`"},
        // A field key given as an index must be a positive fixint, uint 8 or uint 64.
        {bytes({0x82, 0xa4, "type", 0xa9, "StreamEnd", 0xcd, 0x00, 0x00, 0xa1, "s"}),
         "invalid type: integer `0`, expected field identifier"},
        {bytes({0x94, 0xa9, "ChunkData", 0xa1, "s", 0xff, 0x91, 0xa5, "Empty"}), "invalid value: integer `-1`, expected usize"},
        {bytes({0x94, 0xa9, "ChunkData", 0xa1, "s", 0x00, 0x05}),
         "invalid type: integer `5`, expected adjacently tagged enum Value"},
        {bytes({0x93, 0xae, "StreamComplete", 0xa1, "s", 0x91, 0xa6, "Failed"}),
         "invalid length 0, expected struct variant PlanResult::Failed with 2 elements"},
        {bytes({0x92, 0xa9, "StreamEnd"}), "<truncated>"},
    };
    for (const auto& c : cases) {
        auto got = M::deserialize(c.bytes);
        // Without the std::string both sides would be plain pointers and == would compare
        // addresses. The marker belongs to the last case, which announces two elements and ends
        // after the tag.
        if (std::string(c.error) == "<truncated>") {
            EXPECT_FALSE(got);  // the text of a format error is the reader's own
        } else {
            EXPECT_EQ(error_of(got), c.error);
        }
    }
}

// A chunk's tensor, or its output's, that its values do not fill cannot be
// read: its reader (the child, numpy) would take as many values as the
// shape holds. One that fills it reads, rows without values included.
TEST(StreamMessageForms, ATensorThatItsValuesDoNotFillCannotBeRead) {
    struct Case {
        Value value;
        const char* error;  // none: it reads
    };
    // A shape holds the product of its dimensions. [1, 2] holds two, so three values are as wrong
    // as too few; [] is the empty product, 1, so one value reads and two do not; [2, 0] and [0, 2]
    // hold none and read with no values.
    const std::vector<Case> cases = {
        {Value::tensor({1.0, 2.0}, {3}), "tensor of shape [3] holds 2 values"},
        {Value::tensor({1.0, 2.0, 3.0}, {1, 2}), "tensor of shape [1, 2] holds 3 values"},
        {Value::tensor({1.0, 2.0}, {}), "tensor of shape [] holds 2 values"},
        {Value::tensor({}, {2, 0}), nullptr},
        {Value::tensor({}, {0, 2}), nullptr},
        {Value::tensor({1.0}, {}), nullptr},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        for (const M& m : {M{M::ChunkData{"s", 1, c.value.clone()}}, M{M::ChunkResult{"s", 1, c.value.clone()}}}) {
            // Writing does not refuse an unfilled tensor; the error comes from deserialize.
            auto got = M::deserialize(m.to_msgpack());
            if (c.error) {
                EXPECT_EQ(error_of(got), c.error);
            } else {
                // The && keeps a failed result from being dereferenced.
                EXPECT_TRUE(got && *got == m) << error_of(got);
            }
        }
    }
}

TEST(StreamMessageForms, NestingStopsAtTheReadersLimit) {
    // The message, the value and then the document: 1023 levels in all read, 1024 do not.
    auto chunk = [](std::size_t json_levels) {
        Bytes b = bytes({0x94, 0xa9, "ChunkData", 0xa1, "s", 0x00, 0x92, 0xa4, "Json"});
        // 0x91 opens an array of one element, so a run of them nests one level per byte, and the
        // nil is the innermost element that completes the document.
        b.insert(b.end(), json_levels, 0x91);
        b.push_back(0xc0);
        return b;
    };
    // 1021 levels of document plus the message's array and the value's make 1023; one more reaches
    // 1024 and is refused.
    EXPECT_TRUE(M::deserialize(chunk(1021)));
    EXPECT_EQ(error_of(M::deserialize(chunk(1022))), "depth limit exceeded");
}

}  // namespace
}  // namespace vorn
