// PlanResult: the outcome of one plan run in both encodings, its document
// form, both reading forms with their texts, and its debug text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/protocol/plan_result.hpp"

namespace vorn {
namespace {

using test::bytes;
using test::error_of;

// Pins down how PlanResult is written and read back, comparing whole texts and byte strings
// instead of picking out single fields. The value built here is the fixture with a non-empty state
// map; other cases call the factories directly. Writing goes from the value to text or bytes
// through its codec. Reading first parses the whole input into a wire::Content tree and then
// matches that tree, so the expected errors carry no position. The tests keep no shared state and
// may run in any order.
PlanResult success_with_state() {
    // The 12 and the byte 1 reappear literally in the expected texts of the writing, document and
    // debug tests, so they must change together.
    return PlanResult::success(OutputDelivery::inline_value(Value::empty()), 12, {{"a", Value::bytes({1})}});
}

TEST(PlanResultForms, WritesTheTagFirstAndEveryField) {
    EXPECT_EQ(test::json_of(PlanResult::failed("unknown stream_id", 0)),
              R"({"status":"Failed","error":"unknown stream_id","duration_ms":0})");
    // With no states given, the key is still written, as an empty object.
    EXPECT_EQ(test::json_of(PlanResult::success(OutputDelivery::inline_value(Value::empty()), 12)),
              R"({"status":"Success","output":{"delivery":"Inline","value":{"type":"Empty"}},"duration_ms":12,"states":{}})");
    EXPECT_EQ(test::json_of(success_with_state()),
              R"({"status":"Success","output":{"delivery":"Inline","value":{"type":"Empty"}},"duration_ms":12,)"
              R"("states":{"a":{"type":"Bytes","data":[1]}}})");
    // 0x93 opens an array of three: the tag, the error and the duration, without field names. 0xb1
    // is a string header for 17 bytes, the length of "unknown stream_id".
    EXPECT_EQ(test::msgpack_of(PlanResult::failed("unknown stream_id", 0)),
              bytes({0x93, 0xa6, "Failed", 0xb1, "unknown stream_id", 0x00}));
    // 0x94 counts the tag and three fields. The output is a nested array of two, whose value is in
    // turn an array holding just its own tag; 0x0c is the duration 12 and 0x80 the empty state
    // map.
    EXPECT_EQ(test::msgpack_of(PlanResult::success(OutputDelivery::inline_value(Value::empty()), 12)),
              bytes({0x94, 0xa7, "Success", 0x92, 0xa6, "Inline", 0x91, 0xa5, "Empty", 0x0c, 0x80}));
    // Beyond 32 bits: uint 64.
    EXPECT_EQ(test::msgpack_of(PlanResult::failed("", 5'000'000'000ULL)),
              bytes({0x93, 0xa6, "Failed", 0xa0, 0xcf, 0x00, 0x00, 0x00, 0x01, 0x2a, 0x05, 0xf2, 0x00}));
}

TEST(PlanResultForms, RoundTripsInBothEncodingsAndLayouts) {
    // The three values cover a filled state map, a duration too wide for 32 bits, and an output
    // held by reference instead of inline.
    for (const PlanResult& r : {success_with_state(), PlanResult::failed("boom", 5'000'000'000ULL),
                                PlanResult::success(OutputDelivery::reference(DataRef::local("/x")), 0)}) {
        EXPECT_EQ(test::read_json_tree<PlanResult>(test::json_of(r)).value(), r);
        EXPECT_EQ(test::read_msgpack_tree<PlanResult>(test::msgpack_of(r)).value(), r);
        // The previous line uses the default Compact layout; the same reader must also take the
        // Keyed one without being told which it gets.
        EXPECT_EQ(test::read_msgpack_tree<PlanResult>(test::msgpack_of(r, wire::MsgPackLayout::Keyed)).value(), r);
    }
}

TEST(PlanResultForms, DocumentFormKeepsKeysInByteOrder) {
    EXPECT_EQ(wire::to_text(PlanResult::failed("x", 3).to_json_document()), R"({"duration_ms":3,"error":"x","status":"Failed"})");
    // Sorting applies at each depth: "data" comes before "type" inside the state value, whereas
    // the direct writer puts the type first.
    EXPECT_EQ(wire::to_text(success_with_state().to_json_document()),
              R"({"duration_ms":12,"output":{"delivery":"Inline","value":{"type":"Empty"}},)"
              R"("states":{"a":{"data":[1],"type":"Bytes"}},"status":"Success"})");
}

TEST(PlanResultForms, ReadsKeyedAndArrayForms) {
    const PlanResult failed = PlanResult::failed("x", 0);
    const PlanResult empty_success = PlanResult::success(OutputDelivery::inline_value(Value::empty()), 7);
    struct Case {
        const char* text;
        PlanResult want;
    };
    // The tag may be a name or an index, 0 for Success and 1 for Failed. A Failed object ignores
    // "states" without checking its content, so the 5 in it does no harm. States may be left out
    // of both the object and the array form. When a state key repeats, the last value wins: "a"
    // ends as Bytes, not Empty.
    const std::vector<Case> cases = {
        {R"({"duration_ms":0,"error":"x","status":"Failed"})", failed},
        {R"({"duration_ms":0,"error":"x","status":1})", failed},
        {R"({"status":"Failed","error":"x","duration_ms":0,"states":{"a":5},"other":[]})", failed},
        {R"(["Failed","x",0])", failed},
        {R"({"status":"Success","output":{"delivery":"Inline","value":{"type":"Empty"}},"duration_ms":7})", empty_success},
        {R"(["Success",["Inline",{"type":"Empty"}],7])", empty_success},
        {R"([0,["Inline",{"type":"Empty"}],7,{}])", empty_success},
        {R"({"status":"Success","output":["Inline",{"type":"Empty"}],"duration_ms":7,)"
         R"("states":{"a":{"type":"Empty"},"a":{"type":"Bytes","data":[1]}}})",
         PlanResult::success(OutputDelivery::inline_value(Value::empty()), 7, {{"a", Value::bytes({1})}})},
    };
    for (const auto& c : cases) {
        auto got = test::read_json_tree<PlanResult>(c.text);
        // Stops the test before the dereference below when a read fails, so later rows are then
        // not tried.
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(PlanResultForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Array lengths count the fields after the tag, so ["Success"] has length 0. The text asks for
    // 3 elements although 2 are enough, since states has a default. A repeated status is reported
    // before the missing error and duration. States may be absent, but null is refused.
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected internally tagged enum PlanResult"},
        {"{}", "missing field `status`"},
        {"[]", "missing field `status`"},
        {R"({"status":"Failed","status":"Failed"})", "duplicate field `status`"},
        {R"({"status":"success"})", "unknown variant `success`, expected `Success` or `Failed`"},
        {R"({"status":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"status":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"status":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"status":0.5})", "invalid type: floating point `0.5`, expected variant identifier"},
        {R"({"status":"Success"})", "missing field `output`"},
        {R"({"status":"Success","output":["Inline",{"type":"Empty"}]})", "missing field `duration_ms`"},
        {R"({"status":"Failed"})", "missing field `error`"},
        {R"({"status":"Failed","error":"x"})", "missing field `duration_ms`"},
        {R"({"status":"Failed","error":"x","error":"y","duration_ms":0})", "duplicate field `error`"},
        {R"({"status":"Success","output":["Inline",{"type":"Empty"}],"duration_ms":0,"states":{},"states":{}})",
         "duplicate field `states`"},
        {R"({"status":"Success","output":["Inline",{"type":"Empty"}],"duration_ms":0,"states":null})",
         "invalid type: null, expected a map"},
        {R"({"status":"Success","output":["Inline",{"type":"Empty"}],"duration_ms":0,"states":[]})",
         "invalid type: sequence, expected a map"},
        {R"(["Success"])", "invalid length 0, expected struct variant PlanResult::Success with 3 elements"},
        {R"(["Success",["Inline",{"type":"Empty"}]])", "invalid length 1, expected struct variant PlanResult::Success with 3 elements"},
        {R"(["Success",["Inline",{"type":"Empty"}],0,{},1])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["Failed","x"])", "invalid length 1, expected struct variant PlanResult::Failed with 2 elements"},
        {R"(["Failed","x",0,1])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["Failed","x",-1])", "invalid value: integer `-1`, expected u64"},
        {R"(["Failed","x",1.5])", "invalid type: floating point `1.5`, expected u64"},
        {R"(["Failed",5,0])", "invalid type: integer `5`, expected a string"},
    };
    // An input that is wrongly accepted shows up as "<no error>" against the expected text.
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<PlanResult>(c.text)), c.error) << c.text;
}

// The last string passes its length, 16, because it contains a zero byte at which a plain C string
// would end. The bytes c2 85 are one character and give one escape, while the printable é stays as
// it is.
TEST(PlanResultForms, DebugTextNamesTheVariantAndItsFields) {
    EXPECT_EQ(PlanResult::failed("unknown stream_id", 0).debug(), R"(Failed { error: "unknown stream_id", duration_ms: 0 })");
    EXPECT_EQ(success_with_state().debug(), R"(Success { output: Inline { value: Empty }, duration_ms: 12, states: {"a": Bytes([1])} })");
    EXPECT_EQ(PlanResult::success(OutputDelivery::inline_value(Value::json(wire::JsonObject{{"k", 1.5}})), 1).debug(),
              R"(Success { output: Inline { value: Json(Object {"k": Number(1.5)}) }, duration_ms: 1, states: {} })");
    // Quotes, backslashes and every non-printing character are escaped.
    EXPECT_EQ(PlanResult::failed(std::string("a\"b\\c\t\r\n\x00\x1b\x7f\xc2\x85 \xc3\xa9", 16), 0).debug(),
              R"(Failed { error: "a\"b\\c\t\r\n\0\u{1b}\u{7f}\u{85} é", duration_ms: 0 })");
}

}  // namespace
}  // namespace vorn
