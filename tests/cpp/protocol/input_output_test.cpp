// How a plan's input and output travel: InputSource and OutputDelivery in
// both encodings and both reading forms, and the worker's resolution of an
// input, which refuses what it cannot read instead of running on nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store_test_support.hpp"
#include "records_test_util.hpp"
#include "vorn/protocol/input_source.hpp"
#include "vorn/protocol/output_delivery.hpp"
#include "vorn/store/local_data_store.hpp"
#include "vorn/wire/log.hpp"

namespace vorn {
namespace {

using test::bytes;
using test::error_of;

// Pins the written form exactly, byte for byte, so a change of key order or layout fails here even
// if the reader would still accept the result.
TEST(InputSourceForms, WritesTheTagFirstThenTheField) {
    EXPECT_EQ(test::json_of(InputSource::inline_value(Value::empty())), R"({"source":"Inline","value":{"type":"Empty"}})");
    EXPECT_EQ(test::json_of(InputSource::reference(DataRef::local("/tmp/x"))),
              R"({"source":"Reference","data_ref":{"type":"Local","path":"/tmp/x"}})");
    // MessagePack drops the field names and writes arrays: 0x92 opens an array of two (tag,
    // field), 0xa6 a six-byte string, and 0x91 an array of one, since Empty has a tag and no
    // content.
    EXPECT_EQ(test::msgpack_of(InputSource::inline_value(Value::empty())),
              bytes({0x92, 0xa6, "Inline", 0x91, 0xa5, "Empty"}));
    EXPECT_EQ(test::msgpack_of(InputSource::reference(DataRef::local("/tmp/x"))),
              bytes({0x92, 0xa9, "Reference", 0x92, 0xa5, "Local", 0xa6, "/tmp/x"}));
    EXPECT_EQ(test::json_of(OutputDelivery::inline_value(Value::tensor({1.0}, {1}))),
              R"({"delivery":"Inline","value":{"type":"Tensor","data":{"values":[1.0],"shape":[1]}}})");
    EXPECT_EQ(test::msgpack_of(OutputDelivery::reference(DataRef::local("p"))),
              bytes({0x92, 0xa9, "Reference", 0x92, 0xa5, "Local", 0xa1, "p"}));
}

// The reader accepts more than the writer produces: fields before the tag, the tag as an index (0
// for Inline, 1 for Reference), and a bare array of tag then field.
TEST(InputSourceForms, ReadsKeyedAndArrayFormsWithTheTagAnywhere) {
    const InputSource empty_inline = InputSource::inline_value(Value::empty());
    const InputSource local_ref = InputSource::reference(DataRef::local("x"));
    struct Case {
        const char* text;
        InputSource want;
    };
    // In the second case data_ref holds 5, which is no DataRef at all, so the case passes only if
    // the key that belongs to the other variant is skipped rather than parsed.
    const std::vector<Case> cases = {
        {R"({"value":{"type":"Empty"},"source":"Inline"})", empty_inline},
        {R"({"source":"Inline","value":{"type":"Empty"},"data_ref":5})", empty_inline},  // the other variant's key
        {R"(["Inline",{"type":"Empty"}])", empty_inline},
        {R"({"source":0,"value":{"type":"Empty"}})", empty_inline},
        {R"({"source":1,"data_ref":{"type":"Local","path":"x"}})", local_ref},
        {R"(["Reference",{"path":"x","type":"Local"}])", local_ref},
    };
    for (const auto& c : cases) {
        auto got = test::read_json_tree<InputSource>(c.text);
        // The message is streamed only when the assertion fails, so error() is not called on a
        // result that holds a value. Stopping here also keeps the next line from dereferencing a
        // failed one.
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.text;
    }
    // MessagePack: tag as an index or a bin, the field under its position.
    EXPECT_EQ(test::read_msgpack_tree<InputSource>(bytes({0x92, 0x01, 0x92, 0xa5, "Local", 0xa1, "x"})).value(), local_ref);
    // 0x82 opens a map of two pairs. The first has the key source and a bin of six bytes (0xc4
    // 0x06) as its tag; the second has the integer key 0, which stands for the variant's first
    // field, value.
    EXPECT_EQ(test::read_msgpack_tree<InputSource>(bytes({0x82, 0xa6, "source", 0xc4, 0x06, "Inline", 0x00, 0x91, 0xa5, "Empty"}))
                  .value(),
              empty_inline);
    // The keyed layout is written and read back, so this holds whatever bytes the writer picks, as
    // long as both sides agree.
    EXPECT_EQ(test::read_msgpack_tree<InputSource>(test::msgpack_of(local_ref, wire::MsgPackLayout::Keyed)).value(), local_ref);
}

// The texts are compared whole, so rewording an error in the reader breaks this test. An index out
// of range (2) is an invalid value, while -1, 1.5 and true are invalid types. Lengths leave out
// the tag: a lone "Inline" has length 0, and one with two items after it has length 2.
TEST(InputSourceForms, RefusesWithTheReadersTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"5", "invalid type: integer `5`, expected internally tagged enum InputSource"},
        {R"("Inline")", R"(invalid type: string "Inline", expected internally tagged enum InputSource)"},
        {"{}", "missing field `source`"},
        {"[]", "missing field `source`"},
        {R"({"source":"Inline","source":"Inline","value":{"type":"Empty"}})", "duplicate field `source`"},
        {R"({"source":"inline"})", "unknown variant `inline`, expected `Inline` or `Reference`"},
        {R"({"source":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {R"({"source":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"source":-1})", "invalid type: integer `-1`, expected variant identifier"},
        {R"({"source":1.5})", "invalid type: floating point `1.5`, expected variant identifier"},
        {R"({"source":null})", "invalid type: null, expected variant identifier"},
        {R"({"source":[]})", "invalid type: sequence, expected variant identifier"},
        {R"({"source":"Inline"})", "missing field `value`"},
        {R"({"source":"Reference","value":{"type":"Empty"}})", "missing field `data_ref`"},
        {R"({"source":"Inline","value":{"type":"Empty"},"value":{"type":"Empty"}})", "duplicate field `value`"},
        {R"(["Inline"])", "invalid length 0, expected struct variant InputSource::Inline with 1 element"},
        {R"(["Reference"])", "invalid length 0, expected struct variant InputSource::Reference with 1 element"},
        {R"(["Inline",{"type":"Empty"},1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["Inline",5])", "invalid type: integer `5`, expected adjacently tagged enum Value"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(test::read_json_tree<InputSource>(c.text)), c.error) << c.text;
    // The second key is the boolean true (0xc3), neither a name nor a position. The error is about
    // the key, not the nil (0xc0) that follows it.
    EXPECT_EQ(error_of(test::read_msgpack_tree<InputSource>(bytes({0x82, 0xa6, "source", 0xa6, "Inline", 0xc3, 0xc0}))),
              "invalid type: boolean `true`, expected field identifier");
    EXPECT_EQ(error_of(test::read_msgpack_tree<InputSource>(bytes({0x91, 0xa6, "Inline"}))),
              "invalid length 0, expected struct variant InputSource::Inline with 1 element");
}

TEST(OutputDeliveryForms, SharesTheShapeUnderItsOwnTagAndNames) {
    EXPECT_EQ(test::read_json_tree<OutputDelivery>(R"({"value":{"type":"Empty"},"delivery":"Inline"})").value(),
              OutputDelivery::inline_value(Value::empty()));
    EXPECT_EQ(error_of(test::read_json_tree<OutputDelivery>(R"({"delivery":"Reference"})")), "missing field `data_ref`");
    // InputSource's tag name means nothing here: source is passed over as an unknown key, and the
    // error is about the absent delivery.
    EXPECT_EQ(error_of(test::read_json_tree<OutputDelivery>(R"({"source":"Inline"})")), "missing field `delivery`");
    EXPECT_EQ(error_of(test::read_json_tree<OutputDelivery>(R"(["Inline"])")),
              "invalid length 0, expected struct variant OutputDelivery::Inline with 1 element");
    EXPECT_EQ(error_of(test::read_json_tree<OutputDelivery>(R"(["Reference"])")),
              "invalid length 0, expected struct variant OutputDelivery::Reference with 1 element");
    EXPECT_EQ(error_of(test::read_json_tree<OutputDelivery>("null")),
              "invalid type: null, expected internally tagged enum OutputDelivery");
}

// The document form orders its keys differently from the written text: data_ref comes before
// delivery and path before type, where the writer puts the tag first. The two forms cannot be
// compared as text.
TEST(OutputDeliveryForms, DocumentFormAndDebugText) {
    EXPECT_EQ(wire::to_text(OutputDelivery::inline_value(Value::empty()).to_json_document()),
              R"({"delivery":"Inline","value":{"type":"Empty"}})");
    EXPECT_EQ(wire::to_text(OutputDelivery::reference(DataRef::local("/p")).to_json_document()),
              R"({"data_ref":{"path":"/p","type":"Local"},"delivery":"Reference"})");
    EXPECT_EQ(OutputDelivery::inline_value(Value::tensor({1.0, 0.5}, {2})).debug(),
              "Inline { value: Tensor { values: [1.0, 0.5], shape: [2] } }");
    EXPECT_EQ(OutputDelivery::reference(DataRef::local("/p")).debug(), R"(Reference { data_ref: Local { path: "/p" } })");
}

// The limit itself is already too large: 10 * 1024 * 1024 is 10,485,760, and only sizes below it
// travel inline.
TEST(OutputDeliveryForms, TenMebibytesOfTextAndMoreTravelByReference) {
    EXPECT_TRUE(travels_inline(0));
    EXPECT_TRUE(travels_inline(10'485'759));
    EXPECT_FALSE(travels_inline(10'485'760));
}

// A data store that answers every read with one fixed outcome.
class FixedStore final : public DataStore {
public:
    explicit FixedStore(Result<Value> answer) : answer_(std::move(answer)) {}
    // Only get matters to these tests; the other overrides are there because DataStore requires
    // them, and put fails so that nothing can seem to be stored.
    Result<DataRef> put(const CacheKey&, const Value&) const override {
        return std::unexpected(VornError::data_store("read only"));
    }
    Result<Value> get(const DataRef&) const override {
        // Counted before answering, so failed reads count too. The counter is mutable because get
        // is const.
        ++reads;
        return answer_;
    }
    Result<bool> exists(const DataRef&) const override { return false; }
    Status remove(const DataRef&) const override { return {}; }
    const StorageConfig& config() const override { return config_; }

