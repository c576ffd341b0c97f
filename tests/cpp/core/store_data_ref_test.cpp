// DataRef and StreamFormat wire forms: exact writer output, the readers'
// acceptance rules and error texts, and round trips through every form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn {
namespace {

// Bytes run 0, 8, 16 up to 31 * 8 = 248, so none overflows. Sixteen lie below 128 and sixteen at
// or above it, which the MessagePack size check needs.
CacheKey sequential_key() {
    Hash32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 8);
    return CacheKey(b);
}

// Spells the bytes of sequential_key() as a JSON array of decimal numbers; the two loops must keep
// the same step.
std::string key_json() {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(i * 8);
    return s + "]";
}

// Covers the six variants, with optional regions both set and unset. The round-trip tests walk
// this list, so a new variant is only exercised there once it is added here.
std::vector<DataRef> one_of_each() {
    return {
        DataRef::local("/d/x"),
        DataRef::s3("b", "k"),
        DataRef::s3("b", "exp/k", "eu-west-1"),
        DataRef::cached(sequential_key()),
        DataRef::Stream{"e", StreamFormat::Csv},
        DataRef::Stream{"tcp://h:1", StreamFormat::JsonLines},
        DataRef::inline_value(Value::tensor({1.5, -2.0}, {2})),
        DataRef::inline_value(Value::empty()),
        DataRef::inline_value(Value::bytes(Bytes{0, 255})),
        DataRef::Zarr{"b", "a", std::string("r")},
        DataRef::Zarr{"b", "a/b", std::nullopt},
    };
}

// Writes each byte as two upper-case digits, high half first, with single spaces between bytes, so
// that expected MessagePack output can be read byte by byte.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(d[bytes[i] >> 4]);
        out.push_back(d[bytes[i] & 0xf]);
    }
    return out;
}

// An unset region is written as null and not left out. Variant names keep their capitals while
// stream formats are in snake case, and an inline value brings its own nested "type" tag.
TEST(DataRefWire, JsonTextListsTheTagThenTheFieldsInDeclarationOrder) {
    struct Case {
        DataRef ref;
        std::string json;
    };
    const std::vector<Case> cases = {
        {DataRef::local("/d/x"), R"({"type":"Local","path":"/d/x"})"},
        {DataRef::s3("b", "k"), R"({"type":"S3","bucket":"b","key":"k","region":null})"},
        {DataRef::cached(sequential_key()), R"({"type":"Cached","cache_key":)" + key_json() + "}"},
        {DataRef::Stream{"e", StreamFormat::Csv}, R"({"type":"Stream","endpoint":"e","format":"csv"})"},
        {DataRef::Stream{"e", StreamFormat::JsonLines}, R"({"type":"Stream","endpoint":"e","format":"json_lines"})"},
        {DataRef::inline_value(Value::empty()), R"({"type":"Inline","value":{"type":"Empty"}})"},
        {DataRef::Zarr{"b", "a", std::string("r")}, R"({"type":"Zarr","bucket":"b","array_path":"a","region":"r"})"},
        {DataRef::local("a\"b\\c\n"), R"({"type":"Local","path":"a\"b\\c\n"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_ref_to_json_text(c.ref), c.json);
}

// Keys are sorted, so the tag moves to wherever "type" falls and is often last.
TEST(DataRefWire, JsonDocumentKeepsItsMembersInKeyOrder) {
    struct Case {
        DataRef ref;
        std::string text;
    };
    const std::vector<Case> cases = {
        {DataRef::local("/d/x"), R"({"path":"/d/x","type":"Local"})"},
        {DataRef::s3("b", "k"), R"({"bucket":"b","key":"k","region":null,"type":"S3"})"},
        {DataRef::cached(sequential_key()), R"({"cache_key":)" + key_json() + R"(,"type":"Cached"})"},
        {DataRef::Stream{"e", StreamFormat::Arrow}, R"({"endpoint":"e","format":"arrow","type":"Stream"})"},
        {DataRef::inline_value(Value::empty()), R"({"type":"Inline","value":{"type":"Empty"}})"},
        {DataRef::Zarr{"b", "a", std::nullopt}, R"({"array_path":"a","bucket":"b","region":null,"type":"Zarr"})"},
    };
    for (const auto& c : cases) {
        const wire::Json doc = data_ref_to_json_document(c.ref);
        EXPECT_EQ(wire::to_text(doc), c.text);
        // Reading this text back shows that the reader copes with a tag that follows the fields it
        // governs.
        auto back = data_ref_from_json_text(wire::to_text(doc));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, c.ref);
    }
}

