/*
 * Tests the client's HTTP uploads, downloads and worker list against a scripted server on the
 * local machine. Each test gives the server a handler, makes the client call, then checks both the
 * result and the requests the server recorded. Handlers run on the server's thread, so what they
 * capture by reference is declared before the server and outlives it. Failure tests also check
 * that error texts say which step failed and leave the token out.
 */
#include "vorn/client/http_transfers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "client/http_test_server.hpp"
#include "vorn/client/redact.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/url_query.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"

namespace vorn::client {
namespace {

using test::CannedResponse;
using test::HttpTestServer;
using test::SeenRequest;

// Lets a MessagePack body, which is bytes, go into the string body of a CannedResponse.
std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A port that nothing listens on.
unsigned short closed_port() {
    // Binding to port 0 lets the system choose a free port. The acceptor closes on return, so a
    // later connection to that port finds no listener.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

const Value kTensor = Value::tensor({1.0, 2.5}, {2});
// The space and the "&" in the path matter: sent unencoded, the "&" would end the ref parameter of
// a download's query.
const DataRef kRef = DataRef::local("/tmp/x y&z.json");

TEST(HttpUpload, PostsTheValueWithTheTokenAndReadsTheReference) {
    // Answers 201 rather than 200, so the upload must take other success codes too.
    HttpTestServer server([](const SeenRequest&) { return CannedResponse{201, data_ref_to_json_text(kRef)}; });
    // The address has the ws scheme, as workers are listed, yet the upload must reach the server
    // over plain HTTP. The token holds characters that a query has to encode.
    auto ref = upload_value(kTensor, server.base("ws"), std::string("t&k n"));
    ASSERT_TRUE(ref) << ref.error().message();
    EXPECT_EQ(*ref, kRef);
    // The slash at the end must not turn the target into "//upload".
    auto ref_without_token = upload_value(kTensor, server.base("ws") + "/", std::nullopt);
    ASSERT_TRUE(ref_without_token) << ref_without_token.error().message();

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    // Form encoding: "&" becomes "%26" and the space becomes "+".
    EXPECT_EQ(seen[0].target, "/upload?token=t%26k+n");
    EXPECT_EQ(seen[0].content_type, "application/json");
    EXPECT_EQ(seen[0].body, value_to_json_text(kTensor));
    EXPECT_EQ(seen[1].target, "/upload");
}

// Each row is one answer and the error text it must give. No row may lead to a second request,
// even those with a Retry-After.
TEST(HttpUpload, FailuresNameTheStepAndNeverTheToken) {
    const std::string token = "upl0ad-secret";
    struct Case {
        unsigned status;
        std::string body;
        std::string expected_start;
        // Empty means that no Retry-After header is sent.
        std::string retry_after = {};
    };
    const Case cases[] = {
        {500, "", "HTTP upload failed: 500 Internal Server Error"},
        // A wrong token is named as the WebSocket handshake names it.
        {401, "", "HTTP upload failed: 401 Unauthorized: the token was refused"},
        {413, "upload refused: 9 bytes announced; this worker takes uploads of at most 8 bytes",
         "HTTP upload failed: 413 Payload Too Large: upload refused: 9 bytes announced; this worker takes uploads of "
         "at most 8 bytes"},
        {507, "upload refused: no room on the worker's disk: storing it needs 9 bytes, 4 are free",
         "HTTP upload failed: 507 Insufficient Storage: upload refused: no room on the worker's disk: storing it "
         "needs 9 bytes, 4 are free"},
        // Every refusal with a body shows it: a worker that waited for memory in vain says so.
        {503, "upload refused after 30 s of waiting for memory: it needs 9 bytes, 1 of 8 are free",
         "HTTP upload failed: 503 Service Unavailable: upload refused after 30 s of waiting for memory: it needs 9 "
         "bytes, 1 of 8 are free"},
        {500, "<html>a proxy's page</html>",
         "HTTP upload failed: 500 Internal Server Error: <html>a proxy's page</html>"},
        // The worker's text never shows the token, whatever it holds.
        {507, "upload refused for upl0ad-secret",
         "HTTP upload failed: 507 Insufficient Storage: upload refused for " + std::string(kRedacted)},
        // Told to wait longer than a client ever waits at once, or not in
        // seconds, or for another refusal than room: it fails at once.
        {507, "no room", "HTTP upload failed: 507 Insufficient Storage: no room", "3600"},
        {507, "no room", "HTTP upload failed: 507 Insufficient Storage: no room", "Wed, 21 Oct 2037 07:28:00 GMT"},
        {503, "busy", "HTTP upload failed: 503 Service Unavailable: busy", "1"},
        // A code HTTP gives no phrase is shown as the coordinator's failure line shows it.
        {499, "", "HTTP upload failed: 499 <unknown status code>"},
        {200, "{\"path\":\"x\"}", "parse upload response: "},
        {200, "not json", "parse upload response: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_start);
        // A new server for each row, so its count of requests starts at zero. The empty third
        // field means no Location header.
        HttpTestServer server([&](const SeenRequest&) { return CannedResponse{c.status, c.body, "", c.retry_after}; });
        auto ref = upload_value(kTensor, server.base("ws"), token);
        ASSERT_FALSE(ref);
        // Only the start is compared here, since the rows with status 200 end in the parser's own
        // words.
        EXPECT_TRUE(ref.error().message().starts_with(c.expected_start)) << ref.error().message();
        EXPECT_EQ(ref.error().message().find(token), std::string::npos);
        EXPECT_EQ(server.requests().size(), 1u);
        // For refusals the expected text is the whole message, so nothing may follow it.
        if (c.status != 200) {
            EXPECT_EQ(ref.error().message(), c.expected_start);
        }
    }
    // The same 401 reads differently when the client had no token to send: it asks for one instead
    // of calling it refused.
    HttpTestServer needs_token([](const SeenRequest&) { return CannedResponse{401, ""}; });
    auto without_token = upload_value(kTensor, needs_token.base("ws"), std::nullopt);
    ASSERT_FALSE(without_token);
    EXPECT_EQ(without_token.error().message(),
              "HTTP upload failed: 401 Unauthorized: a token is needed and none was given");
    // No answer comes at all here, so the text starts with "HTTP upload: " and has no "failed"
    // with a status.
    auto unreachable = upload_value(kTensor, "ws://127.0.0.1:" + std::to_string(closed_port()), token);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("HTTP upload: ")) << unreachable.error().message();
    EXPECT_EQ(unreachable.error().message().find(token), std::string::npos);
}

// An upload the worker refuses for now (507 with a Retry-After: held values
// take its disk) is sent again as told (a second at least), the same body
// each time, and stored.
TEST(HttpUpload, RetriesARefusalForNowAsTold) {
    for (const std::string told : {"1", "0"}) {
        SCOPED_TRACE("Retry-After: " + told);
        // Counted on the server's thread, hence atomic.
        std::atomic<int> seen{0};
        HttpTestServer server([&](const SeenRequest&) {
            // Only the first request is refused; the count is already 1 when the second arrives.
            if (seen++ == 0) return CannedResponse{507, "upload refused: no room on the worker's disk: held", "", told};
            return CannedResponse{200, data_ref_to_json_text(kRef)};
        });
        const auto start = std::chrono::steady_clock::now();
        auto ref = upload_value(kTensor, server.base("ws"), std::nullopt);
        // Measured with the steady clock, which a change of the system time does not move.
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(ref) << ref.error().message();
        EXPECT_EQ(*ref, kRef);
        const auto requests = server.requests();
        // Stops the test here if a request is missing, as the checks below index both.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[1].target, requests[0].target);
        // Sent again, it asks first: a worker that would refuse it again
        // answers before its body.
        EXPECT_EQ(requests[0].expect, "");
        EXPECT_EQ(requests[1].expect, "100-continue");
        // It waited before trying again.
        EXPECT_GE(took, std::chrono::seconds(1));
    }
}

// The retries end with the worker's reason once the next one would start
// past their bound: the limit beyond the longest wait announced, counted from
// the first refusal.
TEST(HttpUpload, RetriesEndAtTheirBound) {
    HttpTestServer server([](const SeenRequest&) {
        return CannedResponse{507, "upload refused: no room on the worker's disk", "", "1"};
    });
    TransferOptions options;
    // With a limit of zero, the bound is just the announced wait: 0 s + 1 s = 1 s after the first
    // refusal. A retry at 1 s still fits.
    options.upload_retry_limit = std::chrono::seconds(0);
    auto ref = upload_value(kTensor, server.base("ws"), std::nullopt, options);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().message(),
              "HTTP upload failed: 507 Insufficient Storage: upload refused: no room on the worker's disk");
    // Sent at once, then a second after: a third would start 2 s after the first refusal.
    EXPECT_EQ(server.requests().size(), 2u);
}

// Ctrl-C while an upload waits to be sent again ends the wait: the upload
// fails at once, never sent a second time.
TEST(HttpUpload, AWaitForARetryGivesWayToAnInterrupt) {
    HttpTestServer server([](const SeenRequest&) {
        // Long enough that a client which ignored the interrupt would hold the test for most of a
        // minute, yet short enough that the client takes up the wait, unlike the 3600 above.
        return CannedResponse{507, "upload refused: no room on the worker's disk", "", "50"};
    });
    TransferOptions options;
    // Turns true only after the first answer is written whole, so the interrupt cannot stop the
    // upload before the server has seen it.
    options.interrupted = [&server] { return server.answered() > 0; };
    auto ref = upload_value(kTensor, server.base("ws"), std::nullopt, options);
    ASSERT_FALSE(ref);
    // The start without "failed" tells an interrupted wait from a reported 507, which would read
    // "HTTP upload failed: 507".
    EXPECT_TRUE(ref.error().message().starts_with("HTTP upload: ")) << ref.error().message();
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpDownload, ReadsMessagePackOrJsonBodies) {
    const Value json_value = Value::json(wire::JsonObject{});
    // The server sends no Content-Type, so the client has to tell the two forms apart by the body
    // itself. Both rows go through the same call and must give back an equal value.
    for (const auto& [body, expected] : {std::pair{as_text(value_to_msgpack(kTensor)), kTensor},
                                         std::pair{value_to_json_text(json_value), json_value}}) {
        // The pairs live until the loop ends, so the handler may hold the body by reference.
        HttpTestServer server([&body](const SeenRequest&) { return CannedResponse{200, body}; });
        auto value = resolve_output(OutputDelivery::reference(kRef), server.base("ws"), std::string("tok en"));
        ASSERT_TRUE(value) << value.error().message();
        EXPECT_EQ(*value, expected);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "GET");
        // The reference comes first and the token second, each form-encoded on its own.
        EXPECT_EQ(seen[0].target,
                  "/download?ref=" + form_encode(data_ref_to_json_text(kRef)) + "&token=tok+en");
    }
}

TEST(HttpDownload, WithoutATokenSendsOnlyTheReference) {
    HttpTestServer server([](const SeenRequest&) { return CannedResponse{200, value_to_json_text(kTensor)}; });
    ASSERT_TRUE(resolve_output(OutputDelivery::reference(kRef), server.base("ws"), std::nullopt));
    // Uses at(), which throws if no request came, so the test fails instead of reading past the
    // end.
    EXPECT_EQ(server.requests().at(0).target, "/download?ref=" + form_encode(data_ref_to_json_text(kRef)));
}

// The download side of the same promise. Rows with an error status stop at the status; rows with
// 200 get as far as reading the body and fail there.
TEST(HttpDownload, FailuresNameTheStepAndNeverTheToken) {
    const std::string token = "d0wnload-secret";
    const std::pair<CannedResponse, std::string> cases[] = {
        {{404, ""}, "HTTP download failed: 404 Not Found"},
        {{401, ""}, "HTTP download failed: 401 Unauthorized: the token was refused"},
        {{503, "{}"}, "HTTP download failed: 503 Service Unavailable"},
        {{444, ""}, "HTTP download failed: 444 <unknown status code>"},
        {{200, "neither"}, "deserialize download: "},
        {{200, "{\"type\":\"Nope\"}"}, "deserialize download: "},
    };
    for (const auto& [canned, expected_start] : cases) {
        SCOPED_TRACE(expected_start);
        HttpTestServer server([&canned](const SeenRequest&) { return canned; });
        auto value = resolve_output(OutputDelivery::reference(kRef), server.base("ws"), token);
        ASSERT_FALSE(value);
        // Only the start is checked, because the reader's own explanation follows it in the last
        // two rows.
        EXPECT_TRUE(value.error().message().starts_with(expected_start)) << value.error().message();
        EXPECT_EQ(value.error().message().find(token), std::string::npos);
    }
    // As for uploads, a 401 without a token says that one is needed.
    HttpTestServer needs_token([](const SeenRequest&) { return CannedResponse{401, ""}; });
    auto without_token = resolve_output(OutputDelivery::reference(kRef), needs_token.base("ws"), std::nullopt);
    ASSERT_FALSE(without_token);
    EXPECT_EQ(without_token.error().message(),
              "HTTP download failed: 401 Unauthorized: a token is needed and none was given");
    auto unreachable =
        resolve_output(OutputDelivery::reference(kRef), "ws://127.0.0.1:" + std::to_string(closed_port()), token);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message().starts_with("HTTP download: ")) << unreachable.error().message();
    EXPECT_EQ(unreachable.error().message().find(token), std::string::npos);
}

