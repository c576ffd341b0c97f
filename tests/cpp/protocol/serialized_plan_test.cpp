// Plan jobs: SerializedFilter, ExecutionMode and SerializedPlan in both
// encodings, both reading forms, defaults and the readers' exact texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records_test_util.hpp"
#include "vorn/compiler/plan_wire.hpp"
#include "vorn/protocol/serialized_plan.hpp"

namespace vorn {
namespace {

using test::bytes;
using test::Bytes;
using test::error_of;

// Checks the job records sent for a plan: a filter, the execution mode, and the plan that contains
// both. Each is compared with exact JSON text and MessagePack bytes, then read back from full,
// shortened and reordered inputs, and finally from inputs that must fail with a given message.
// Filters and modes are tested alone first, so the plan tests can concentrate on nesting, defaults
// and field order. The two builders return fresh values, which tests alter freely.
SerializedFilter scaler() {
    SerializedFilter f;
    f.node_id = "scaler";
    // Three bytes make exactly four Base64 characters with no padding: 00 01 02 becomes "AAEC",
    // the text seen throughout the expectations.
    f.pickled_filter = {0x00, 0x01, 0x02};
    // Set to true because the default is false; otherwise a reader that dropped the field would go
    // unnoticed in the round trips.
    f.trainable = true;
    return f;
}

// A plan with its optional parts filled in: an inline input, one filter with state and
// requirements next to one without, and a fit with labels. Metadata keeps its default, an empty
// object.
SerializedPlan small_plan() {
    SerializedPlan p;
    p.plan_id = "p1";
    p.plan = ExecutionPlan::sequence({ExecutionPlan(ExecutionPlan::Execute{"a"}), ExecutionPlan(ExecutionPlan::Execute{"b"})});
    // The shape {2} matches the two values. One of them is a whole number, which shows that tensor
    // values keep their decimal point in JSON, as 1.0.
    p.input = InputSource::inline_value(Value::tensor({1.0, 2.5}, {2}));
    SerializedFilter a = scaler();
    a.node_id = "a";
    a.state = Value::bytes({7, 8});
    a.requirements = {"numpy", "scipy"};
    p.filters = {a, scaler()};
    // The labels are JSON integers, so they are written as 1 and 0 with no decimal point, unlike
    // the tensor above.
    p.mode = ExecutionMode::fit(Value::json(wire::JsonArray{1, 0}), 256);
    return p;
}

TEST(SerializedFilterForms, WritesEveryFieldInBothEncodings) {
    EXPECT_EQ(test::json_of(scaler()),
              R"({"node_id":"scaler","pickled_filter":"AAEC","state":null,"requirements":[],"trainable":true})");
    SerializedFilter bare = scaler();
    bare.trainable = false;
    // 0x95 opens an array of five. The pickled bytes travel as a four-character Base64 string, not
    // as a binary block; 0xc0 is the absent state, 0x90 the empty requirements and 0xc2 false.
    EXPECT_EQ(test::msgpack_of(bare),
              bytes({0x95, 0xa6, "scaler", 0xa4, "AAEC", 0xc0, 0x90, 0xc2}));
    SerializedFilter with_state = scaler();
    // An empty value is not the same as no state: it is written as an object with its type, where
    // an absent state gives null.
    with_state.state = Value::empty();
    with_state.requirements = {"numpy"};
    EXPECT_EQ(test::json_of(with_state),
              R"({"node_id":"scaler","pickled_filter":"AAEC","state":{"type":"Empty"},"requirements":["numpy"],"trainable":true})");
    EXPECT_EQ(test::msgpack_of(with_state),
              bytes({0x95, 0xa6, "scaler", 0xa4, "AAEC", 0x91, 0xa5, "Empty", 0x91, 0xa5, "numpy", 0xc3}));
}

TEST(SerializedFilterForms, PickledBytesOfEveryTailLengthRoundTrip) {
    // Lengths 0 to 4 go through each padding case: none for 0 and 3, two signs for 1 and 4, one
    // for 2. A single ab byte, for example, is written as "qw==".
    for (std::size_t n = 0; n <= 4; ++n) {
        SerializedFilter f = scaler();
        f.pickled_filter.assign(n, 0xab);
        auto back_json = test::read_json_tree<SerializedFilter>(test::json_of(f));
        ASSERT_TRUE(back_json) << back_json.error().message();
        EXPECT_EQ(*back_json, f);
        Bytes mp = test::msgpack_of(f);
        EXPECT_EQ(test::read_msgpack_tree<SerializedFilter>(mp).value(), f);
        EXPECT_EQ(test::read_msgpack_tree<SerializedFilter>(test::msgpack_of(f, wire::MsgPackLayout::Keyed)).value(), f);
    }
}

TEST(SerializedFilterForms, ReadsShortArraysAndAbsentKeysWithDefaults) {
    // The fields not set here keep their defaults: no state, no requirements and trainable false.
    // The last input spells these out and must give the same value.
    SerializedFilter want;
    want.node_id = "scaler";
    want.pickled_filter = {0, 1, 2};
    // An array may stop after the third element, while an object may also drop state. Unknown keys
    // are skipped whatever they contain.
    for (const char* text : {R"(["scaler","AAEC",null])", R"({"node_id":"scaler","pickled_filter":"AAEC"})",
                             R"({"pickled_filter":"AAEC","state":null,"node_id":"scaler","extra":[1,{"x":2}]})",
                             R"(["scaler","AAEC",null,[],false])"}) {
        auto got = test::read_json_tree<SerializedFilter>(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(*got, want) << text;
    }
    // A bin holding the Base64 text reads like the str; keys may be positions.
    Bytes keyed = bytes({0x82, 0x00, 0xa1, "n", 0x01, 0xc4, 0x04, "AAEC"});
    // The map has two pairs whose keys are field positions: 0 is node_id and 1 is pickled_filter.
    // The header c4 04 marks a binary block of four bytes, which are still decoded as Base64 text.
    auto got = test::read_msgpack_tree<SerializedFilter>(keyed);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->node_id, "n");
    EXPECT_EQ(got->pickled_filter, (Bytes{0, 1, 2}));
}

TEST(SerializedFilterForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Two array elements are too few, since the state position must be filled, if only with null.
    // Null is refused for requirements and trainable, although both may be absent. "QQ" lacks its
    // padding. In "QR==" the R, character code 82 at offset 1, carries bits beyond the single
    // decoded byte. The \n in the raw string is a JSON escape, so the decoder meets a real
    // newline, code 10, after four good characters.
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected struct SerializedFilter"},
        {R"(["scaler","AAEC"])", "invalid length 2, expected struct SerializedFilter with 5 elements"},
        {"[]", "invalid length 0, expected struct SerializedFilter with 5 elements"},
        {R"(["s","",null,[],true,1])", "invalid length 6, expected 5 elements in sequence"},
        {"{}", "missing field `node_id`"},
        {R"({"state":null})", "missing field `node_id`"},
        {R"({"node_id":"a"})", "missing field `pickled_filter`"},
        {R"({"node_id":"a","node_id":"b","pickled_filter":""})", "duplicate field `node_id`"},
        {R"({"node_id":5,"pickled_filter":""})", "invalid type: integer `5`, expected a string"},
        {R"({"node_id":"a","pickled_filter":[0,1]})", "invalid type: sequence, expected a string"},
        {R"({"node_id":"a","pickled_filter":"","requirements":null})", "invalid type: null, expected a sequence"},
        {R"({"node_id":"a","pickled_filter":"","requirements":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"node_id":"a","pickled_filter":"","trainable":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"node_id":"a","pickled_filter":"","trainable":null})", "invalid type: null, expected a boolean"},
        // The Base64 decoder's own message, without any frame.
        {R"({"node_id":"a","pickled_filter":"QQ"})", "Invalid padding"},
        {R"({"node_id":"a","pickled_filter":"QR=="})", "Invalid last symbol 82, offset 1."},
        {R"({"node_id":"a","pickled_filter":"QUJD\n"})", "Invalid symbol 10, offset 4."},
        {R"({"node_id":"a","pickled_filter":"AAEC","state":{"type":"Nope"}})",
         "unknown variant `Nope`, expected one of `Tensor`, `Json`, `Bytes`, `Empty`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(test::read_json_tree<SerializedFilter>(c.text)), c.error) << c.text;
    }
}

TEST(ExecutionModeForms, WritesForwardAsANameAndFitAsAnObject) {
    // Forward has no fields and is written as a bare string; Fit becomes an object with one key,
    // and its unset fields are written as null instead of being dropped.
    EXPECT_EQ(test::json_of(ExecutionMode::forward()), R"("Forward")");
    EXPECT_EQ(test::json_of(ExecutionMode::fit(std::nullopt, 256)), R"({"Fit":{"y":null,"batch_size":256}})");
    EXPECT_EQ(test::json_of(ExecutionMode::fit()), R"({"Fit":{"y":null,"batch_size":null}})");
    EXPECT_EQ(test::json_of(ExecutionMode::fit(Value::empty(), 1)), R"({"Fit":{"y":{"type":"Empty"},"batch_size":1}})");
    EXPECT_EQ(test::msgpack_of(ExecutionMode::forward()), bytes({0xa7, "Forward"}));
    // 0x81 is a map with one pair, and its value is an array of two. The batch size 256 does not
    // fit in one byte, so it takes the 16-bit form cd 01 00.
    EXPECT_EQ(test::msgpack_of(ExecutionMode::fit(std::nullopt, 256)),
              bytes({0x81, 0xa3, "Fit", 0x92, 0xc0, 0xcd, 0x01, 0x00}));
    EXPECT_EQ(ExecutionMode::forward().debug(), "Forward");
    EXPECT_EQ(ExecutionMode::fit(std::nullopt, 256).debug(), "Fit { y: None, batch_size: Some(256) }");
}

TEST(ExecutionModeForms, ReadsEveryAcceptedSpelling) {
    struct Case {
        const char* text;
        ExecutionMode want;
    };
    // Forward takes null or an empty object as its content. Fit takes an object with either field
    // missing, or an array of one or two elements, so [null] leaves the batch size unset.
    const std::vector<Case> cases = {
        {R"("Forward")", ExecutionMode::forward()},
        {R"({"Forward":null})", ExecutionMode::forward()},
        {R"({"Forward":{}})", ExecutionMode::forward()},
        {R"({"Fit":{}})", ExecutionMode::fit()},
        {R"({"Fit":[null]})", ExecutionMode::fit()},
        {R"({"Fit":[null,3]})", ExecutionMode::fit(std::nullopt, 3)},
        {R"({"Fit":{"batch_size":3,"other":1}})", ExecutionMode::fit(std::nullopt, 3)},
        {R"({"Fit":{"y":{"type":"Empty"}}})", ExecutionMode::fit(Value::empty())},
    };
    for (const auto& c : cases) {
        auto got = test::read_json_tree<ExecutionMode>(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // MessagePack: the variant key may be its index or its name as a bin.
    EXPECT_EQ(test::read_msgpack_tree<ExecutionMode>(bytes({0x81, 0x00, 0x92, 0xc0, 0x05})).value(),
              ExecutionMode::fit(std::nullopt, 5));
    // Index 1 is Forward and index 0, used just above, is Fit. The nil is Forward's empty content.
    EXPECT_EQ(test::read_msgpack_tree<ExecutionMode>(bytes({0x81, 0x01, 0xc0})).value(), ExecutionMode::forward());
    // The name comes as a three-byte binary block, and the empty map leaves both fields of Fit
    // unset.
    EXPECT_EQ(test::read_msgpack_tree<ExecutionMode>(bytes({0x81, 0xc4, 0x03, "Fit", 0x80})).value(), ExecutionMode::fit());
}

TEST(ExecutionModeForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A bare "Fit" is refused because its content is missing, although {"Fit":{}} is accepted. An
    // empty array fails while one element is enough. For Forward it is the other way round from
    // what the shapes suggest: {} passes and [] does not. A batch size of -1 has the right type
    // but a bad value, whereas 1.0 has the wrong type even though it is whole.
    const std::vector<Case> cases = {
        {"null", "invalid type: null, expected string or map"},
        {"5", "invalid type: integer `5`, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"Fit":{},"Forward":null})", "invalid value: map, expected map with a single key"},
        {R"("fit")", "unknown variant `fit`, expected `Fit` or `Forward`"},
        {R"({"fit":{}})", "unknown variant `fit`, expected `Fit` or `Forward`"},
        {R"("Fit")", "invalid type: unit variant, expected struct variant"},
        {R"({"Fit":5})", "invalid type: integer `5`, expected struct variant"},
        {R"({"Fit":[]})", "invalid length 0, expected struct variant ExecutionMode::Fit with 2 elements"},
        {R"({"Fit":[null,1,2]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"Fit":{"y":null,"y":null}})", "duplicate field `y`"},
        {R"({"Fit":{"batch_size":-1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"Fit":{"batch_size":1.0}})", "invalid type: floating point `1.0`, expected usize"},
        {R"({"Forward":5})", "invalid type: integer `5`, expected unit"},
        {R"({"Forward":[]})", "invalid type: sequence, expected unit"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<ExecutionMode>(c.text)), c.error) << c.text;
    // JSON keys are strings, so an index as key can be tested only in MessagePack. With two
    // variants, 2 is the first index out of range.
    EXPECT_EQ(error_of(test::read_msgpack_tree<ExecutionMode>(bytes({0x81, 0x02, 0xc0}))),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // An index counts only as the key of a map; standing alone, the integer is refused by its
    // type.
    EXPECT_EQ(error_of(test::read_msgpack_tree<ExecutionMode>(bytes({0x01}))),
              "invalid type: integer `1`, expected string or map");
}

TEST(SerializedPlanForms, WritesEveryKeyInDeclarationOrder) {
    // Setting the id alone shows what the other five fields default to, and that each of them is
    // still written.
    SerializedPlan p;
    p.plan_id = "p1";
    EXPECT_EQ(test::json_of(p), R"({"plan_id":"p1","plan":"Empty","input":null,"filters":[],"mode":"Forward","metadata":{}})");
    EXPECT_EQ(test::msgpack_of(p), bytes({0x96, 0xa2, "p1", 0xa5, "Empty", 0xc0, 0x90, 0xa7, "Forward", 0x80}));

    SerializedPlan full = small_plan();
    // The plan's own text comes from plan_to_json, so this test checks that it is embedded
    // unchanged and in the right place, not how a plan is spelled.
    const std::string plan_text = plan_to_json(full.plan);
    EXPECT_EQ(test::json_of(full),
              R"({"plan_id":"p1","plan":)" + plan_text +
                  R"(,"input":{"source":"Inline","value":{"type":"Tensor","data":{"values":[1.0,2.5],"shape":[2]}}},)"
                  R"("filters":[{"node_id":"a","pickled_filter":"AAEC","state":{"type":"Bytes","data":[7,8]},)"
                  R"("requirements":["numpy","scipy"],"trainable":true},)"
                  R"({"node_id":"scaler","pickled_filter":"AAEC","state":null,"requirements":[],"trainable":true}],)"
                  R"("mode":{"Fit":{"y":{"type":"Json","data":[1,0]},"batch_size":256}},"metadata":{}})");
}

TEST(SerializedPlanForms, RoundTripsThroughBothEncodingsAndBothLayouts) {
    const SerializedPlan p = small_plan();
    auto from_json = test::read_json_tree<SerializedPlan>(test::json_of(p));
    ASSERT_TRUE(from_json) << from_json.error().message();
    EXPECT_EQ(*from_json, p);
    // Both layouts go through the same read call, which has to tell them apart from the bytes
    // alone.
    for (auto layout : {wire::MsgPackLayout::Compact, wire::MsgPackLayout::Keyed}) {
        auto got = test::read_msgpack_tree<SerializedPlan>(test::msgpack_of(p, layout));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, p);
    }
}

TEST(SerializedPlanForms, AbsentOptionalAndDefaultedFieldsTakeTheirDefaults) {
    // Input, filters and mode may be left out of an object; plan_id, plan and metadata may not.
    // The three texts omit them, shuffle the keys around an unknown one, and spell the defaults
    // out as an array.
    for (const char* text : {R"({"plan_id":"p","plan":"Empty","metadata":{}})",
                             R"({"metadata":{},"input":null,"plan":"Empty","plan_id":"p","unknown":{"deep":[1]}})",
                             R"(["p","Empty",null,[],"Forward",{}])"}) {
        auto got = test::read_json_tree<SerializedPlan>(text);
        ASSERT_TRUE(got) << text << ": " << got.error().message();
        EXPECT_EQ(got->plan_id, "p");
        EXPECT_FALSE(got->input.has_value());
        EXPECT_TRUE(got->filters.empty());
        EXPECT_EQ(got->mode, ExecutionMode::forward());
        // Compares with an empty object because null metadata is a different value, kept as null
        // in the case below.
        EXPECT_EQ(got->metadata, wire::Json(wire::JsonObject{}));
    }
    auto null_metadata = test::read_json_tree<SerializedPlan>(R"({"plan_id":"p","plan":"Empty","metadata":null})");
    ASSERT_TRUE(null_metadata);
    EXPECT_TRUE(null_metadata->metadata.is_null());
    // A fit without labels reads back as a fit without labels.
    auto fit = test::read_json_tree<SerializedPlan>(
        R"({"plan_id":"p","plan":"Empty","metadata":{},"mode":{"Fit":{"y":null,"batch_size":null}}})");
    ASSERT_TRUE(fit);
    // Null fields and absent fields give the same mode, equal to a fit built without arguments.
    EXPECT_EQ(fit->mode, ExecutionMode::fit());
}

TEST(SerializedPlanForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The length in an array error is the position of the first required element not found, which
    // need not be the number given. ["p","Empty",null] has three elements, but filters and mode
    // fall back to their defaults, so the error comes at metadata and says 5. ["p","Empty"] fails
    // earlier, at input, and says 2. Errors from nested filters, modes and inputs come through
    // unchanged, with nothing added to say which field they belong to.
    const std::vector<Case> cases = {
        {R"("x")", R"(invalid type: string "x", expected struct SerializedPlan)"},
        {R"({"plan":"Empty","metadata":{}})", "missing field `plan_id`"},
        {R"({"plan_id":"p","metadata":{}})", "missing field `plan`"},
        {R"({"plan_id":"p","plan":"Empty"})", "missing field `metadata`"},
        {R"({"metadata":{}})", "missing field `plan_id`"},
        {R"({"plan_id":"p","plan_id":"q","plan":"Empty","metadata":{}})", "duplicate field `plan_id`"},
        {R"(["p"])", "invalid length 1, expected struct SerializedPlan with 6 elements"},
        {R"(["p","Empty"])", "invalid length 2, expected struct SerializedPlan with 6 elements"},
        {R"(["p","Empty",null])", "invalid length 5, expected struct SerializedPlan with 6 elements"},
        {R"(["p","Empty",null,[],"Forward"])", "invalid length 5, expected struct SerializedPlan with 6 elements"},
        {R"(["p","Empty",null,[],"Forward",{},1])", "invalid length 7, expected 6 elements in sequence"},
        {R"({"plan_id":"p","plan":"Empty","metadata":{},"mode":null})", "invalid type: null, expected string or map"},
        {R"({"plan_id":"p","plan":"Empty","metadata":{},"mode":"fit"})",
         "unknown variant `fit`, expected `Fit` or `Forward`"},
        {R"({"plan_id":"p","plan":"Empty","metadata":{},"filters":null})", "invalid type: null, expected a sequence"},
        {R"({"plan_id":"p","plan":"Empty","metadata":{},"input":5})",
         "invalid type: integer `5`, expected internally tagged enum InputSource"},
        {R"({"plan_id":"p","plan":"Empty","metadata":{},"filters":[{"node_id":"a","pickled_filter":"QQ"}]})",
         "Invalid padding"},
        {R"({"plan_id":"p","plan":5,"metadata":{}})", "invalid type: integer `5`, expected string or map"},
    };
    // A mismatch does not stop the loop, so one run reports all failing rows, each with its input.
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<SerializedPlan>(c.text)), c.error) << c.text;
}

}  // namespace
}  // namespace vorn
