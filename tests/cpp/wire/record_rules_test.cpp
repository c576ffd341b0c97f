// The record rules that every record of the system inherits, on a record
// shaped like the job records: a required field after a defaulted one, an
// optional free-form document, and a union tagged by its own key around it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/wire/msgpack_writer.hpp"
#include "vorn/wire/record.hpp"

namespace vorn::wire {
namespace {

// Holds one tagged union to exact outcomes in JSON text and in MessagePack. Both outcome helpers
// read a message through the shared stream_union and write it back as JSON, or give the error's
// message, so a case compares one string whether the read works or fails. The order of the entries
// in that union counts twice: it numbers the variants for index tags and gives the fields their
// array positions. Moving an entry therefore changes expected lengths, bytes and indexes.
struct Begin {
    std::string id;
    std::vector<std::string> labels;  // defaulted, before a required field
    std::uint64_t size = 0;
    std::optional<Json> meta;
    bool flag = false;  // defaulted
    friend bool operator==(const Begin&, const Begin&) = default;
};
struct End {
    friend bool operator==(const End&, const End&) = default;
};
using Stream = std::variant<Begin, End>;

const Union<Stream>& stream_union() {
    using U = Union<Stream>;
    // A function-local static is built on the first call and shared afterwards, so the returned
    // reference stays valid through the tests. UsizeCodec reads size, which is why its range error
    // says usize although the member is a std::uint64_t.
    static const U u = U::internal("Stream", "type",
                                   {
                                       U::with_fields<Begin>(Record<Begin>(
                                           "Begin", {field("id", &Begin::id), defaulted("labels", &Begin::labels),
                                                     field<UsizeCodec>("size", &Begin::size), field("meta", &Begin::meta),
                                                     defaulted("flag", &Begin::flag)})),
                                       U::unit<End>("End"),
                                   });
    return u;
}

// The value is written again instead of compared, so a success shows the full form: tag first,
// fields in record order, defaults filled in and unknown keys gone.
std::string text_outcome(std::string_view text) {
    auto r = stream_union().from_json(text);
    return r ? stream_union().to_json(*r) : r.error().message();
}

std::string msgpack_outcome(const std::vector<std::uint8_t>& bytes) {
    auto r = stream_union().from_msgpack(bytes);
    return r ? stream_union().to_json(*r) : r.error().message();
}

TEST(RecordRules, TextCasesAndTheirExactOutcomes) {
    // Lengths leave the tag out. In ["Begin","a"] one element follows it, yet the error says 2,
    // the position of size after id at 0 and labels at 1. When the array is too long, the number
    // is the count of elements, six against five. A column is where the reader stood at the fault:
    // for {"type":"Stop"} that is the closing quote of the value, character 14.
    const std::pair<std::string_view, std::string_view> cases[] = {
        // Every form of the same message.
        {R"({"type":"Begin","id":"a","labels":[],"size":1,"meta":null,"flag":false})",
         R"({"type":"Begin","id":"a","labels":[],"size":1,"meta":null,"flag":false})"},
        {R"({"size":1,"x":{"y":[1,{"z":null}]},"id":"a","type":"Begin"})",
         R"({"type":"Begin","id":"a","labels":[],"size":1,"meta":null,"flag":false})"},
        {R"(["Begin","a",["l"],1,{"k":[true]}])",
         R"({"type":"Begin","id":"a","labels":["l"],"size":1,"meta":{"k":[true]},"flag":false})"},
        // An array that stops before a required field names that field's
        // position, past the defaulted one in between.
        {R"(["Begin","a"])", "invalid length 2, expected struct variant Stream::Begin with 5 elements"},
        // An optional field must stand in the array form, as null.
        {R"(["Begin","a",[],1])", "invalid length 3, expected struct variant Stream::Begin with 5 elements"},
        {R"(["Begin","a",[],1,null,true,0])", "invalid length 6, expected 5 elements in sequence"},
        {R"({"type":"Begin","id":"a"})", "missing field `size`"},
        {R"({"type":"Begin","size":1})", "missing field `id`"},
        {R"({"type":"Begin","id":"a","size":1,"id":"b"})", "duplicate field `id`"},
        {R"({"type":"Begin","id":"a","size":-1})", "invalid value: integer `-1`, expected usize"},
        {R"({"type":"Begin","id":7,"size":1})", "invalid type: integer `7`, expected a string"},
        {R"({"type":"Begin","id":"a","size":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"Begin","id":"a","size":1,"labels":{}})", "invalid type: map, expected a sequence"},
        // Tag faults are found while the text is walked and carry the position.
        {R"({"id":"a"})", "missing field `type` at line 1 column 10"},
        {R"({"type":"End","type":"End"})", "duplicate field `type` at line 1 column 20"},
        {R"({"type":"Stop"})", "unknown variant `Stop`, expected `Begin` or `End` at line 1 column 14"},
        {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
        {"[true]", "invalid type: boolean `true`, expected variant identifier at line 1 column 5"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Stream at line 1 column 1"},
        {R"({"type":"End"}{})", "trailing characters at line 1 column 15"},
        {R"(["End",null])", "invalid length 1, expected 0 elements in sequence"},
        {R"({"type":"End","id":"ignored"})", R"({"type":"End"})"},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(text_outcome(text), outcome) << text;
}

TEST(RecordRules, AnOptionalDocumentHoldingNullIsWrittenNullAndReadsAsNone) {
    // Json() puts a null inside an engaged optional, which is not the same in memory as an empty
    // one. Both are written as null, so the difference is lost on reading, and meta is checked by
    // itself instead of comparing whole messages.
    Begin b{"a", {}, 1, Json(), false};
    const std::string text = stream_union().to_json(b);
    EXPECT_EQ(text, R"({"type":"Begin","id":"a","labels":[],"size":1,"meta":null,"flag":false})");
    EXPECT_EQ(std::get<Begin>(stream_union().from_json(text).value()).meta, std::nullopt);
    EXPECT_EQ(std::get<Begin>(stream_union().from_msgpack(stream_union().to_msgpack(b)).value()).meta, std::nullopt);
}

TEST(RecordRules, MsgPackArrayKeyedAndPositionalFormsReadTheSame) {
    Begin b{"a", {"l"}, 300, Json(JsonObject{{"k", Json(std::int64_t{-1})}}), true};
    const std::string expected = stream_union().to_json(b);
    const auto compact = stream_union().to_msgpack(b);
    // 0x96 opens an array of six: the tag and five fields. 0xa5 and 0xa1 start strings of five
    // bytes and one, and 0x91 an array of one. 300 does not fit one byte and becomes 0xcd 0x01
    // 0x2c, as 1 * 256 + 44. 0x81 is a map of one pair, 0xff is -1 and 0xc3 is true.
    EXPECT_EQ(compact, (std::vector<std::uint8_t>{0x96, 0xa5, 'B', 'e', 'g', 'i', 'n', 0xa1, 'a', 0x91, 0xa1, 'l', 0xcd,
                                                  0x01, 0x2c, 0x81, 0xa1, 'k', 0xff, 0xc3}));
    EXPECT_EQ(msgpack_outcome(compact), expected);
    EXPECT_EQ(msgpack_outcome(stream_union().to_msgpack(b, MsgPackLayout::Keyed)), expected);

    // Fields named by their positions, the tag by its index.
    MsgPackWriter w;
    w.map_header(6);
    w.str("type");
    w.uint(0);
    // Position 4, the flag, is sent first, so the reader has to go by the index and not by the
    // order of arrival. The header's six pairs are the tag and these five; MessagePack has no
    // closing mark, so the count must match.
    for (std::uint64_t i : {4u, 0u, 1u, 2u, 3u}) {
        w.uint(i);
        if (i == 0) w.str("a");
        if (i == 1) {
            w.array_header(1);
            w.str("l");
        }
        if (i == 2) w.uint(300);
        if (i == 3) w.json(Json(JsonObject{{"k", Json(std::int64_t{-1})}}));
        if (i == 4) w.boolean(true);
    }
    EXPECT_EQ(msgpack_outcome(w.bytes()), expected);

    // An index past the last variant.
    EXPECT_EQ(msgpack_outcome({0x91, 0x02}), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // 0xc0 is nil, which names no variant; from MessagePack the error calls it a unit value, where
    // JSON text gives null.
    EXPECT_EQ(msgpack_outcome({0x91, 0xc0}), "invalid type: unit value, expected variant identifier");
    EXPECT_EQ(msgpack_outcome({0x93, 0xa3, 'E', 'n', 'd', 0x01, 0x02}), "invalid length 2, expected 0 elements in sequence");
    // Bytes after the message are not looked at.
    EXPECT_EQ(msgpack_outcome({0x91, 0xa3, 'E', 'n', 'd', 0xc1, 0xc1}), R"({"type":"End"})");
}

}  // namespace
}  // namespace vorn::wire