    mutable int reads = 0;

private:
    Result<Value> answer_;
    StorageConfig config_{StorageConfig::Local{"/nowhere"}};
};

// Records the log events sent while it lives.
class LogCapture {
public:
    struct Seen {
        wire::LogLevel level;
        std::string target;
        std::string message;
    };
    LogCapture() {
        // The sink holds this, so the capture must stay at one address while installed. Target and
        // message are copied into strings, so the events can be read after the sink call has
        // returned.
        previous_ = wire::set_log_sink([this](const wire::LogEvent& e) {
            events.push_back({e.level, std::string(e.target), std::string(e.message)});
        });
    }
    // Putting the previous sink back happens before the members are destroyed, so no event can
    // reach an events vector that is already gone.
    ~LogCapture() { wire::set_log_sink(std::move(previous_)); }
    std::vector<Seen> events;

private:
    wire::LogSink previous_;
};

// GoogleTest builds a new fixture for each test, so files and captured events do not carry over.
// The order of the members matters: local is built from dir's path, and log comes last, so it sees
// only what happens once the store exists.
class InputSourceResolve : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    LocalDataStore local{dir.path()};
    LogCapture log;
};

TEST_F(InputSourceResolve, InlineGivesAnEqualCopyWithoutAskingAStore) {
    // This store would fail if asked, and reads shows whether it was asked at all.
    FixedStore shared(std::unexpected(VornError::data_store("down")));
    const InputSource in = InputSource::inline_value(Value::tensor({1.0, 2.0}, {2}));
    auto got = in.resolve(&shared, local);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value::tensor({1.0, 2.0}, {2}));
    EXPECT_EQ(shared.reads, 0);
    EXPECT_TRUE(log.events.empty());
}