// The document and the text form are produced by separate calls; parsing the text and comparing
// the results keeps them from drifting apart.
TEST(DataRefWire, JsonDocumentHoldsWhatTheTextFormSays) {
    std::vector<DataRef> refs = one_of_each();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN makes direct comparison of references useless, so the check is on rendered text.
    // Negative zero and the very small and very large numbers test that both forms treat
    // floating-point values alike.
    refs.push_back(DataRef::inline_value(Value::tensor({nan, -0.0, 1e-7, 6e300, 0.1}, {5})));
    // The largest unsigned and smallest signed 64-bit integers cannot both fit one signed type,
    // and the unsigned one has no exact double, so a detour through either would show.
    refs.push_back(DataRef::inline_value(Value::json(wire::Json(
        wire::JsonArray{wire::Json(std::numeric_limits<std::uint64_t>::max()),
                        wire::Json(std::numeric_limits<std::int64_t>::min()), wire::Json(2.5), wire::Json("s")}))));
    for (const DataRef& ref : refs) {
        auto read_back = wire::parse_json(data_ref_to_json_text(ref));
        ASSERT_TRUE(read_back) << ref.debug();
        EXPECT_EQ(wire::to_text(data_ref_to_json_document(ref)), wire::to_text(*read_back)) << ref.debug();
    }
    // A text the JSON reader could not take back still gives the reference's
    // members, not an empty document.
    const wire::Json odd = data_ref_to_json_document(DataRef::local("/d/\xFF"));
    // The path holds a byte that is not valid UTF-8, so this document cannot have come from
    // reading the text form back.
    ASSERT_TRUE(odd.is_object());
    EXPECT_EQ(wire::to_text(odd), "{\"path\":\"/d/\xFF\",\"type\":\"Local\"}");
}

TEST(DataRefWire, MessagePackTakesTheShortestFormsAndTheTagFirst) {
    // 92 opens an array of two, A5 a five-byte string "Local", and A4 the four-byte string "/d/x".
    // The compact layout has no field names, so position alone tells the fields apart.
    EXPECT_EQ(hex(data_ref_to_msgpack(DataRef::local("/d/x"))), "92 A5 4C 6F 63 61 6C A4 2F 64 2F 78");
    // An array of four: tag, bucket, key, and C0, which is nil. The unset region keeps its place,
    // since the reader counts elements.
    EXPECT_EQ(hex(data_ref_to_msgpack(DataRef::s3("b", "k"))), "94 A2 53 33 A1 62 A1 6B C0");
    // The keyed layout opens a map of two entries, 82, and puts each name before its value,
    // beginning with "type".
    EXPECT_EQ(hex(data_ref_to_msgpack(DataRef::local("/d/x"), wire::MsgPackLayout::Keyed)),
              "82 A4 74 79 70 65 A5 4C 6F 63 61 6C A4 70 61 74 68 A4 2F 64 2F 78");
    // The key as 32 unsigned integers: fixints below 128, CC above.
    const auto cached = data_ref_to_msgpack(DataRef::cached(sequential_key()));
    // The first eleven bytes are one for the array of two, seven for the string "Cached", and
    // three for the inner array header. Short array headers stop at 15 elements, so 32 needs DC
    // with a two-byte length, 00 20.
    EXPECT_EQ(hex({cached.begin(), cached.begin() + 11}), "92 A6 43 61 63 68 65 64 DC 00 20");
    // Sixteen key bytes take one byte each and sixteen take two, so the total is 11 + 16 + 32 =
    // 59.
    EXPECT_EQ(cached.size(), 11u + 16u + 16u * 2u);
    // Array lengths: Local 2, S3 4, Cached 2, Stream 3, Inline 2, Zarr 4; keyed maps one more entry than fields.
    const std::vector<std::pair<DataRef, std::uint8_t>> headers = {
        {DataRef::local("p"), 0x92},
        {DataRef::s3("b", "k"), 0x94},
        {DataRef::cached(sequential_key()), 0x92},
        {DataRef::Stream{"e", StreamFormat::Protobuf}, 0x93},
        {DataRef::inline_value(Value::empty()), 0x92},
        {DataRef::Zarr{"b", "a", std::nullopt}, 0x94},
    };
    for (const auto& [ref, header] : headers) {
        EXPECT_EQ(data_ref_to_msgpack(ref).front(), header) << ref.debug();
        // Short arrays start at 0x90 and short maps at 0x80, each plus the entry count. Both
        // layouts have the same count, so the headers differ by exactly 0x10: S3 has 0x94 and
        // 0x84.
        EXPECT_EQ(data_ref_to_msgpack(ref, wire::MsgPackLayout::Keyed).front(), header - 0x10) << ref.debug();
    }
}

