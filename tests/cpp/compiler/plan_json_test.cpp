/*
 * Pins the JSON form of execution plans in both directions. Written text is compared character by
 * character, and reading is checked through tables of accepted spellings and of refused texts with
 * their exact errors. read_shape and read_error fold either outcome of plan_from_json into one
 * string, so a table row needs only an input and an expected text. Round trips compare whole plans
 * for equality, which covers nesting and extreme values that the tables leave out.
 */
#include <gtest/gtest.h>

#include "compiler/plan_shape.hpp"
#include "vorn/compiler/plan_wire.hpp"

namespace vorn {
namespace {

using testing::shape;
using P = ExecutionPlan;

P ex(const char* id) { return P::execute(id); }

// An input that is read against expectation returns its shape, so the failed comparison shows what
// was accepted.
std::string read_error(std::string_view text) {
    auto r = plan_from_json(text);
    if (r) return "read as " + shape(*r);
    return r.error().message();
}

// The counterpart for texts that should be readable: a refusal shows up as its error text in the
// failed comparison.
std::string read_shape(std::string_view text) {
    auto r = plan_from_json(text);
    if (!r) return "error: " + r.error().message();
    return shape(*r);
}

// Every variant, nested, with texts that need escaping.
P every_variant() {
    Hash32 bytes{};
    // The cast keeps the low eight bits, so i = 7 gives 259 and is stored as 3. As 37 is odd, all
    // 32 bytes differ, and a swapped or lost byte breaks the equality.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    // Holds the values most easily lost on the way: a loop limit of 0, the largest 64-bit limit
    // and no limit at all, two arms with the same name, and an empty Sequence and Composite, which
    // must not turn into Empty.
    return P::sequence({
        P::parallel({ex("a"), P::cached("c", CacheKey(bytes)), P::empty()}),
        P::loop("l", P::loop("inner", P::composite({"x", "y"}), 0), 18446744073709551615ull),
        P::branch("b", {{"yes", P::remote("r", RemoteTarget::worker_id("w\"1"), ex("r"))},
                        {"yes", P::sequence({})},
                        {"else", P::composite({})}}),
        P::remote("g", RemoteTarget::tag("gpu"), P::loop("q", P::empty(), std::nullopt)),
        ex("q\"\\\t\u00e9"),
    });
}

// Each plan is an object whose single key names the variant, except Empty, which is a bare string.
// There is no whitespace, fields keep a fixed order, and a loop without a limit still writes
// max_iterations as null.
TEST(PlanJsonTest, WritesCompactExternallyTaggedText) {
    P p = P::sequence({ex("a"), P::loop("b", P::empty(), std::nullopt)});
    EXPECT_EQ(plan_to_json(p),
              R"({"Sequence":[{"Execute":{"node_id":"a"}},{"Loop":{"node_id":"b","body":"Empty","max_iterations":null}}]})");
    EXPECT_EQ(plan_to_json(P::empty()), R"("Empty")");
    EXPECT_EQ(plan_to_json(P::sequence({})), R"({"Sequence":[]})");
    EXPECT_EQ(plan_to_json(P::composite({"a", "b"})), R"({"Composite":{"node_ids":["a","b"]}})");
    // Arms are written as pairs in an array and not as an object, so their order and repeated
    // names survive.
    EXPECT_EQ(plan_to_json(P::branch("b", {{"yes", ex("y")}})),
              R"({"Branch":{"node_id":"b","arms":[["yes",{"Execute":{"node_id":"y"}}]]}})");
    EXPECT_EQ(plan_to_json(P::remote("x", RemoteTarget::tag("gpu"), ex("x"))),
              R"({"Remote":{"node_id":"x","target":{"Tag":"gpu"},"plan":{"Execute":{"node_id":"x"}}}})");
    EXPECT_EQ(plan_to_json(P::loop("b", P::empty(), 300)),
              R"({"Loop":{"node_id":"b","body":"Empty","max_iterations":300}})");
}

TEST(PlanJsonTest, WritesCachedKeyAsThirtyTwoIntegers) {
    Hash32 bytes{};
    bytes[0] = 255;
    bytes[31] = 7;
    std::string expected = R"({"Cached":{"node_id":"a","key":[255)";
    // Adds the 30 zeros for indexes 1 to 30; with the 255 in front and the 7 behind, that makes 32
    // numbers.
    for (int i = 1; i < 31; ++i) expected += ",0";
    expected += ",7]}}";
    EXPECT_EQ(plan_to_json(P::cached("a", CacheKey(bytes))), expected);
}

TEST(PlanJsonTest, EscapesNodeIdsAndReadsThemBack) {
    P p = ex("q\"\\\t\u00e9");
    // The quote, the backslash and the tab are escaped, while the accented letter is written as it
    // is.
    EXPECT_EQ(plan_to_json(p), "{\"Execute\":{\"node_id\":\"q\\\"\\\\\\t\u00e9\"}}");
    auto back = plan_from_json(plan_to_json(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
}

// Equality demands that near neighbours stay apart, such as a limit of 0 and no limit, or an empty
// Sequence and Empty.
TEST(PlanJsonTest, EveryVariantReadsBackEqual) {
    P p = every_variant();
    auto back = plan_from_json(plan_to_json(p));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
}

// Reading is looser than writing. Fields may come in any order, unknown ones are skipped even when
// repeated, and a missing max_iterations means no limit. A variant's fields may also be given by
// position in an array, but there the limit has to be present, if only as null. A repeated arm
// name is kept as a second arm.
TEST(PlanJsonTest, ReadsTheAcceptedSpellings) {
    struct Case {
        const char* text;
        const char* expected;
    };
    std::vector<Case> cases = {
        {R"("Empty")", "Empty"},
        {R"({"Empty":null})", "Empty"},
        {R"({"Empty":{}})", "Empty"},
        {R"({"Sequence":[]})", "Sequence[]"},
        {R"({"Loop":{"body":"Empty","node_id":"l"}})", "Loop(l, Empty)"},
        {R"({"Loop":["l","Empty",null]})", "Loop(l, Empty)"},
        {R"({"Loop":["l","Empty",18446744073709551615]})", "Loop(l, Empty, max 18446744073709551615)"},
        {R"({"Execute":{"extra":[1,2],"node_id":"a"}})", "Execute a"},
        {R"({"Execute":{"x":1,"x":2,"node_id":"a"}})", "Execute a"},
        {R"({"Execute":["a"]})", "Execute a"},
        {R"({"Branch":{"node_id":"b","arms":[["k","Empty"],["k",{"Execute":["y"]}]]}})",
         "Branch(b, k: Empty, k: Execute y)"},
        {R"({"Remote":["r",{"WorkerId":"w1"},"Empty"]})", "Remote(r, WorkerId(\"w1\"), Empty)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_shape(c.text), c.expected) << c.text;
}

// The texts are matched in full, so a change of wording in the reader fails here even if the same
// inputs are still refused.
TEST(PlanJsonTest, RefusesMalformedPlansWithExactTexts) {
    // The list appears in every unknown-variant error for a plan, at the top or nested as in the
    // bogus loop body. The remote target has its own, shorter list.
    const std::string all_names =
        "one of `Sequence`, `Parallel`, `Execute`, `Cached`, `Loop`, `Branch`, `Remote`, `Composite`, `Empty`";
    // Both members are std::string because some expected errors are joined with all_names at run
    // time.
    struct Case {
        std::string text;
        std::string error;
    };
    // A variant object must have exactly one key, so an empty one, two different keys and the same
    // key twice give the same error. Names are case-sensitive. Of several missing fields the first
    // in declared order is reported. A short array names the variant and the size it needs, while
    // a long one reports its real length. Elements are read before a surplus is noticed: in
    // ["a",[],7] the empty key is the error, not the third element. A number of the right kind but
    // out of range, such as -1 or 256, is an invalid value; 2.5 or "3" is an invalid type.
    std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected string or map"},
        {"null", "invalid type: null, expected string or map"},
        {"[]", "invalid type: sequence, expected string or map"},
        {"{}", "invalid value: map, expected map with a single key"},
        {R"({"Empty":null,"Empty":null})", "invalid value: map, expected map with a single key"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"2.5", "invalid type: floating point `2.5`, expected string or map"},
        {R"({"Execute":{"node_id":"a"},"Empty":null})", "invalid value: map, expected map with a single key"},
        {R"("execute")", "unknown variant `execute`, expected " + all_names},
        {R"({"execute":["a"]})", "unknown variant `execute`, expected " + all_names},
        {R"("Sequence")", "invalid type: unit variant, expected newtype variant"},
        {R"("Parallel")", "invalid type: unit variant, expected newtype variant"},
        {R"("Execute")", "invalid type: unit variant, expected struct variant"},
        {R"("Loop")", "invalid type: unit variant, expected struct variant"},
        {R"({"Empty":[]})", "invalid type: sequence, expected unit"},
        {R"({"Empty":5})", "invalid type: integer `5`, expected unit"},
        {R"({"Sequence":{}})", "invalid type: map, expected a sequence"},
        {R"({"Parallel":"Empty"})", "invalid type: string \"Empty\", expected a sequence"},
        {R"({"Execute":5})", "invalid type: integer `5`, expected struct variant"},
        {R"({"Execute":{}})", "missing field `node_id`"},
        {R"({"Cached":{}})", "missing field `node_id`"},
        {R"({"Cached":{"node_id":"a"}})", "missing field `key`"},
        {R"({"Loop":{"node_id":"l"}})", "missing field `body`"},
        {R"({"Branch":{"node_id":"b"}})", "missing field `arms`"},
        {R"({"Remote":{"node_id":"r","plan":"Empty"}})", "missing field `target`"},
        {R"({"Remote":{"node_id":"r","target":{"Tag":"t"}}})", "missing field `plan`"},
        {R"({"Composite":{}})", "missing field `node_ids`"},
        {R"({"Execute":{"node_id":"a","node_id":"a"}})", "duplicate field `node_id`"},
        {R"({"Loop":{"max_iterations":null,"node_id":"l","max_iterations":1}})", "duplicate field `max_iterations`"},
        {R"({"Execute":[]})", "invalid length 0, expected struct variant ExecutionPlan::Execute with 1 element"},
        {R"({"Cached":["a"]})", "invalid length 1, expected struct variant ExecutionPlan::Cached with 2 elements"},
        {R"({"Loop":["l","Empty"]})", "invalid length 2, expected struct variant ExecutionPlan::Loop with 3 elements"},
        {R"({"Branch":["b"]})", "invalid length 1, expected struct variant ExecutionPlan::Branch with 2 elements"},
        {R"({"Remote":["r",{"Tag":"t"}]})",
         "invalid length 2, expected struct variant ExecutionPlan::Remote with 3 elements"},
        {R"({"Composite":[]})", "invalid length 0, expected struct variant ExecutionPlan::Composite with 1 element"},
        {R"({"Execute":["a","b"]})", "invalid length 2, expected 1 element in sequence"},
        {R"({"Composite":[["a"],5]})", "invalid length 2, expected 1 element in sequence"},
        {R"({"Cached":["a",[],7]})", "invalid length 0, expected an array of length 32"},
        {R"({"Branch":["b",[],7]})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"Loop":["l","Empty",null,{}]})", "invalid length 4, expected 3 elements in sequence"},
        {R"({"Remote":["r",{"Tag":"t"},"Empty",0]})", "invalid length 4, expected 3 elements in sequence"},
        {R"({"Execute":{"node_id":5}})", "invalid type: integer `5`, expected a string"},
        {R"({"Composite":{"node_ids":["a",null]}})", "invalid type: null, expected a string"},
        {R"({"Composite":{"node_ids":"a"}})", "invalid type: string \"a\", expected a sequence"},
        {R"({"Branch":{"node_id":"b","arms":{}}})", "invalid type: map, expected a sequence"},
        {R"({"Branch":{"node_id":"b","arms":[5]}})", "invalid type: integer `5`, expected a tuple of size 2"},
        {R"({"Branch":{"node_id":"b","arms":[[]]}})", "invalid length 0, expected a tuple of size 2"},
        {R"({"Branch":{"node_id":"b","arms":[["yes"]]}})", "invalid length 1, expected a tuple of size 2"},
        {R"({"Branch":{"node_id":"b","arms":[[1,"Empty"]]}})", "invalid type: integer `1`, expected a string"},
        {R"({"Branch":{"node_id":"b","arms":[["y","Empty",1]]}})", "invalid length 3, expected 2 elements in sequence"},
        {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":-1}})", "invalid value: integer `-1`, expected usize"},
        {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":2.5}})",
         "invalid type: floating point `2.5`, expected usize"},
        {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":"3"}})",
         "invalid type: string \"3\", expected usize"},
        {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":true}})",
         "invalid type: boolean `true`, expected usize"},
        {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":[]}})", "invalid type: sequence, expected usize"},
        {R"({"Loop":{"node_id":"l","body":"Empty","max_iterations":{}}})", "invalid type: map, expected usize"},
        {R"({"Execute":"a"})", "invalid type: string \"a\", expected struct variant"},
        {R"({"Execute":null})", "invalid type: null, expected struct variant"},
        {R"({"Sequence":null})", "invalid type: null, expected a sequence"},
        {R"({"Sequence":["Empty",5]})", "invalid type: integer `5`, expected string or map"},
        {R"({"Cached":{"node_id":"a","key":[1,2]}})", "invalid length 2, expected an array of length 32"},
        {R"({"Remote":{"node_id":"r","target":{"WorkerId":"a","Tag":"b"},"plan":"Empty"}})",
         "invalid value: map, expected map with a single key"},
        {R"({"Remote":{"node_id":"r","target":5,"plan":"Empty"}})",
         "invalid type: integer `5`, expected string or map"},
        {R"({"Loop":{"node_id":"l","body":"bogus"}})", "unknown variant `bogus`, expected " + all_names},
        {R"({"Cached":{"node_id":"a","key":"00"}})", "invalid type: string \"00\", expected an array of length 32"},
        {R"({"Cached":{"node_id":"a","key":[256]}})", "invalid value: integer `256`, expected u8"},
        {R"({"Remote":{"node_id":"r","target":"Tag","plan":"Empty"}})",
         "invalid type: unit variant, expected newtype variant"},
        {R"({"Remote":{"node_id":"r","target":{"tag":"gpu"},"plan":"Empty"}})",
         "unknown variant `tag`, expected `WorkerId` or `Tag`"},
        {R"({"Remote":{"node_id":"r","target":{"Tag":5},"plan":"Empty"}})",
         "invalid type: integer `5`, expected a string"},
    };
    // The input is added to the failure output because many rows share an expected error and could
    // not be told apart by it.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// Five elements here and 35 from the loop make 40, so the key is too long as well as badly typed.
// The error names the string at index 4, which shows that elements are converted as they are read
// and a wrong type ends the reading before the length matters.
TEST(PlanJsonTest, KeyElementsAreCheckedBeforeTheLength) {
    std::string key = "[1,2,3,4,\"x\"";
    for (int i = 5; i < 40; ++i) key += ",1";
    key += "]";
    EXPECT_EQ(read_error(R"({"Cached":{"node_id":"a","key":)" + key + "}}"),
              "invalid type: string \"x\", expected u8");
}

TEST(PlanJsonTest, DeeplyNestedTextIsRefusedByTheParser) {
    // Each Sequence level is two levels of nesting: 63 levels fit in 127, 64 do not.
    auto nested = [](int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += R"({"Sequence":[)";
        s += R"("Empty")";
        // Closes each list before its object, the reverse of the opening order. The text is thus
        // well formed at any depth, and nesting alone can be the reason for a refusal.
        for (int i = 0; i < levels; ++i) s += "]}";
        return s;
    };
    // 63 levels open 126 brackets, and the innermost "Empty" is a string that adds none, so this
    // is the deepest text the helper can build that is still read.
    EXPECT_TRUE(plan_from_json(nested(63)));
    // One more level makes 128 brackets and passes the limit. The pair of checks fixes the
    // boundary from both sides, so a stricter or a looser limit would fail one of them.
    auto deep = plan_from_json(nested(64));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded");
}

}  // namespace
}  // namespace vorn