// With no shared store (nullptr) the local one has to answer alone, both for a file it wrote
// itself and for a reference that carries its value inside.
TEST_F(InputSourceResolve, ReadsTheLocalStoresFilesAndInlineReferences) {
    auto ref = local.put(CacheKey::hash_data(std::string_view("k")), Value::json(wire::JsonArray{1, 2}));
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(InputSource::reference(*ref).resolve(nullptr, local).value(), Value::json(wire::JsonArray{1, 2}));
    EXPECT_EQ(InputSource::reference(DataRef::inline_value(Value::bytes({1}))).resolve(nullptr, local).value(),
              Value::bytes({1}));
    EXPECT_TRUE(log.events.empty());
}

TEST_F(InputSourceResolve, SharedStoreFirstThenLocalWithoutALogEvent) {
    FixedStore good(Value::bytes({9}));
    // The local store cannot read an S3 reference, so the bytes {9} can only have come from the
    // shared store.
    EXPECT_EQ(InputSource::reference(DataRef::s3("b", "k")).resolve(&good, local).value(), Value::bytes({9}));
    FixedStore failing(std::unexpected(VornError::data_store("down")));
    // The shared store fails with "down" and the local one then answers from the reference itself.
    // The read count of 1 proves that the shared store was asked first, and a failure that the
    // fallback makes good leaves no warning.
    auto got = InputSource::reference(DataRef::inline_value(Value::empty())).resolve(&failing, local);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, Value::empty());
    EXPECT_EQ(failing.reads, 1);
    EXPECT_TRUE(log.events.empty());
}

