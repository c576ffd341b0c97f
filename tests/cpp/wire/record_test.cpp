// Records and unions declared once: every form written and read back, and the
// reading rules (keys in any order, unknown keys, duplicates, missing fields,
// array forms too short or too long, index names) with their exact texts.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorn/wire/record.hpp"

namespace vorn::wire {
namespace {

// Checks a plain record, and a union built on records, in JSON, MessagePack and debug text. The
// job record is declared first and tied to its type by a Codec specialization, so that Assign can
// hold a Job as an ordinary field. Faults in a union read fall into two phases: those met while
// the text is walked and the tag resolved carry a line and column, and those met while the chosen
// variant's fields are read carry none.
struct Job {
    std::string id;
    std::optional<std::string> note;
    std::uint32_t step = 0;
    std::vector<std::string> tags;
    friend bool operator==(const Job&, const Job&) = default;
};

const Record<Job>& job_record() {
    // Array positions follow this list, so an array may stop before tags, the defaulted last
    // entry, but no earlier.
    static const Record<Job> r("Job", {
                                          field("id", &Job::id),
                                          field("note", &Job::note),
                                          field("step", &Job::step),
                                          defaulted("tags", &Job::tags),
                                      });
    return r;
}

struct Shutdown {
    std::string reason;
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Assign {
    Job job;
    friend bool operator==(const Assign&, const Assign&) = default;
};

}  // namespace

// An explicit specialization has to stand in a namespace that encloses the template, so the
// unnamed namespace is closed for it and reopened afterwards. It must also come before
// message_union, whose field for Assign::job needs a codec for Job.
template <>
struct Codec<Job> : RecordCodec<Job, job_record> {};

namespace {

using Message = std::variant<Shutdown, Ping, Assign>;

const Union<Message>& message_union() {
    static const Union<Message> u = Union<Message>::internal(
        "Message", "type",
        {
            Union<Message>::with_fields<Shutdown>(Record<Shutdown>("Shutdown", {field("reason", &Shutdown::reason)})),
            Union<Message>::unit<Ping>("Ping"),
            Union<Message>::with_fields<Assign>(Record<Assign>("Assign", {field("job", &Assign::job)})),
        });
    return u;
}

std::string error_of(const WireResult<Message>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(InternalUnion, WritesTagFirstThenFields) {
    EXPECT_EQ(message_union().to_json(Shutdown{""}), R"({"type":"Shutdown","reason":""})");
    EXPECT_EQ(message_union().to_json(Ping{}), R"({"type":"Ping"})");
    EXPECT_EQ(message_union().to_json(Assign{Job{"j", std::nullopt, 3, {"a"}}}),
              R"({"type":"Assign","job":{"id":"j","note":null,"step":3,"tags":["a"]}})");
}

TEST(InternalUnion, ReadsTagAnywhereAndArrayForm) {
    // Here reason stands before the tag, so its value is met before the variant that gives it a
    // type is known.
    EXPECT_EQ(message_union().from_json(R"({"reason":"x","type":"Shutdown"})").value(), Message(Shutdown{"x"}));
    EXPECT_EQ(message_union().from_json(R"(["Shutdown","x"])").value(), Message(Shutdown{"x"}));
    EXPECT_EQ(message_union().from_json(R"(["Ping"])").value(), Message(Ping{}));
    EXPECT_EQ(message_union().from_json(R"({"type":"Ping","extra":[1,{}]})").value(), Message(Ping{}));
}

TEST(InternalUnion, PhaseOneErrorsCarryPositions) {
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":"Bogus"})")),
              "unknown variant `Bogus`, expected one of `Shutdown`, `Ping`, `Assign` at line 1 column 15");
    EXPECT_EQ(error_of(message_union().from_json("[]")), "missing field `type` at line 1 column 2");
    EXPECT_EQ(error_of(message_union().from_json("")), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(error_of(message_union().from_json(R"("Ping")")),
              "invalid type: string \"Ping\", expected internally tagged enum Message at line 1 column 6");
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":1})")),
              "invalid type: integer `1`, expected variant identifier at line 1 column 9");
    // The object ends at column 15, the space is column 16 and the stray x is column 17.
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":"Ping"} x)")), "trailing characters at line 1 column 17");
}

