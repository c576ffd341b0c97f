// Unions tagged from outside ("Name" / {"Name":content}), names given by
// index or as bytes, and records read from buffered content of both origins.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::wire {
namespace {

// Exercises the union and record readers and writers of vorn::wire against exact output bytes and
// exact error texts. Small structs are described once by function-local static descriptors, and
// the tests drive those descriptors from JSON text, from MessagePack bytes, or from a Content tree
// that was parsed or built by hand. The same input can be accepted or worded differently on the
// direct and buffered paths, so the two are checked apart. Tagged is also given a Codec, which
// lets Holder carry it as a field and shows how a nested union's errors surface through the
// enclosing record.
struct Fit {
    std::string a;
    bool b = false;
    friend bool operator==(const Fit&, const Fit&) = default;
};
struct Forward {
    friend bool operator==(const Forward&, const Forward&) = default;
};
// Described as a newtype below, so its single member is the variant's whole content and the name
// url does not appear on the wire.
struct Remote {
    std::string url;
    friend bool operator==(const Remote&, const Remote&) = default;
};

using Mode = std::variant<Fit, Forward, Remote>;

// The order of this list is part of the behaviour under test: it gives the variant indexes (Fit 0,
// Forward 1, Remote 2) and the order of names in the unknown-variant text. Reordering it changes
// the results of VariantKeyByIndexOrBytes.
const Union<Mode>& mode_union() {
    static const Union<Mode> u = Union<Mode>::external(
        "Mode", {
                    Union<Mode>::with_fields<Fit>(Record<Fit>("Fit", {field("a", &Fit::a), field("b", &Fit::b)})),
                    Union<Mode>::unit<Forward>("Forward"),
                    Union<Mode>::newtype<Remote>("Remote", &Remote::url),
                });
    return u;
}

// Decodes straight from text, so most messages it returns end in a line and column. A successful
// decode gives "ok", which lets a test compare one string either way.
std::string text_error(std::string_view text) {
    auto r = mode_union().from_json(text);
    return r ? std::string("ok") : r.error().message();
}

// Decodes in two steps, text to tree and then tree to union. The tree step reports no position,
// and the prefix on a parse failure keeps it from passing for a union error.
std::string content_error(std::string_view text) {
    auto c = parse_content(text);
    if (!c) return "bad text: " + c.error().message();
    auto r = mode_union().read(*c);
    return r ? std::string("ok") : r.error().message();
}

TEST(ExternalUnion, WritesNameOrOneEntryObject) {
    EXPECT_EQ(mode_union().to_json(Forward{}), R"("Forward")");
    EXPECT_EQ(mode_union().to_json(Fit{"x", true}), R"({"Fit":{"a":"x","b":true}})");
    EXPECT_EQ(mode_union().to_json(Remote{"u"}), R"({"Remote":"u"})");
    EXPECT_EQ(mode_union().debug(Fit{"x", true}), R"(Fit { a: "x", b: true })");
    EXPECT_EQ(mode_union().debug(Remote{"u"}), R"(Remote("u"))");
}

TEST(ExternalUnion, MsgPackFormsReadBack) {
    // Takes one value of each variant kind through both layouts. The reader is not told which
    // layout was written, so it has to recognise positional and named fields from the bytes
    // themselves.
    for (const Mode& m : {Mode(Fit{"x", true}), Mode(Forward{}), Mode(Remote{"u"})}) {
        for (auto layout : {MsgPackLayout::Compact, MsgPackLayout::Keyed}) {
            auto bytes = mode_union().to_msgpack(m, layout);
            auto back = mode_union().from_msgpack(bytes);
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(*back, m);
        }
    }
    auto fit = mode_union().to_msgpack(Fit{"x", true});
    // Without a layout argument the fields go out by position: 0x81 is a map of one entry, 0xa3 a
    // three-byte string holding the name, 0x92 an array of two, then "x" and true (0xc3). No field
    // names are written.
    EXPECT_EQ(fit, (std::vector<std::uint8_t>{0x81, 0xa3, 'F', 'i', 't', 0x92, 0xa1, 'x', 0xc3}));
}

TEST(ExternalUnion, ReadsEveryAcceptedFormStraightFromText) {
    EXPECT_EQ(mode_union().from_json(R"("Forward")").value(), Mode(Forward{}));
    EXPECT_EQ(mode_union().from_json(R"({"Forward":null})").value(), Mode(Forward{}));
    // An array supplies the fields in declaration order, so "x" goes to a and false to b.
    EXPECT_EQ(mode_union().from_json(R"({"Fit":["x",false]})").value(), Mode(Fit{"x", false}));
    // In the object form the fields may come in any order, and the unknown key z is skipped
    // together with its value.
    EXPECT_EQ(mode_union().from_json(R"( { "Fit" : { "b" : true , "a" : "y" , "z" : [ ] } } )").value(),
              Mode(Fit{"y", true}));
    EXPECT_EQ(mode_union().from_json(R"({"Remote":"u"})").value(), Mode(Remote{"u"}));
}

TEST(ExternalUnion, TextErrors) {
    // Columns count from 1 and point at the last character consumed. The closing quote of "Nope"
    // is the sixth character here; in the next case the opening brace moves it to the seventh.
    EXPECT_EQ(text_error(R"("Nope")"), "unknown variant `Nope`, expected one of `Fit`, `Forward`, `Remote` at line 1 column 6");
    EXPECT_EQ(text_error(R"({"Nope":1})"), "unknown variant `Nope`, expected one of `Fit`, `Forward`, `Remote` at line 1 column 7");
    EXPECT_EQ(text_error("5"), "expected value at line 1 column 1");
    EXPECT_EQ(text_error("[]"), "expected value at line 1 column 1");
    // Unit content must be null when read from text; the column is that of the colon, as the brace
    // at column 12 has not been consumed. The buffered reader accepts the same input, see
    // BufferedErrors.
    EXPECT_EQ(text_error(R"({"Forward":{}})"), "invalid type: map, expected unit at line 1 column 11");
    // A second entry is refused once the first has been read: null ends at column 15 and the comma
    // after it is not the closing brace.
    EXPECT_EQ(text_error(R"({"Forward":null,"x":1})"), "expected value at line 1 column 15");
    EXPECT_EQ(text_error(R"({"Fit":5})"), "invalid type: integer `5`, expected struct variant Mode::Fit at line 1 column 8");
    EXPECT_EQ(text_error(R"({"Fit":["x"]})"), "invalid length 1, expected struct variant Mode::Fit with 2 elements at line 1 column 12");
    // A missing field is known only once the inner object closes, hence column 16, the inner
    // brace.
    EXPECT_EQ(text_error(R"({"Fit":{"a":"x"}})"), "missing field `b` at line 1 column 16");
    // A bare name carries no content, so only a unit variant can be written this way. This error
    // comes without a position.
    EXPECT_EQ(text_error(R"("Fit")"), "invalid type: unit variant, expected struct variant Mode::Fit");
    EXPECT_EQ(text_error(R"({1:2})"), "invalid type: integer `1`, expected variant identifier at line 1 column 2");
}

TEST(ExternalUnion, BufferedErrors) {
    // A tree may give an empty map as the content of a unit variant, unlike direct text.
    EXPECT_EQ(content_error(R"({"Forward":{}})"), "ok");
    EXPECT_EQ(content_error(R"({"Forward":null})"), "ok");
    EXPECT_EQ(content_error(R"({"Forward":1})"), "invalid type: integer `1`, expected unit");
    // The entry count is checked before any variant is chosen, so no entries and two entries give
    // the same message.
    EXPECT_EQ(content_error(R"({})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(content_error(R"({"Fit":{},"Forward":null})"), "invalid value: map, expected map with a single key");
    EXPECT_EQ(content_error("5"), "invalid type: integer `5`, expected string or map");
    EXPECT_EQ(content_error("null"), "invalid type: null, expected string or map");
    // Buffered errors name only the kind of variant, where the text reader says "struct variant
    // Mode::Fit".
    EXPECT_EQ(content_error(R"({"Fit":null})"), "invalid type: null, expected struct variant");
    EXPECT_EQ(content_error(R"({"Fit":["x",true,1]})"), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(content_error(R"({"Remote":1.5})"), "invalid type: floating point `1.5`, expected a string");
    EXPECT_EQ(content_error(R"("Remote")"), "invalid type: unit variant, expected newtype variant");
    EXPECT_EQ(content_error(R"("Fit")"), "invalid type: unit variant, expected struct variant");
}

// Names in buffered content may be given by index (MessagePack uint 8 or
// uint 64), as bytes, or as text.
TEST(ExternalUnion, VariantKeyByIndexOrBytes) {
    // Index 2 selects the third variant of mode_union, so the string beside it becomes Remote's
    // content.
    Content by_index = Content::map({{Content::unsigned_int(2, Origin::MsgPack, IntForm::U8),
                                      Content::str("u", Origin::MsgPack)}},
                                    Origin::MsgPack);
    EXPECT_EQ(mode_union().read(by_index).value(), Mode(Remote{"u"}));
    // With three variants the valid indexes are 0 to 2. The U64 form is accepted as an index, so 3
    // fails on its range and not on its type.
    Content past_end = Content::map({{Content::unsigned_int(3, Origin::MsgPack, IntForm::U64), Content::null(Origin::MsgPack)}},
                                    Origin::MsgPack);
    EXPECT_EQ(mode_union().read(past_end).error().message(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    // The value 1 would name Forward, but in a buffered key the integer's form counts too: U16 is
    // refused as a type error before the value is considered.
    Content wide = Content::map({{Content::unsigned_int(1, Origin::MsgPack, IntForm::U16), Content::null(Origin::MsgPack)}},
                                Origin::MsgPack);
    EXPECT_EQ(mode_union().read(wide).error().message(), "invalid type: integer `1`, expected variant identifier");
    Content bytes = Content::map({{Content::bin({'F', 'o', 'r', 'w', 'a', 'r', 'd'}), Content::null(Origin::MsgPack)}},
                                 Origin::MsgPack);
    EXPECT_EQ(mode_union().read(bytes).value(), Mode(Forward{}));
    Content nil_key = Content::map({{Content::null(Origin::MsgPack), Content::null(Origin::MsgPack)}}, Origin::MsgPack);
    EXPECT_EQ(mode_union().read(nil_key).error().message(), "invalid type: unit value, expected variant identifier");
}

// The two fields differ in how absence is treated: x is required, while a map without y leaves it
// nullopt.
struct Point {
    std::uint64_t x = 0;
    std::optional<double> y;
    friend bool operator==(const Point&, const Point&) = default;
};

const Record<Point>& point_record() {
    // UsizeCodec is named explicitly for x, and its "usize" is the wording the error tests below
    // expect. Position 0 is x and position 1 is y.
    static const Record<Point> r("Point", {field<UsizeCodec>("x", &Point::x), field("y", &Point::y)});
    return r;
}

TEST(RecordBuffered, KeysByPositionNameOrBytes) {
    auto m = [](std::vector<ContentMember> members) { return Content::map(std::move(members), Origin::MsgPack); };
    auto u8 = [](std::uint64_t v) { return Content::unsigned_int(v, Origin::MsgPack, IntForm::U8); };
    Point p;
    // Keys by position may come in any order: key 1 sets y to 2.5 before key 0 sets x to 7.
    ASSERT_TRUE(point_record().read(m({{u8(1), Content::f64(2.5, Origin::MsgPack)}, {u8(0), u8(7)}}), p));
    EXPECT_EQ(p, (Point{7, 2.5}));
    // A position past the last field is skipped like an unknown name.
    ASSERT_TRUE(point_record().read(m({{u8(0), u8(1)}, {u8(9), Content::null(Origin::MsgPack)}}), p));
    // The same p is reused on purpose: it held y = 2.5 from the read before, so this also shows
    // that an absent optional field is reset and does not keep its old value.
    EXPECT_EQ(p, (Point{1, std::nullopt}));
    ASSERT_TRUE(point_record().read(m({{Content::bin({'x'}), u8(3)}}), p));
    EXPECT_EQ(p.x, 3u);
    auto bad_key = point_record().read(m({{Content::boolean(true, Origin::MsgPack), u8(3)}}), p);
    EXPECT_EQ(bad_key.error().message(), "invalid type: boolean `true`, expected field identifier");
    // Duplicates are found after the key is resolved to a field, so position 0 followed by the
    // name "x" counts as the same field twice.
    auto dup = point_record().read(m({{u8(0), u8(1)}, {Content::str("x", Origin::MsgPack), u8(2)}}), p);
    EXPECT_EQ(dup.error().message(), "duplicate field `x`");
}

// Each Content node remembers which format it came from, and the message follows it: null is
// "null" from JSON but "unit value" from MessagePack, and 1e20 prints as 1e+20 or with all its
// digits.
TEST(RecordBuffered, ErrorTextsFollowTheOrigin) {
    Point p;
    auto json_null = point_record().read(parse_content(R"({"x":null})").value(), p);
    EXPECT_EQ(json_null.error().message(), "invalid type: null, expected usize");
    auto mp_null = point_record().read(
        Content::map({{Content::str("x", Origin::MsgPack), Content::null(Origin::MsgPack)}}, Origin::MsgPack), p);
    EXPECT_EQ(mp_null.error().message(), "invalid type: unit value, expected usize");
    auto json_float = point_record().read(parse_content(R"({"x":1e20})").value(), p);
    EXPECT_EQ(json_float.error().message(), "invalid type: floating point `1e+20`, expected usize");
    auto mp_float = point_record().read(
        Content::map({{Content::str("x", Origin::MsgPack), Content::f64(1e20, Origin::MsgPack)}}, Origin::MsgPack), p);
    EXPECT_EQ(mp_float.error().message(), "invalid type: floating point `100000000000000000000.0`, expected usize");
    auto wrong = point_record().read(parse_content(R"("p")").value(), p);
    EXPECT_EQ(wrong.error().message(), "invalid type: string \"p\", expected struct Point");
    auto too_long = point_record().read(parse_content("[1,null,3]").value(), p);
    EXPECT_EQ(too_long.error().message(), "invalid length 3, expected 2 elements in sequence");
    // The array form needs an element for each field, so [1] fails although y is optional; only
    // the map form may leave y out. Too short and too long arrays are worded differently.
    auto too_short = point_record().read(parse_content("[1]").value(), p);
    EXPECT_EQ(too_short.error().message(), "invalid length 1, expected struct Point with 2 elements");
    auto missing = point_record().read(parse_content(R"({"y":1})").value(), p);
    EXPECT_EQ(missing.error().message(), "missing field `x`");
}

TEST(RecordText, ArrayWithElementsLeftOverIsTrailingCharacters) {
    // Direct reading stops after the second field and then wants the closing bracket, so the extra
    // 3 at column 9 is reported as trailing characters. The buffered reader knows the whole length
    // and reports 3 instead.
    EXPECT_EQ(point_record().from_json("[1,null,3]").error().message(), "trailing characters at line 1 column 9");
    EXPECT_EQ(point_record().from_json("[1,null,]").error().message(), "trailing comma at line 1 column 9");
    EXPECT_EQ(point_record().from_json(R"({"x":1,"y":null})").value(), (Point{1, std::nullopt}));
    // Skipping the unknown key q has to pass over its nested value completely for y to be found
    // after it. The integer 2 is accepted for a double field.
    EXPECT_EQ(point_record().from_json(R"({"x":1,"q":{"deep":[1,2,{}]},"y":2})").value(), (Point{1, 2.0}));
    EXPECT_EQ(point_record().from_json(R"({"x":-1})").error().message(),
              "invalid value: integer `-1`, expected usize at line 1 column 7");
}

struct Inner {
    std::string name;
    friend bool operator==(const Inner&, const Inner&) = default;
};
struct Other {
    friend bool operator==(const Other&, const Other&) = default;
};
using Tagged = std::variant<Inner, Other>;

// The tag sits among the variant's own fields under "kind". Inner has index 0 and Other index 1,
// which the tests below use in place of names.
const Union<Tagged>& tagged_union() {
    static const Union<Tagged> u = Union<Tagged>::internal(
        "Tagged", "kind",
        {Union<Tagged>::with_fields<Inner>(Record<Inner>("Inner", {field("name", &Inner::name)})),
         Union<Tagged>::unit<Other>("Other")});
    return u;
}

struct Holder {
    Tagged t;
    friend bool operator==(const Holder&, const Holder&) = default;
};

}  // namespace

// The unnamed namespace is closed around this because a specialization of vorn::wire::Codec must
// be declared in a namespace enclosing the template. It also has to come before holder_record,
// whose field t needs it.
template <>
struct Codec<Tagged> : UnionCodec<Tagged, tagged_union> {};

namespace {

const Record<Holder>& holder_record() {
    static const Record<Holder> r("Holder", {field("t", &Holder::t)});
    return r;
}

TEST(InternalUnionNested, TagMayBeAnIndexInsideATree) {
    // The tag comes after the field it governs, so the variant cannot be chosen until the whole
    // map has been looked through.
    auto c = parse_content(R"({"t":{"name":"n","kind":0}})").value();
    Holder h;
    ASSERT_TRUE(holder_record().read(c, h));
    EXPECT_EQ(h.t, Tagged(Inner{"n"}));
    auto past = parse_content(R"({"t":{"kind":2}})").value();
    EXPECT_EQ(holder_record().read(past, h).error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    auto missing = parse_content(R"({"t":{"name":"n"}})").value();
    EXPECT_EQ(holder_record().read(missing, h).error().message(), "missing field `kind`");
    // A repeated tag is an error even when both values agree.
    auto twice = parse_content(R"({"t":{"kind":"Other","kind":"Other"}})").value();
    EXPECT_EQ(holder_record().read(twice, h).error().message(), "duplicate field `kind`");
    auto wrong = parse_content(R"({"t":5})").value();
    EXPECT_EQ(holder_record().read(wrong, h).error().message(), "invalid type: integer `5`, expected internally tagged enum Tagged");
    // In array form the first element is the tag and the rest are the variant's fields by
    // position.
    auto array_form = parse_content(R"({"t":["Inner","m"]})").value();
    ASSERT_TRUE(holder_record().read(array_form, h));
    EXPECT_EQ(h.t, Tagged(Inner{"m"}));
}

TEST(InternalUnionNested, PhaseTwoErrorOfANestedUnionIsPositionedByTheEnclosingRecord) {
    // The inner object closes at column 21, but the error carries column 22, the brace that closes
    // Holder. The trailing space shows that the position is not simply the end of the input.
    EXPECT_EQ(holder_record().from_json(R"({"t":{"kind":"Inner"}} )").error().message(),
              "missing field `name` at line 1 column 22");
    EXPECT_EQ(holder_record().from_json(R"({"t":{"kind":"Other"}})").value().t, Tagged(Other{}));
}

TEST(InternalUnionMsgPack, TopLevelTagMayBeAnyUnsignedIndex) {
    // 0xcd is a uint 16, accepted here as a top-level tag although a buffered variant key in that
    // form is refused.
    std::vector<std::uint8_t> by_u16 = {0x92, 0xcd, 0x00, 0x00, 0xa1, 'z'};
    EXPECT_EQ(tagged_union().from_msgpack(by_u16).value(), Tagged(Inner{"z"}));
    // The tag's value is a bin of five bytes spelling Inner. The next key, 0x00, is a field
    // position counted within Inner without the tag, so it means name.
    std::vector<std::uint8_t> keyed = {0x82, 0xa4, 'k', 'i', 'n', 'd', 0xc4, 0x05, 'I', 'n', 'n', 'e', 'r', 0x00, 0xa1, 'q'};
    EXPECT_EQ(tagged_union().from_msgpack(keyed).value(), Tagged(Inner{"q"}));
}

// The index of a top-level tag is an unsigned integer: one written in a signed
// form (int 8 to int 64) is refused even when its value is a valid index.
TEST(InternalUnionMsgPack, TopLevelTagInASignedFormIsRefused) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // The form is checked before the range: the int 64 holding 2 is past the last index, yet it
    // gives the type error, while the same 2 as a uint 32 gives the index error.
    const Case cases[] = {
        {{0x92, 0xd0, 0x00, 0xa1, 'z'}, "invalid type: integer `0`, expected variant identifier"},
        {{0x91, 0xd0, 0x01}, "invalid type: integer `1`, expected variant identifier"},
        {{0x91, 0xd1, 0x00, 0x01}, "invalid type: integer `1`, expected variant identifier"},
        {{0x91, 0xd2, 0x00, 0x00, 0x00, 0x01}, "invalid type: integer `1`, expected variant identifier"},
        {{0x91, 0xd3, 0, 0, 0, 0, 0, 0, 0, 0x02}, "invalid type: integer `2`, expected variant identifier"},
        {{0x91, 0xff}, "invalid type: integer `-1`, expected variant identifier"},
        {{0x81, 0xa4, 'k', 'i', 'n', 'd', 0xd0, 0x01}, "invalid type: integer `1`, expected variant identifier"},
        // Unsigned forms still name the variant by index, and past the end
        // are the index error.
        {{0x91, 0xce, 0x00, 0x00, 0x00, 0x02}, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    };
    for (const auto& c : cases) {
        auto r = tagged_union().from_msgpack(c.bytes);
        // Has to stop the test on an unexpected success, since reading error() from a result that
        // holds a value is not valid.
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(tagged_union().from_msgpack(std::vector<std::uint8_t>{0x91, 0xcc, 0x01}).value(), Tagged(Other{}));
}

// A name given as bytes that are not UTF-8 keeps its bytes in the
// unknown-variant text, for a log line to escape as they are.
TEST(UnknownVariant, NameInBytesThatAreNotUtf8KeepsItsBytes) {
    // Top-level tag as a bin; as a str that is not UTF-8 (read as bytes).
    std::vector<std::uint8_t> bin_tag = {0x91, 0xc4, 0x04, 'a', 0xff, 0xe2, 0x82};
    // The name ends in 0xe2 0x82, the start of a three-byte sequence that is cut short. Both bytes
    // must come through with no replacement character.
    EXPECT_EQ(tagged_union().from_msgpack(bin_tag).error().message(),
              "unknown variant `a\xff\xe2\x82`, expected `Inner` or `Other`");
    std::vector<std::uint8_t> str_tag = {0x81, 0xa4, 'k', 'i', 'n', 'd', 0xa3, 0xed, 0xa0, 'x'};
    EXPECT_EQ(tagged_union().from_msgpack(str_tag).error().message(),
              "unknown variant `\xed\xa0x`, expected `Inner` or `Other`");
    // The key of a one-entry map of a union tagged from outside.
    Content key = Content::map({{Content::bin({'F', 'i', 0xc0, 0xaf}), Content::null(Origin::MsgPack)}}, Origin::MsgPack);
    // The unknown name is reported before the null beside it is considered.
    EXPECT_EQ(mode_union().read(key).error().message(),
              "unknown variant `Fi\xc0\xaf`, expected one of `Fit`, `Forward`, `Remote`");
}

}  // namespace
}  // namespace vorn::wire