// Each reference takes four ways back: JSON text read directly, JSON through a content tree,
// MessagePack bytes read directly, and MessagePack through a tree. Both MessagePack layouts are
// tried without telling the reader which one it gets.
TEST(DataRefWire, EveryReferenceReadsBackFromEveryForm) {
    for (const DataRef& ref : one_of_each()) {
        auto text = data_ref_from_json_text(data_ref_to_json_text(ref));
        ASSERT_TRUE(text) << ref.debug() << ": " << text.error().message();
        EXPECT_EQ(*text, ref);

        auto tree = wire::parse_content(data_ref_to_json_text(ref));
        ASSERT_TRUE(tree);
        auto from_tree = data_ref_from_content(*tree);
        ASSERT_TRUE(from_tree) << from_tree.error().message();
        EXPECT_EQ(*from_tree, ref);

        for (auto layout : {wire::MsgPackLayout::Compact, wire::MsgPackLayout::Keyed}) {
            auto mp = data_ref_from_msgpack(data_ref_to_msgpack(ref, layout));
            ASSERT_TRUE(mp) << ref.debug() << ": " << mp.error().message();
            EXPECT_EQ(*mp, ref);
            auto parsed = wire::parse_msgpack(data_ref_to_msgpack(ref, layout));
            ASSERT_TRUE(parsed);
            EXPECT_EQ(data_ref_from_content(*parsed), ref);
        }
    }
}

TEST(DataRefWire, ReaderAcceptsTheTagAnywhereAndSkipsUndeclaredKeys) {
    struct Case {
        std::string json;
        DataRef ref;
    };
    // Only a field that may be absent can be left out, as region is in the S3 object. A format may
    // also be a map with one key whose content is null or an empty map. In the inline case the tag
    // follows the data in the nested value too, so the fields have to be held until the tag is
    // known.
    const std::vector<Case> cases = {
        {R"({"path":"/d/x","type":"Local"})", DataRef::local("/d/x")},
        {R"(["Local","/d/x"])", DataRef::local("/d/x")},
        {R"({"type":"S3","bucket":"b","key":"k"})", DataRef::s3("b", "k")},
        {R"(["S3","b","k",null])", DataRef::s3("b", "k")},
        {R"({"type":"Local","path":"/a","size":7})", DataRef::local("/a")},
        {R"({"type":"Stream","endpoint":"e","format":{"csv":null}})", DataRef::Stream{"e", StreamFormat::Csv}},
        {R"({"type":"Stream","endpoint":"e","format":{"arrow":{}}})", DataRef::Stream{"e", StreamFormat::Arrow}},
        {R"({"type":"Inline","value":{"data":{"values":[1.0],"shape":[1]},"type":"Tensor"}})",
         DataRef::inline_value(Value::tensor({1.0}, {1}))},
        {R"( {"type":"Zarr","region":"r","array_path":"a","bucket":"b"} )", DataRef::Zarr{"b", "a", "r"}},
    };
    for (const auto& c : cases) {
        auto r = data_ref_from_json_text(c.json);
        ASSERT_TRUE(r) << c.json << ": " << r.error().message();
        EXPECT_EQ(*r, c.ref) << c.json;
        // Re-written, the reference takes its one canonical form.
        EXPECT_EQ(data_ref_to_json_text(*r), data_ref_to_json_text(c.ref));
    }
}

