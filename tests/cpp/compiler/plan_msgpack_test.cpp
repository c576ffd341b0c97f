/*
 * Checks how an ExecutionPlan is written to MessagePack and read back, in a compact layout that
 * stores a variant's fields as an array and a keyed one that stores them as a map. Expected bytes
 * are spelled out with hx, and decoded plans are compared as text through read_shape, which turns
 * a failure into text too, so accepted and refused input use the same kind of table. Further tests
 * probe the nesting limit, then trade bytes with a Python interpreter started by run_python; those
 * skip when no interpreter can be run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "compiler/plan_shape.hpp"
#include "vorn/compiler/plan_wire.hpp"

// POSIX leaves this declaration to the program. It must stay outside the namespaces, or it would
// name a different variable from the C library's. run_python passes it on so that the child
// inherits this process's environment.
extern char** environ;

namespace vorn {
namespace {

using testing::shape;
using wire::MsgPackLayout;
using P = ExecutionPlan;
using Bytes = std::vector<std::uint8_t>;

P ex(const char* id) { return P::execute(id); }

// Bytes from hex pairs and quoted ASCII runs: hx("81 'Execute' 91 A1 61").
Bytes hx(std::string_view spec) {
    // Nothing is added for lengths: the caller writes each prefix by hand, such as A7 before the
    // seven characters of 'Execute'.
    Bytes out;
    for (std::size_t i = 0; i < spec.size();) {
        char c = spec[i];
        if (c == ' ') {
            ++i;
        } else if (c == '\'') {
            // Every quoted run needs its closing quote, since the result of the search is used
            // unchecked.
            std::size_t end = spec.find('\'', i + 1);
            // Characters are copied as they stand, spaces included, so hex pairs inside quotes are
            // not converted.
            for (std::size_t k = i + 1; k < end; ++k) out.push_back(static_cast<std::uint8_t>(spec[k]));
            i = end + 1;
        } else {
            // Takes exactly two characters, so "CD" becomes 205 and neighbouring pairs need no
            // space between them. Single digits must be padded, as in 05.
            out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

// The "error: " prefix keeps the two outcomes apart, because no text made by shape starts that
// way.
std::string read_shape(const Bytes& b) {
    auto r = plan_from_msgpack(b);
    if (!r) return "error: " + r.error().message();
    return shape(*r);
}

// One plan that holds all nine variants, with sizes and values chosen to cross the limits of
// MessagePack's short encodings.
P every_variant() {
    Hash32 bytes{};
    // The products wrap modulo 256, so the key mixes small and large bytes: index 3 gives 111,
    // which fits in one byte, index 4 gives 148, which needs a prefix, and index 7 gives 259 - 256
    // = 3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
    std::vector<P> many;
    // A one-byte array header holds at most 15 elements, so 17 children force the longer header.
    for (int i = 0; i < 17; ++i) many.push_back(ex("n"));
    // The maxima cover 0, which must stay distinct from no maximum, 70000, which is past 16 bits,
    // and the largest 64-bit value. Two arms share the name "yes" to show that repeats survive in
    // order, and the 300-character id is too long for a one-byte length.
    return P::sequence({
        P::parallel({ex("a"), P::cached("c", CacheKey(bytes)), P::empty()}),
        P::loop("l", P::loop("inner", P::composite({"x", "y"}), 0), 18446744073709551615ull),
        P::loop("m", P::empty(), 70000),
        P::branch("b", {{"yes", P::remote("r", RemoteTarget::worker_id("w\"1"), ex("r"))},
                        {"yes", P::sequence({})},
                        {"else", P::composite({})}}),
        P::remote("g", RemoteTarget::tag("gpu"), P::loop("q", P::empty(), std::nullopt)),
        P::parallel(std::move(many)),
        ex(std::string(300, 'z').c_str()),
    });
}

// The bytes are written by hand and not taken from the reader, so a mistake made alike in writing
// and reading still shows up here.
TEST(PlanMsgPackTest, WritesTheCompactAndKeyedBytes) {
    struct Case {
        const char* name;
        P plan;
        MsgPackLayout layout;
        Bytes expected;
    };
    std::vector<Case> cases;
    // Read as: 81 a map of one entry, A7 a string of seven bytes, 91 an array of one field, A1 61
    // the string "a".
    cases.push_back({"execute compact", ex("a"), MsgPackLayout::Compact, hx("81 A7 'Execute' 91 A1 61")});
    // Only the field container changes from the compact row: 91 becomes 81, a map of one entry,
    // and the field name precedes the value.
    cases.push_back({"execute keyed", ex("a"), MsgPackLayout::Keyed, hx("81 A7 'Execute' 81 A7 'node_id' A1 61")});
    // An absent maximum is still written, as nil (C0), so the array keeps its three elements (93).
    cases.push_back({"loop without maximum", P::loop("b", P::empty(), std::nullopt), MsgPackLayout::Compact,
                     hx("81 A4 'Loop' 93 A1 62 A5 'Empty' C0")});
    // 300 is 0x012C, too big for one byte, so it takes the marker CD and two bytes, high byte
    // first.
    cases.push_back({"loop with maximum", P::loop("b", P::empty(), 300), MsgPackLayout::Compact,
                     hx("81 A4 'Loop' 93 A1 62 A5 'Empty' CD 01 2C")});
    cases.push_back({"loop keyed", P::loop("b", P::empty(), std::nullopt), MsgPackLayout::Keyed,
                     hx("81 A4 'Loop' 83 A7 'node_id' A1 62 A4 'body' A5 'Empty' AE 'max_iterations' C0")});
    // A variant without fields is a bare string with no map around it, and so has the same bytes
    // in both layouts.
    cases.push_back({"empty compact", P::empty(), MsgPackLayout::Compact, hx("A5 45 6D 70 74 79")});
    cases.push_back({"empty keyed", P::empty(), MsgPackLayout::Keyed, hx("A5 45 6D 70 74 79")});
    // The children of a Sequence are its content directly, with no field name even in the keyed
    // layout; 90 is an array of no elements.
    cases.push_back({"empty sequence", P::sequence({}), MsgPackLayout::Keyed, hx("81 A8 'Sequence' 90")});
    // Two arrays nest here: 91 holds the variant's single field and 92 is that field, the list of
    // two ids. A Sequence has only one.
    cases.push_back({"composite", P::composite({"a", "b"}), MsgPackLayout::Compact,
                     hx("81 A9 'Composite' 91 92 A1 61 A1 62")});
    // An arm is a two-element array of name and plan (92) even in the keyed layout, where the
    // Branch itself is a map.
    cases.push_back({"branch", P::branch("b", {{"y", P::empty()}}), MsgPackLayout::Keyed,
                     hx("81 A6 'Branch' 82 A7 'node_id' A1 62 A4 'arms' 91 92 A1 79 A5 'Empty'")});
    // The quote inside the tag is the plain byte 22: MessagePack strings carry a length and need
    // no escaping.
    cases.push_back({"remote keyed keeps the target map", P::remote("x", RemoteTarget::tag("g\"pu"), P::empty()),
                     MsgPackLayout::Keyed,
                     hx("81 A6 'Remote' 83 A7 'node_id' A1 78 A6 'target' 81 A3 'Tag' A4 67 22 70 75 A4 'plan' "
                        "A5 'Empty'")});
    // The case name is printed on a mismatch, as all rows share this one line.
    for (const auto& c : cases) EXPECT_EQ(plan_to_msgpack(c.plan, c.layout), c.expected) << c.name;
}

TEST(PlanMsgPackTest, WritesKeysAsIntegerArraysAndLengthsInShortestForm) {
    Hash32 bytes{};
    // 0x7F is the largest value that is its own single byte; 0xFF is above it and is written as CC
    // FF.
    bytes[0] = 0x7f;
    bytes[1] = 0xff;
    // 32 elements are too many for a one-byte array header, so the key starts with DC and the
    // 16-bit count 00 20.
    Bytes expected = hx("81 A6 'Cached' 92 A1 61 DC 00 20 7F CC FF");
    // The other 30 key bytes are zero and take one byte each.
    for (int i = 2; i < 32; ++i) expected.push_back(0);
    EXPECT_EQ(plan_to_msgpack(P::cached("a", CacheKey(bytes))), expected);

    // 16 is the first count past the one-byte array header. The 13 bytes compared are the map, the
    // nine-byte name string and the three-byte array header.
    std::vector<P> sixteen(16, ex("a"));
    Bytes seq = plan_to_msgpack(P::sequence(sixteen));
    EXPECT_EQ(Bytes(seq.begin(), seq.begin() + 13), hx("81 A8 'Sequence' DC 00 10"));

    // 32 is the first length past the one-byte string header, which ends at 31, so D9 and a length
    // byte follow. The 12 bytes compared stop just before the id's text.
    Bytes id32 = plan_to_msgpack(ex(std::string(32, 'k').c_str()));
    EXPECT_EQ(Bytes(id32.begin(), id32.begin() + 12), hx("81 A7 'Execute' 91 D9 20"));
}

// Compares whole plans with ==, which also sees what the shape notation omits, such as the key of
// a Cached step.
TEST(PlanMsgPackTest, EveryVariantReadsBackEqualInBothLayouts) {
    P p = every_variant();
    for (auto layout : {MsgPackLayout::Compact, MsgPackLayout::Keyed}) {
        auto back = plan_from_msgpack(plan_to_msgpack(p, layout));
        // ASSERT leaves the test at once, so the dereference below is not reached without a plan.
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, p);
    }
}

// The reader takes more forms than the writer produces; each row is one such form, or a width the
// writer would not choose.
TEST(PlanMsgPackTest, ReadsTheAcceptedSpellings) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* expected;
    };
    // Variant indexes count from 0 in the order Sequence, Parallel, Execute and so on, so 2 is
    // Execute and 8 is Empty. D0, CD and CF introduce int8, uint16 and uint64, and a maximum is
    // taken in each of them. In the extra entry the value is an array of a boolean and a float,
    // which must be skipped whole for the reader to find node_id after it.
    std::vector<Case> cases = {
        {"empty string", hx("A5 'Empty'"), "Empty"},
        {"empty with nil", hx("81 A5 'Empty' C0"), "Empty"},
        {"empty with empty map", hx("81 A5 'Empty' 80"), "Empty"},
        {"keyed loop without maximum", hx("81 A4 'Loop' 82 A7 'node_id' A1 62 A4 'body' A5 'Empty'"), "Loop(b, Empty)"},
        {"maximum as uint16", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' CD 01 2C"), "Loop(b, Empty, max 300)"},
        {"maximum as int8", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' D0 05"), "Loop(b, Empty, max 5)"},
        {"maximum as uint64", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' CF FF FF FF FF FF FF FF FF"),
         "Loop(b, Empty, max 18446744073709551615)"},
        {"variant by fixint index", hx("81 02 91 A1 61"), "Execute a"},
        {"variant by uint8 index", hx("81 CC 08 C0"), "Empty"},
        {"variant by uint64 index", hx("81 CF 00 00 00 00 00 00 00 02 91 A1 61"), "Execute a"},
        {"variant name as bin", hx("81 C4 07 'Execute' 91 A1 61"), "Execute a"},
        {"extra keyed entry", hx("81 A7 'Execute' 82 A5 'extra' 92 C3 CB 00 00 00 00 00 00 00 00 A7 'node_id' A1 61"),
         "Execute a"},
        {"field by index 0", hx("81 A7 'Execute' 81 00 A1 61"), "Execute a"},
        {"field name as bin", hx("81 A7 'Execute' 81 C4 07 'node_id' A1 61"), "Execute a"},
        {"node id as bin", hx("81 A7 'Execute' 91 C4 01 61"), "Execute a"},
        {"repeated arm names", hx("81 A6 'Branch' 92 A1 62 92 92 A1 6B A5 'Empty' 92 A1 6B A5 'Empty'"),
         "Branch(b, k: Empty, k: Empty)"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_shape(c.bytes), c.expected) << c.name;
}

// The messages are compared in full, so a change of wording in the reader fails here even when the
// input is still refused.
TEST(PlanMsgPackTest, RefusesMalformedPlansWithExactTexts) {
    // The names stand in index order, which ties this list to the numeric variant indexes used in
    // both tables.
    const std::string all_names =
        "one of `Sequence`, `Parallel`, `Execute`, `Cached`, `Loop`, `Branch`, `Remote`, `Composite`, `Empty`";
    // The error is an owning string, not a pointer as in the table of accepted forms, because some
    // rows join their text with all_names.
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // Widths matter for identifiers: an index is taken as a fixint, uint8 or uint64 but refused as
    // uint16 (CD) or uint32 (CE). With nine variants the last index is 8, so 9 is refused by
    // value, not by type. Expected names such as "\xFF" "a" are split into two literals because a
    // hex escape would otherwise take in the following a as another digit.
    std::vector<Case> cases = {
        {"bare bin", hx("C4 07 'Execute'"), "invalid type: byte array, expected string or map"},
        {"nil", hx("C0"), "invalid type: unit value, expected string or map"},
        {"float", hx("CB 3F F0 00 00 00 00 00 00"), "invalid type: floating point `1.0`, expected string or map"},
        {"extension", hx("D4 01 00"), "invalid type: newtype struct, expected string or map"},
        {"empty map", hx("80"), "invalid value: map, expected map with a single key"},
        {"two entries", hx("82 A7 'Execute' 91 A1 61 A5 'Empty' C0"),
         "invalid value: map, expected map with a single key"},
        {"unknown name", hx("A7 'execute'"), "unknown variant `execute`, expected " + all_names},
        // A name that is not UTF-8 keeps its bytes: a log line escapes them
        // ("\xff"), and a Python error shows them replaced.
        {"unknown bin name", hx("81 C4 02 FF 61 C0"), "unknown variant `\xFF" "a`, expected " + all_names},
        {"truncated sequence in a bin name", hx("81 C4 04 E2 82 61 ED C0"),
         "unknown variant `\xE2\x82" "a\xED`, expected " + all_names},
        {"index past the last", hx("81 09 C0"), "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {"index as uint16", hx("81 CD 00 02 91 A1 61"), "invalid type: integer `2`, expected variant identifier"},
        {"index as negative", hx("81 FF C0"), "invalid type: integer `-1`, expected variant identifier"},
        {"sequence as unit", hx("A8 'Sequence'"), "invalid type: unit variant, expected newtype variant"},
        {"execute as unit", hx("A7 'Execute'"), "invalid type: unit variant, expected struct variant"},
        {"empty with array", hx("81 A5 'Empty' 90"), "invalid type: sequence, expected unit"},
        {"sequence content", hx("81 A8 'Sequence' 80"), "invalid type: map, expected a sequence"},
        {"struct content", hx("81 A7 'Execute' A1 61"), "invalid type: string \"a\", expected struct variant"},
        {"field key as float", hx("81 A7 'Execute' 81 CB 00 00 00 00 00 00 00 00 A1 61"),
         "invalid type: floating point `0.0`, expected field identifier"},
        {"field by index 1 is skipped", hx("81 A7 'Execute' 81 01 A1 61"), "missing field `node_id`"},
        {"duplicate by name", hx("81 A7 'Execute' 82 A7 'node_id' A1 61 A7 'node_id' A1 61"),
         "duplicate field `node_id`"},
        {"duplicate by index", hx("81 A7 'Execute' 82 A7 'node_id' A1 61 00 A1 61"), "duplicate field `node_id`"},
        {"duplicate maximum", hx("81 A4 'Loop' 84 A7 'node_id' A1 62 A4 'body' A5 'Empty' AE 'max_iterations' C0 "
                                 "AE 'max_iterations' 01"),
         "duplicate field `max_iterations`"},
        {"short loop", hx("81 A4 'Loop' 92 A1 62 A5 'Empty'"),
         "invalid length 2, expected struct variant ExecutionPlan::Loop with 3 elements"},
        {"long execute", hx("81 A7 'Execute' 92 A1 61 A1 62"), "invalid length 2, expected 1 element in sequence"},
        {"long remote", hx("81 A6 'Remote' 94 A1 72 81 A3 'Tag' A1 74 A5 'Empty' C0"),
         "invalid length 4, expected 3 elements in sequence"},
        {"node id as integer", hx("81 A7 'Execute' 91 05"), "invalid type: integer `5`, expected a string"},
        {"node id bin not UTF-8", hx("81 A7 'Execute' 91 C4 01 FF"), "invalid value: byte array, expected a string"},
        {"node id str not UTF-8", hx("81 A7 'Execute' 91 A1 FF"), "invalid value: byte array, expected a string"},
        {"bare str not UTF-8", hx("A2 FF 61"), "invalid type: byte array, expected string or map"},
        {"str name not UTF-8", hx("81 A2 FF 61 C0"), "unknown variant `\xFF" "a`, expected " + all_names},
        {"arm of one element", hx("81 A6 'Branch' 92 A1 62 91 91 A1 79"),
         "invalid length 1, expected a tuple of size 2"},
        {"arm not an array", hx("81 A6 'Branch' 92 A1 62 91 A1 79"),
         "invalid type: string \"y\", expected a tuple of size 2"},
        {"arm too long", hx("81 A6 'Branch' 92 A1 62 91 93 A1 79 A5 'Empty' C0"),
         "invalid length 3, expected 2 elements in sequence"},
        {"negative maximum", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' D0 FF"),
         "invalid value: integer `-1`, expected usize"},
        {"float maximum", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' CB 40 04 00 00 00 00 00 00"),
         "invalid type: floating point `2.5`, expected usize"},
        {"bin maximum", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' C4 01 01"), "invalid type: byte array, expected usize"},
        {"key as bin", hx("81 A6 'Cached' 92 A1 61 C4 01 00"),
         "invalid type: byte array, expected an array of length 32"},
        {"target by index 2", hx("81 A6 'Remote' 93 A1 72 81 02 A1 74 A5 'Empty'"),
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"index past the last as uint64", hx("81 CF 00 00 00 00 00 00 00 09 C0"),
         "invalid value: integer `9`, expected variant index 0 <= i < 9"},
        {"index as uint32", hx("81 CE 00 00 00 02 91 A1 61"), "invalid type: integer `2`, expected variant identifier"},
        {"index as nil", hx("81 C0 C0"), "invalid type: unit value, expected variant identifier"},
        {"field key as uint16", hx("81 A7 'Execute' 81 CD 00 00 A1 61"),
         "invalid type: integer `0`, expected field identifier"},
        {"field key as negative", hx("81 A7 'Execute' 81 FF A1 61"),
         "invalid type: integer `-1`, expected field identifier"},
        {"string maximum", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' A1 33"), "invalid type: string \"3\", expected usize"},
        {"boolean maximum", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' C3"), "invalid type: boolean `true`, expected usize"},
        {"map maximum", hx("81 A4 'Loop' 93 A1 62 A5 'Empty' 80"), "invalid type: map, expected usize"},
        {"node ids not an array", hx("81 A9 'Composite' 91 A1 61"), "invalid type: string \"a\", expected a sequence"},
        {"node ids entry not a string", hx("81 A9 'Composite' 91 92 A1 61 C2"),
         "invalid type: boolean `false`, expected a string"},
        {"arms not an array", hx("81 A6 'Branch' 92 A1 62 80"), "invalid type: map, expected a sequence"},
        {"arm name bin not UTF-8", hx("81 A6 'Branch' 92 A1 62 91 92 C4 01 FF A5 'Empty'"),
         "invalid value: byte array, expected a string"},
        {"missing key", hx("81 A6 'Cached' 81 A7 'node_id' A1 61"), "missing field `key`"},
        {"missing plan", hx("81 A6 'Remote' 82 A7 'node_id' A1 72 A6 'target' 81 A3 'Tag' A1 74"),
         "missing field `plan`"},
        {"key of 31 bytes", hx("81 A6 'Cached' 92 A1 61 DC 00 1F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                                "00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
         "invalid length 31, expected an array of length 32"},
    };
    // read_shape puts the prefix in front of each message, so the table holds the bare error text.
    for (const auto& c : cases) EXPECT_EQ(read_shape(c.bytes), "error: " + c.error) << c.name;
}

TEST(PlanMsgPackTest, FieldKeysByIndexOfEitherWidthSelectTheField) {
    // CC 00 and CF with eight zero bytes both spell index 0, as uint8 and as uint64; for Execute
    // that is node_id.
    EXPECT_EQ(read_shape(hx("81 A7 'Execute' 81 CC 00 A1 61")), "Execute a");
    EXPECT_EQ(read_shape(hx("81 A7 'Execute' 81 CF 00 00 00 00 00 00 00 00 A1 61")), "Execute a");
    // An index past the last field selects nothing; its value is not looked at.
    EXPECT_EQ(read_shape(hx("81 A4 'Loop' 84 03 D4 01 00 02 CD 01 2C 01 A5 'Empty' 00 A1 6C")),
              "Loop(l, Empty, max 300)");
}

// Each Sequence level opens two (its map and its array); an Empty leaf with
// nil content opens one more, with an empty map as content two.
Bytes nested_sequences(int levels, std::string_view leaf) {
    Bytes out;
    for (int i = 0; i < levels; ++i) {
        // 91 is an array of one element, and the next level becomes that element. Containers state
        // their size up front, so no closing bytes are needed after the leaf.
        Bytes level = hx("81 A8 'Sequence' 91");
        out.insert(out.end(), level.begin(), level.end());
    }
    Bytes tail = hx(leaf);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(PlanMsgPackTest, NestingStopsAtTheDecodersDepthLimit) {
    // 511 levels and a leaf that opens one: 1023 open levels, the most allowed.
    auto deepest = plan_from_msgpack(nested_sequences(511, "81 A5 'Empty' C0"));
    // The count is 511 * 2 + 1 = 1023.
    ASSERT_TRUE(deepest) << deepest.error().message();
    // Neither a Sequence nor an Empty counts as a node, so even this deep plan has none.
    EXPECT_EQ(deepest->node_count(), 0u);
    // The empty map as content opens one level more, 511 * 2 + 2 = 1024, and is refused although
    // the sequences are the same.
    EXPECT_FALSE(plan_from_msgpack(nested_sequences(511, "81 A5 'Empty' 80")));
    // 600 sequences open 1200 levels, past the limit even with a leaf that opens none.
    EXPECT_FALSE(plan_from_msgpack(nested_sequences(600, "A5 'Empty'")));
    // Writing has no such limit.
    P p = P::empty();
    for (int i = 0; i < 600; ++i) p = P::sequence({std::move(p)});
    // These are the same bytes that the reader refuses above, so a plan can be written that cannot
    // be read back.
    EXPECT_EQ(plan_to_msgpack(p), nested_sequences(600, "A5 'Empty'"));
}

// Targets have their own numbering from 0, separate from that of the plan variants: 1 is Tag here,
// and the table of refused input shows that 2 is already out of range.
TEST(PlanMsgPackTest, TargetByIndexSelectsTheVariant) {
    EXPECT_EQ(read_shape(hx("81 A6 'Remote' 93 A1 72 81 01 A3 'gpu' A5 'Empty'")), "Remote(r, Tag(\"gpu\"), Empty)");
}

// The independent peer: Python's msgpack package, in the interpreter the
// build was configured with (the project's venv). Its path comes from the
// build, not from this file's name: a compiler cache may compile the file
// under a relative name that means nothing from the test's directory.
#ifdef VORN_TEST_PYTHON
constexpr const char* kPython = VORN_TEST_PYTHON;
#else
constexpr const char* kPython = "";
#endif

// Tests that need the interpreter ask this first and skip when it is false, so a build without
// Python does not fail.
bool have_python() { return kPython[0] != '\0' && ::access(kPython, X_OK) == 0; }

// Runs `script` with `input` in a file named by its first argument; answers
// what it printed (standard output and error), `ok` telling whether it exited 0.
std::string run_python(const std::string& script, const Bytes& input, bool& ok) {
    // Cleared first, so a pipe or spawn that fails reports failure with no output.
    ok = false;
    auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run at the same time apart. Calls within one
    // process reuse the names, so they must not overlap.
    auto in_path = dir / ("vorn_plan_peer_" + std::to_string(::getpid()) + ".bin");
    auto py_path = dir / ("vorn_plan_peer_" + std::to_string(::getpid()) + ".py");
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before the child starts.
    std::ofstream(in_path, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                   static_cast<std::streamsize>(input.size()));
    std::ofstream(py_path) << script;
    std::string out;
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child. The copies made by the dup2
    // actions below do not carry the flag and stay open as its standard output and error.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        const std::string script_arg = py_path.string();
        const std::string input_arg = in_path.string();
        // The array must end with a null pointer, and it points into the two strings above, which
        // therefore have to outlive the spawn.
        const char* argv[] = {kPython, script_arg.c_str(), input_arg.c_str(), nullptr};
        pid_t pid = -1;
        // posix_spawn returns its error number directly, hence rc and not errno. It takes the path
        // as given and does not search PATH.
        const int rc = ::posix_spawn(&pid, kPython, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc == 0) {
            char buf[4096];
            ssize_t n;
            // Reads until end of file, which comes only once every write end is closed; that is
            // why the parent closed its own before this loop. A read interrupted by a signal is
            // tried again.
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            }
            int status = 0;
            // Waiting comes after the output is drained: a child blocked on a full pipe would not
            // exit, and both sides would wait for each other.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A child ended by a signal has no exit status and counts as a failure.
            ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        ::close(fds[0]);
    }
    std::filesystem::remove(in_path);
    std::filesystem::remove(py_path);
    return out;
}

TEST(PlanMsgPackTest, PythonMsgpackDecodesOurBytesToTheDescribedStructure) {
    if (!have_python()) GTEST_SKIP() << "no configured Python interpreter";
    Hash32 key{};
    // 200 is above 127, so the key holds one byte that needs a prefix next to others that do not.
    key[0] = 200;
    P p = P::sequence({ex("a"), P::cached("c", CacheKey(key)), P::loop("l", P::empty(), 300),
                       P::branch("b", {{"yes", P::remote("r", RemoteTarget::tag("gpu"), ex("r"))}}),
                       P::parallel({P::composite({"x", "y"}), P::empty()})});
    // raw=False makes Python decode strings to str, so the printed text shows 'a' and not b'a'.
    const std::string script = R"(import sys, msgpack
data = open(sys.argv[1], 'rb').read()
print(repr(msgpack.unpackb(data, raw=False, strict_map_key=False)))
)";
    // The lambda runs on the spot and adds 31 zeros, which makes 32 numbers with the leading 200.
    std::string key_list = "[200" + [] {
        std::string s;
        for (int i = 1; i < 32; ++i) s += ", 0";
        return s;
    }() + "]";
    bool ok = false;
    std::string compact = run_python(script, plan_to_msgpack(p), ok);
    // On failure the text holds Python's traceback, since standard error goes into the same pipe.
    ASSERT_TRUE(ok) << compact;
    EXPECT_EQ(compact, "{'Sequence': [{'Execute': ['a']}, {'Cached': ['c', " + key_list +
                           "]}, {'Loop': ['l', 'Empty', 300]}, {'Branch': ['b', [['yes', {'Remote': ['r', {'Tag': "
                           "'gpu'}, {'Execute': ['r']}]}]]]}, {'Parallel': [{'Composite': [['x', 'y']]}, 'Empty']}]}\n");
    // Python dicts keep insertion order, so the printed text also fixes the order in which keyed
    // fields are written; nil comes back as None.
    std::string keyed = run_python(script, plan_to_msgpack(P::loop("l", ex("a"), std::nullopt), MsgPackLayout::Keyed), ok);
    ASSERT_TRUE(ok) << keyed;
    EXPECT_EQ(keyed, "{'Loop': {'node_id': 'l', 'body': {'Execute': {'node_id': 'a'}}, 'max_iterations': None}}\n");
}

TEST(PlanMsgPackTest, ReadsWhatPythonMsgpackWrites) {
    if (!have_python()) GTEST_SKIP() << "no configured Python interpreter";
    // Python packs a keyed plan with use_bin_type=False (names as str) and
    // integers in its own chosen widths; we must read it.
    const std::string script = R"(import sys, msgpack
plan = {'Sequence': [{'Execute': {'node_id': 'a'}}, {'Loop': {'max_iterations': 70000, 'body': 'Empty', 'node_id': 'l'}},
                     {'Composite': [['x', 'y']]}]}
sys.stdout.buffer.write(msgpack.packb(plan).hex().encode())
)";
    bool ok = false;
    // The script builds its own plan and ignores the input file, so no bytes are passed. It prints
    // hex digits, which pass through the text pipe unchanged, and no newline.
    std::string hex = run_python(script, {}, ok);
    ASSERT_TRUE(ok) << hex;
    Bytes bytes;
    // The test i + 1 < size avoids a subtraction that would wrap on empty output, and it stops
    // before an unpaired last digit.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // The maximum was packed first and the id last, yet each lands in its field. 70000 is 0x11170
    // and needs more than 16 bits.
    EXPECT_EQ(read_shape(bytes), "Sequence[Execute a, Loop(l, Empty, max 70000), Composite[x, y]]");
}

}  // namespace
}  // namespace vorn
