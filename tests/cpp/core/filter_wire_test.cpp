// Wire forms of FilterKind (JSON only) and RemoteTarget (JSON and MessagePack).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/filter_wire.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/msgpack_reader.hpp"

namespace vorn {
namespace {

// Turns both outcomes into one string for the tables; "ERR (tree) " marks text that did not parse,
// "ERR " a parsed value that is no kind.
std::string kind_outcome(std::string_view json) {
    auto tree = wire::parse_content(json);
    if (!tree) return "ERR (tree) " + tree.error().message();
    auto k = filter_kind_from_content(*tree);
    return k ? std::string(filter_kind_name(*k)) : "ERR " + k.error().message();
}

std::string target_text(const RemoteTarget& t) {
    std::string s;
    write_remote_target_json(s, t);
    return s;
}

// Takes the parse result and not the input, so the JSON and MessagePack tables can share it. A
// target that was read is shown by writing it again as JSON, which makes index keys and bins come
// out in the normal spelling.
std::string target_outcome(const wire::WireResult<wire::Content>& tree) {
    if (!tree) return "ERR (tree) " + tree.error().message();
    auto t = remote_target_from_content(*tree);
    return t ? target_text(*t) : "ERR " + t.error().message();
}

TEST(FilterKindWire, WritesItsNameAndReadsTheUnitForms) {
    for (auto k : {FilterKind::Stateless, FilterKind::Trainable, FilterKind::Opaque}) {
        std::string s;
        write_filter_kind_json(s, k);
        EXPECT_EQ(s, "\"" + std::string(filter_kind_name(k)) + "\"");
        EXPECT_EQ(wire::to_text(filter_kind_to_json_document(k)), s);
        // Reading the written text back must give the same kind, so writer and reader cannot drift
        // apart on a name.
        EXPECT_EQ(kind_outcome(s), filter_kind_name(k));
    }
    // The unit value may be null or an empty map, but an empty array is refused. The lower-case
    // name shows that matching is case-sensitive.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"Trainable":null})", "Trainable"},
        {R"({"Trainable":{}})", "Trainable"},
        {R"({"Opaque":[]})", "ERR invalid type: sequence, expected unit"},
        {R"("trainable")", "ERR unknown variant `trainable`, expected one of `Stateless`, `Trainable`, `Opaque`"},
        {R"({})", "ERR invalid value: map, expected map with a single key"},
        {R"(true)", "ERR invalid type: boolean `true`, expected string or map"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(kind_outcome(in), expected) << in;
}

TEST(RemoteTargetWire, WritesAOneEntryObjectWithTheTextEscaped) {
    EXPECT_EQ(target_text(RemoteTarget::worker_id("w1")), R"({"WorkerId":"w1"})");
    EXPECT_EQ(target_text(RemoteTarget::tag("g\"p\\u\n")), R"({"Tag":"g\"p\\u\n"})");
    EXPECT_EQ(wire::to_text(remote_target_to_json_document(RemoteTarget::tag("gpu"))), R"({"Tag":"gpu"})");
}

TEST(RemoteTargetWire, WritesTheSameMapInBothMsgpackLayouts) {
    for (auto layout : {wire::MsgPackLayout::Compact, wire::MsgPackLayout::Keyed}) {
        wire::MsgPackWriter w(layout);
        write_remote_target_msgpack(w, RemoteTarget::tag("g\"pu"));
        // 0x81 is a map of one entry, 0xa3 and 0xa4 are strings of 3 and 4 bytes. The quote is
        // stored raw, since MessagePack strings carry their length and need no escaping.
        EXPECT_EQ(w.bytes(), (std::vector<std::uint8_t>{0x81, 0xa3, 'T', 'a', 'g', 0xa4, 'g', '"', 'p', 'u'}));
    }
    wire::MsgPackWriter w;
    // 40 bytes is past the 31 that a one-byte string header can hold, so the text must take the
    // form with a separate length byte.
    write_remote_target_msgpack(w, RemoteTarget::worker_id(std::string(40, 'w')));
    // Guards the indexing below. Byte 0 is the map, byte 1 the header of the 8-byte "WorkerId",
    // bytes 2 to 9 that name, byte 10 the marker 0xd9, byte 11 the length, and the text starts at
    // byte 12.
    ASSERT_GT(w.bytes().size(), 12u);
    EXPECT_EQ(w.bytes()[0], 0x81);
    EXPECT_EQ(w.bytes()[1], 0xa8);
    EXPECT_EQ(w.bytes()[10], 0xd9);
    EXPECT_EQ(w.bytes()[11], 40);
    auto back = wire::parse_msgpack(w.bytes());
    EXPECT_EQ(target_outcome(back), target_text(RemoteTarget::worker_id(std::string(40, 'w'))));
}

TEST(RemoteTargetWire, ReadsFromJsonContent) {
    // A target carries a text, so the bare name "Tag" is refused as a unit variant, although the
    // same form is valid for a FilterKind.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"Tag":"gpu"})", R"({"Tag":"gpu"})"},
        {R"({"WorkerId":"w1"})", R"({"WorkerId":"w1"})"},
        {R"("Tag")", "ERR invalid type: unit variant, expected newtype variant"},
        {R"({"Tag":5})", "ERR invalid type: integer `5`, expected a string"},
        {R"({"tag":"gpu"})", "ERR unknown variant `tag`, expected `WorkerId` or `Tag`"},
        {R"({"WorkerId":"a","Tag":"b"})", "ERR invalid value: map, expected map with a single key"},
        {R"([1])", "ERR invalid type: sequence, expected string or map"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(target_outcome(wire::parse_content(in)), expected) << in;
}

TEST(RemoteTargetWire, ReadsIndexKeysAndBinsFromMsgpack) {
    using B = std::vector<std::uint8_t>;
    // A key may be the variant's index, 0 for WorkerId and 1 for Tag, in whatever integer width:
    // 0x01, 0xcc 0x01 and the nine-byte 0xcf form are all read. A bin (0xc4) is accepted as name
    // or text when its bytes are valid UTF-8; the single byte 0xff is not. A nil key (0xc0) is
    // neither an index nor a name.
    const std::pair<B, std::string_view> cases[] = {
        {{0x81, 0x01, 0xa3, 'g', 'p', 'u'}, R"({"Tag":"gpu"})"},
        {{0x81, 0xcc, 0x01, 0xa3, 'g', 'p', 'u'}, R"({"Tag":"gpu"})"},
        {{0x81, 0xcf, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xa1, 'w'}, R"({"WorkerId":"w"})"},
        {{0x81, 0x02, 0xa3, 'g', 'p', 'u'}, "ERR invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {{0x81, 0xc4, 0x03, 'T', 'a', 'g', 0xc4, 0x01, 'x'}, R"({"Tag":"x"})"},
        {{0x81, 0xa3, 'T', 'a', 'g', 0xc4, 0x01, 0xff}, "ERR invalid value: byte array, expected a string"},
        {{0x81, 0xc0, 0xa1, 'x'}, "ERR invalid type: unit value, expected variant identifier"},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(target_outcome(wire::parse_msgpack(in)), expected);
}

TEST(RemoteTargetWire, ReadsStraightFromText) {
    // This reader works on the text without a content tree, so its errors can end with a position,
    // which the messages from the tree do not have.
    wire::JsonReader r(R"({"Tag":"gpu"})");
    auto t = read_remote_target_json(r);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, RemoteTarget::tag("gpu"));
    wire::JsonReader bad(R"({"Nope":"gpu"})");
    auto e = read_remote_target_json(bad);
    ASSERT_FALSE(e);
    // Column 7 is the closing quote of "Nope": the brace is column 1, the opening quote 2, and the
    // letters 3 to 6.
    EXPECT_EQ(e.error().message(), "unknown variant `Nope`, expected `WorkerId` or `Tag` at line 1 column 7");
}

}  // namespace
}  // namespace vorn
