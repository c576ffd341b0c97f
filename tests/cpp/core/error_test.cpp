/*
 * Pins the texts of VornError and the form of timestamp ids. A table pairs errors with their plain
 * message and their debug text. The id tests give util::timestamp_id_at fixed clock points to get
 * exact results, while util::timestamp_id reads the current clock and can be checked only by its
 * shape.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "vorn/core/error.hpp"
#include "vorn/core/util.hpp"

namespace vorn {
namespace {

// message inserts the texts as they are, while debug puts them in quotes and escapes them: a raw
// newline in the first becomes a backslash and an n in the second.
struct MessageCase {
    VornError error;
    const char* message;
    const char* debug;
};

TEST(VornErrorTest, RendersMessageAndDebugTexts) {
    const MessageCase cases[] = {
        {VornError::requires_labels(), "filter requires labels (y) but none were provided", "RequiresLabels"},
        {VornError::cache("k"), "cache error: k", "Cache(\"k\")"},
        {VornError::compilation("duplicate node id: `a`"), "compilation error: duplicate node id: `a`",
         "Compilation(\"duplicate node id: `a`\")"},
        {VornError::execution("n1", "a: b: c"), "execution error at node `n1`: a: b: c",
         "Execution { node_id: \"n1\", message: \"a: b: c\" }"},
        {VornError::pruned(3, "slow"), "trial pruned at step 3: slow", "Pruned { step: 3, reason: \"slow\" }"},
        {VornError::schema_mismatch("f64", "json"), "schema mismatch: expected f64, got json",
         "SchemaMismatch { expected: \"f64\", got: \"json\" }"},
        {VornError::node_not_found("x"), "node `x` not found in graph", "NodeNotFound(\"x\")"},
        {VornError::cycle_detected(), "cycle detected in graph", "CycleDetected"},
        {VornError::serialization("s"), "serialization error: s", "Serialization(\"s\")"},
        {VornError::data_store("d"), "data store error: d", "DataStore(\"d\")"},
        {VornError::other("plain text"), "plain text", "Other(\"plain text\")"},
        {VornError::other(""), "", "Other(\"\")"},
        {VornError::other("q\"\\\n\t"), "q\"\\\n\t", "Other(\"q\\\"\\\\\\n\\t\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(VornErrorTest, IoUsesThePlatformMessage) {
    // The wording of a system error differs between platforms, so the expected text is taken from
    // the same std::error_code.
    auto e = VornError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.message(), "io error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST(TimestampIdTest, WritesNanosecondsSinceEpochInLowerHex) {
    using namespace std::chrono;
    // 1,000,000,000 ns is 0x3b9aca00; adding 0x2a gives 0x3b9aca2a.
    system_clock::time_point t{duration_cast<system_clock::duration>(seconds(1) + nanoseconds(0x2a))};
    EXPECT_EQ(util::timestamp_id_at("run", t), "run_" + std::string("3b9aca2a"));
    // An empty prefix still leaves the underscore.
    EXPECT_EQ(util::timestamp_id_at("", t).substr(0, 1), "_");
}

TEST(TimestampIdTest, ClockBeforeEpochGivesZero) {
    using namespace std::chrono;
    system_clock::time_point t{-duration_cast<system_clock::duration>(seconds(5))};
    // A negative count is clamped to 0 and gets neither a sign nor a wrapped value.
    EXPECT_EQ(util::timestamp_id_at("graph_fit", t), "graph_fit_0");
    EXPECT_EQ(util::timestamp_id_at("x", system_clock::time_point{}), "x_0");
}

TEST(TimestampIdTest, CurrentClockGivesHexDigitsAfterThePrefix) {
    std::string id = util::timestamp_id("stream");
    ASSERT_EQ(id.rfind("stream_", 0), 0u);
    // 7 is the length of "stream_".
    std::string digits = id.substr(7);
    // The smallest 15-digit hex number, 16^14 ns, is about 834 days, so a clock set later than
    // 1972 passes.
    EXPECT_GE(digits.size(), 15u);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(digits[0], '0');
}

}  // namespace
}  // namespace vorn