// The refusals come in two stages. Until the tag is settled, messages end with a line and column;
// once the variant is known and its fields are being read, they do not.
TEST(DataRefWire, ReaderRefusesMalformedReferencesWithExactTexts) {
    const std::string kVariants = "expected one of `Local`, `S3`, `Cached`, `Stream`, `Inline`, `Zarr`";
    struct Case {
        std::string json;
        std::string error;
    };
    // Array lengths are counted without the tag: ["S3","b","k"] has three elements but is reported
    // as length 2. The region may be missing from an object, yet in an array its place must be
    // filled. A second region counts as a duplicate even though the first was null, so presence is
    // tracked apart from the value. Format names must match in case, and a map must hold exactly
    // one key.
    const std::vector<Case> cases = {
        {R"(["S3","b","k"])", "invalid length 2, expected struct variant DataRef::S3 with 3 elements"},
        {R"(["S3","b","k",null,"x"])", "invalid length 4, expected 3 elements in sequence"},
        {R"(["Local"])", "invalid length 0, expected struct variant DataRef::Local with 1 element"},
        {R"(["Local","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["Stream","e"])", "invalid length 1, expected struct variant DataRef::Stream with 2 elements"},
        {R"(["Zarr","b"])", "invalid length 1, expected struct variant DataRef::Zarr with 3 elements"},
        {R"(["Cached"])", "invalid length 0, expected struct variant DataRef::Cached with 1 element"},
        {R"(["Inline"])", "invalid length 0, expected struct variant DataRef::Inline with 1 element"},
        {R"({"type":"Local"})", "missing field `path`"},
        {R"({"type":"S3","key":"k"})", "missing field `bucket`"},
        {R"({"type":"Stream","endpoint":"e"})", "missing field `format`"},
        {R"({"type":"Local","path":"/a","path":"/b"})", "duplicate field `path`"},
        {R"({"type":"S3","bucket":"b","key":"k","region":null,"region":"r"})", "duplicate field `region`"},
        {R"({"type":"Local","path":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"Stream","endpoint":"e","format":"CSV"})",
         "unknown variant `CSV`, expected one of `json_lines`, `csv`, `arrow`, `protobuf`"},
        {R"({"type":"Stream","endpoint":"e","format":"Csv"})",
         "unknown variant `Csv`, expected one of `json_lines`, `csv`, `arrow`, `protobuf`"},
        {R"({"type":"Stream","endpoint":"e","format":{}})", "invalid value: map, expected map with a single key"},
        {R"({"type":"Stream","endpoint":"e","format":{"csv":null,"arrow":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"Stream","endpoint":"e","format":{"csv":1}})", "invalid type: integer `1`, expected unit variant"},
        {R"({"type":"Stream","endpoint":"e","format":7})", "invalid type: integer `7`, expected string or map"},
        {R"({"type":"Stream","endpoint":"e","format":{"9":null}})", "unknown variant `9`, expected one of `json_lines`, `csv`, `arrow`, `protobuf`"},
    };
    for (const auto& c : cases) {
        auto r = data_ref_from_json_text(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
    // Errors of the tag stage carry the position where the reader stood.
    const std::vector<Case> positioned = {
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"([])", "missing field `type` at line 1 column 2"},
        {R"({"type":"local","path":"/a"})", "unknown variant `local`, " + kVariants + " at line 1 column 15"},
        {R"({"type":1,"bucket":"b","key":"k","region":null})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
        {R"({"type":"Local","type":"Local","path":"/a"})", "duplicate field `type` at line 1 column 22"},
        {R"("Local")", "invalid type: string \"Local\", expected internally tagged enum DataRef at line 1 column 7"},
    };
    // The column is that of the last character consumed. In {"type":"local", the brace is column
    // 1, the key ends at 7, the colon is 8, and the value's closing quote is 15. A repeated "type"
    // is reported at the end of the second key, column 22, before its value is read.
    for (const auto& c : positioned) {
        auto r = data_ref_from_json_text(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
    // One reference and nothing after it.
    auto trailing = data_ref_from_json_text(R"({"type":"Local","path":"/a"} {})");
    ASSERT_FALSE(trailing);
    // Only the phrase is checked here, so the position in this message is not pinned by the test.
    EXPECT_NE(trailing.error().message().find("trailing characters"), std::string::npos) << trailing.error().message();
}

// The tree reader is more lenient than the text reader: a tag of 1 is refused in JSON text, as the
// test above shows, but selects S3 here, counting variants from zero.
TEST(DataRefWire, DecodedTreesAlsoAcceptIndexTagsAndByteStrings) {
    auto tree = wire::parse_content(R"({"type":1,"bucket":"b","key":"k","region":null})");
    ASSERT_TRUE(tree);
    EXPECT_EQ(data_ref_from_content(*tree), DataRef::s3("b", "k"));

    auto too_big = wire::parse_content(R"({"type":6,"path":"p"})");
    ASSERT_TRUE(too_big);
    auto r = data_ref_from_content(*too_big);
    ASSERT_FALSE(r);
    // There are six variants, so 5 is the last valid index and 6 the first refused.
    EXPECT_EQ(r.error().message(), "invalid value: integer `6`, expected variant index 0 <= i < 6");

    auto wrong_kind = wire::parse_content(R"({"type":true})");
    ASSERT_TRUE(wrong_kind);
    // A boolean is neither a name nor an index, so it fails on its type and not on its value.
    EXPECT_EQ(data_ref_from_content(*wrong_kind).error().message(),
              "invalid type: boolean `true`, expected variant identifier");
    EXPECT_EQ(data_ref_from_content(wire::Content::str("x")).error().message(),
              "invalid type: string \"x\", expected internally tagged enum DataRef");

    // MessagePack: a bin tag and a bin field holding UTF-8; a field index as key.
    using wire::Content;
    // Both the tag and the path arrive as raw bytes and must be read as text. The sequence is
    // positional, as in the compact layout.
    const Content bin_form = Content::seq(
        {Content::bin({'L', 'o', 'c', 'a', 'l'}), Content::bin({'/', 'p'})}, wire::Origin::MsgPack);
    EXPECT_EQ(data_ref_from_content(bin_form), DataRef::local("/p"));
    // Fields are numbered without the tag, so index 0 is the first field of Local, its path. The
    // tag itself is still found under its name.
    const Content indexed = Content::map({{Content::str("type", wire::Origin::MsgPack), Content::str("Local", wire::Origin::MsgPack)},
                                          {Content::unsigned_int(0, wire::Origin::MsgPack, wire::IntForm::U8),
                                           Content::str("/q", wire::Origin::MsgPack)}},
                                         wire::Origin::MsgPack);
    EXPECT_EQ(data_ref_from_content(indexed), DataRef::local("/q"));
    // A nil where a text belongs is described as MessagePack describes it.
    const Content nil_path = Content::seq({Content::str("Local", wire::Origin::MsgPack), Content::null(wire::Origin::MsgPack)},
                                          wire::Origin::MsgPack);
    // The nodes are built with a MessagePack origin because that origin is what selects this
    // wording.
    EXPECT_EQ(data_ref_from_content(nil_path).error().message(), "invalid type: unit value, expected a string");
}

TEST(DataRefDebug, RendersVariantNameAndFields) {
    struct Case {
        DataRef ref;
        std::string text;
    };
    // A key is shortened to its first six bytes in hex: 0, 8, 16, 24, 32, 40 give 000810182028.
    // Optional regions show as None or Some, and quotes, backslashes and newlines in strings are
    // escaped, so a rendering stays on one line.
    const std::vector<Case> cases = {
        {DataRef::local("/d/x"), R"(Local { path: "/d/x" })"},
        {DataRef::s3("b", "k"), R"(S3 { bucket: "b", key: "k", region: None })"},
        {DataRef::s3("b", "k", "r"), R"(S3 { bucket: "b", key: "k", region: Some("r") })"},
        {DataRef::cached(sequential_key()), "Cached { cache_key: CacheKey(000810182028...) }"},
        {DataRef::Stream{"e", StreamFormat::JsonLines}, R"(Stream { endpoint: "e", format: JsonLines })"},
        {DataRef::inline_value(Value::empty()), "Inline { value: Empty }"},
        {DataRef::inline_value(Value::tensor({1.0, -2.5}, {2, 1})),
         "Inline { value: Tensor { values: [1.0, -2.5], shape: [2, 1] } }"},
        {DataRef::inline_value(Value::bytes(Bytes{1, 255})), "Inline { value: Bytes([1, 255]) }"},
        {DataRef::Zarr{"b", "a", std::nullopt}, R"(Zarr { bucket: "b", array_path: "a", region: None })"},
        {DataRef::local("q\"\\\n"), R"(Local { path: "q\"\\\n" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ref.debug(), c.text);
}

}  // namespace
}  // namespace vorn