// When both stores fail, the error reported is the local store's: the second case expects its text
// and not the shared store's "down". An empty text marks a case where only the prefix is checked.
TEST_F(InputSourceResolve, AnUnreadableReferenceIsAnErrorWithOneWarning) {
    FixedStore failing(std::unexpected(VornError::data_store("down")));
    struct Case {
        DataRef ref;
        const DataStore* shared;
        std::string text;
    };
    const std::string prefix = "Failed to resolve DataRef: data store error: ";
    const std::vector<Case> cases = {
        {DataRef::s3("bucket", "key"), nullptr, prefix + "Cannot get non-local DataRef from LocalDataStore"},
        {DataRef::s3("bucket", "key"), &failing, prefix + "Cannot get non-local DataRef from LocalDataStore"},
        {DataRef::local((dir.path() / "missing.json").string()), nullptr, ""},
    };
    for (const auto& c : cases) {
        // The fixture's log lasts for the whole loop, so it is emptied here; otherwise the second
        // case would count two events.
        log.events.clear();
        auto got = InputSource::reference(c.ref).resolve(c.shared, local);
        ASSERT_FALSE(got);
        // Exactly one event is required even when two stores have failed. As an assertion it also
        // guards the events[0] accesses below.
        ASSERT_EQ(log.events.size(), 1U);
        EXPECT_EQ(log.events[0].level, wire::LogLevel::Warn);
        EXPECT_EQ(log.events[0].target, "vornify_worker::protocol");
        // The caller's error and the log line must be the same text, so checking the log message
        // below checks the error as well.
        EXPECT_EQ(got.error().message(), log.events[0].message);
        if (c.text.empty()) {
            // rfind with position 0 can match only at the start, so this is a starts-with test.
            EXPECT_EQ(log.events[0].message.rfind(prefix, 0), 0U) << log.events[0].message;
        } else {
            EXPECT_EQ(log.events[0].message, c.text);
        }
    }
}

}  // namespace
}  // namespace vorn