TEST(InternalUnion, PhaseTwoErrorsHaveNoPosition) {
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":"Shutdown"})")), "missing field `reason`");
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":"Shutdown","reason":"a","reason":"b"})")),
              "duplicate field `reason`");
    // The length is what remains after the tag: one element for Ping here, none for Assign in the
    // next check.
    EXPECT_EQ(error_of(message_union().from_json(R"(["Ping",1])")),
              "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(error_of(message_union().from_json(R"(["Assign"])")),
              "invalid length 0, expected struct variant Message::Assign with 1 element");
    // 4294967296 is 2^32, one more than a u32 can hold, so it is refused and not wrapped round to
    // 0.
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":"Assign","job":{"id":"j","note":null,"step":4294967296}})")),
              "invalid value: integer `4294967296`, expected u32");
    // A number written with a fraction is refused for an integer field even when the fraction is
    // zero.
    EXPECT_EQ(error_of(message_union().from_json(R"({"type":"Assign","job":{"id":"j","step":1.0}})")),
              "invalid type: floating point `1.0`, expected u32");
}

TEST(Record, OptionalAndDefaultedFieldsFollowTheirRules) {
    auto keyed = job_record().from_json(R"({"step":2,"id":"a"})");
    // ASSERT_TRUE leaves the test on failure, before the result is dereferenced below.
    ASSERT_TRUE(keyed) << keyed.error().message();
    EXPECT_EQ(*keyed, (Job{"a", std::nullopt, 2, {}}));
    auto short_array = job_record().from_json(R"(["a",null,2])");
    ASSERT_TRUE(short_array) << short_array.error().message();
    EXPECT_EQ(short_array->tags, std::vector<std::string>{});
    // The note may be missing from an object but has to stand in an array, where leaving it out
    // would shift the fields behind it. The record is read here without the union around it, so
    // the error has a position: column 5, the closing bracket.
    auto missing_optional = job_record().from_json(R"(["a"])");
    EXPECT_EQ(missing_optional.error().message(), "invalid length 1, expected struct Job with 4 elements at line 1 column 5");
}

TEST(Record, MsgPackCompactAndKeyedRoundTrip) {
    Job j{"id", std::string("n"), 300, {"x", "y"}};
    auto compact = job_record().to_msgpack(j);
    // The high half of the byte gives the form and the low half the count: 0x94 is an array of
    // four, and 0x84 further down is a map of four pairs.
    EXPECT_EQ(compact.front(), 0x94);
    EXPECT_EQ(job_record().from_msgpack(compact).value(), j);
    auto keyed = job_record().to_msgpack(j, MsgPackLayout::Keyed);
    EXPECT_EQ(keyed.front(), 0x84);
    EXPECT_EQ(job_record().from_msgpack(keyed).value(), j);
    Message m = Assign{j};
    EXPECT_EQ(message_union().from_msgpack(message_union().to_msgpack(m)).value(), m);
    EXPECT_EQ(message_union().from_msgpack(message_union().to_msgpack(m, MsgPackLayout::Keyed)).value(), m);
}

TEST(Record, DebugTextNamesFieldsInOrder) {
    // Debug text shows the empty optional as None, where JSON has null, and escapes the quote
    // inside id.
    EXPECT_EQ(job_record().debug(Job{"a\"b", std::nullopt, 1, {"t"}}),
              R"(Job { id: "a\"b", note: None, step: 1, tags: ["t"] })");
    EXPECT_EQ(message_union().debug(Ping{}), "Ping");
}

}  // namespace
}  // namespace vorn::wire