TEST(HttpDownload, InlineOutputMakesNoRequest) {
    // Answers 500, so a client that asked the server after all would fail here as well as in the
    // check of the requests.
    HttpTestServer server([](const SeenRequest&) { return CannedResponse{500, ""}; });
    auto value = resolve_output(OutputDelivery::inline_value(kTensor), server.base("ws"), std::nullopt);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, kTensor);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransfers, RefuseOtherProtocols) {
    // Calls the download directly with a full address. The scheme must be turned down with an
    // error, not read as a local file.
    auto value = http_download("file:///etc/passwd", "{}", std::nullopt);
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().message().starts_with("HTTP download: ")) << value.error().message();
}

TEST(HttpTransfers, DoNotFollowRedirects) {
    // Would answer with a readable value, so a client that followed the redirect would succeed and
    // be noticed. Declared first, since the other server's answer needs its port.
    HttpTestServer target([](const SeenRequest&) { return CannedResponse{200, value_to_json_text(kTensor)}; });
    // A redirect answer is no success, whatever its Location says.
    const std::string elsewhere = target.base() + "/download";
    HttpTestServer redirecting([&](const SeenRequest&) { return CannedResponse{302, "", elsewhere}; });
    // This address has the http scheme, which is accepted as well as ws.
    auto value = resolve_output(OutputDelivery::reference(kRef), redirecting.base(), std::nullopt);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "HTTP download failed: 302 Found");
    EXPECT_TRUE(target.requests().empty());
}

TEST(CoordinatorWorkerList, ReturnsTheBodyWhateverTheStatus) {
    // The status is an error, yet the body still has to reach the caller unchanged.
    HttpTestServer server([](const SeenRequest&) { return CannedResponse{500, "[{\"address\":\"ws://w\"}]"}; });
    EXPECT_EQ(fetch_worker_list(server.base(), std::string("c t")), "[{\"address\":\"ws://w\"}]");
    EXPECT_EQ(fetch_worker_list(server.base(), std::nullopt), "[{\"address\":\"ws://w\"}]");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    // The token goes into the query in the same form encoding, and without one the query is left
    // out altogether.
    EXPECT_EQ(seen[0].target, "/workers?token=c+t");
    EXPECT_EQ(seen[1].target, "/workers");
    // Nothing is returned only when no answer came, which keeps an unreachable coordinator apart
    // from one that answered with an error.
    EXPECT_EQ(fetch_worker_list("http://127.0.0.1:" + std::to_string(closed_port()), std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vorn::client
