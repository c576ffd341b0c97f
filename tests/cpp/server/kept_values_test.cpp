// The values the worker's store keeps for reuse after an upload: held to the
// worker's memory budget, given up when a message needs their room, and gone
// at their time though nothing is stored after them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "server_fixture.hpp"
#include "test_peer.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/store/recent_values.hpp"

namespace vorn::server::test {
namespace {

using namespace std::chrono_literals;

// A client's upload of `n` integers.
std::string integers(std::size_t n) {
    wire::JsonArray xs;
    xs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) xs.emplace_back(static_cast<std::int64_t>(i));
    return value_to_json_text(Value::json(wire::Json(std::move(xs))));
}

// What the budget holds for a text message: its bytes and what decoding
// them builds.
std::uint64_t needs(const std::string& text) {
    const DecodeEstimate e = estimate_control_message(text);
    return text.size() + e.decoding + e.text;
}

// A text message the worker cannot read (a string where a message belongs)
// that needs about `bytes` of the budget.
std::string message_needing(std::uint64_t bytes) {
    const std::string sample = "\"" + std::string(std::size_t{1} << 20, 'x') + "\"";
    const double per_byte = static_cast<double>(needs(sample)) / static_cast<double>(sample.size());
    return "\"" + std::string(static_cast<std::size_t>(static_cast<double>(bytes) / per_byte), 'x') + "\"";
}

// Uploads `body`; once the upload's own reservations have gone, what the
// budget still holds (the value kept for its plan, and its text).
std::uint64_t upload_and_rest(ServedWorker& w, const std::string& body) {
    const HttpAnswer up = http_request(w.port(), http::verb::post, "/upload", body);
    EXPECT_EQ(up.status, 200U) << up.body;
    EXPECT_EQ(w.state().local_store->recent()->size(), 1U);
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_audit().reservations_holding <= 1; }));
    return w.server->memory_held();
}

TEST(KeptValues, HoldTheirRoomInTheBudgetAndGiveItUpToAMessageThatNeedsIt) {
    constexpr std::uint64_t kBudget = std::uint64_t{64} << 20;
    ServedConfig config;
    config.limits.memory_budget_bytes = kBudget;
    ServedWorker w(config);
    const std::string body = integers(500'000);
    const std::uint64_t kept = upload_and_rest(w, body);
    EXPECT_GE(kept, body.size()) << "the value kept and its text are not counted";

    // Fits the budget only without the value kept: it goes, and the message
    // is served.
    const std::string message = message_needing(kBudget - kept / 2);
    ASSERT_GT(needs(message), kBudget - kept);
    ASSERT_LE(needs(message), kBudget);
    WsPeer peer(w.port());
    peer.send_text(message);
    EXPECT_TRUE(peer.read_text().starts_with(R"({"error": "invalid message: )"));
    EXPECT_EQ(w.state().local_store->recent()->size(), 0U);
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
}

TEST(KeptValues, GoAtTheirTimeThoughNothingIsStoredAfterThem) {
    ServedWorker w;
    store::RecentValues& recent = *w.state().local_store->recent();
    EXPECT_GT(upload_and_rest(w, integers(100'000)), 0U);

    // Their time made short: the value goes with its room, and nothing else
    // is stored or read.
    recent.set_limits({4, std::size_t{128} << 20, 50ms});
    EXPECT_TRUE(ServedWorker::eventually([&] { return recent.size() == 0; }));
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->memory_held() == 0; }));
}

}  // namespace
}  // namespace vorn::server::test
