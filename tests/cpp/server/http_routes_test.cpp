#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/log_capture.hpp"
#include "server_fixture.hpp"
#include "test_peer.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::server::test {
namespace {

Value sample_tensor() { return Value::tensor({1.5, -2.0, 3.25, 1e300, 0.0, -0.0}, {2, 3}); }

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

HttpAnswer upload(std::uint16_t port, std::string body, std::string query = {}) {
    return http_request(port, http::verb::post, "/upload" + query, std::move(body), "application/octet-stream");
}

HttpAnswer download(std::uint16_t port, std::string_view ref_text, std::string extra = {}) {
    return http_get(port, "/download?ref=" + url_encode(ref_text) + extra);
}

// A GET of "/ws" carrying the upgrade headers (or not); the answer's status.
unsigned ws_status(std::uint16_t port, std::string target, bool upgrade_headers) {
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (upgrade_headers) {
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::sec_websocket_version, "13");
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.result_int();
}

TEST(HttpRoutes, HealthAndInfoNeedNoToken) {
    ServedWorker w({.token = "secret"});
    const auto health = http_get(w.port(), "/health");
    EXPECT_EQ(health.status, 200U);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.content_type, "text/plain; charset=utf-8");

    const auto info = http_get(w.port(), "/info");
    EXPECT_EQ(info.status, 200U);
    EXPECT_EQ(info.content_type, "application/json");
    // Keys sorted at every level, unlike the message's text form.
    EXPECT_EQ(info.body,
              R"({"capabilities":{"cpu_cores":2,"gpus":[],"python_envs":[],"ram_bytes":1099511627776,)"
              R"("tags":["cpu","test"]},"type":"Register","worker_id":"w-test"})");
}

TEST(HttpRoutes, UploadThenDownloadRoundTripsJsonAndMessagePackBodies) {
    ServedWorker w;
    std::vector<double> many(150'000);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) / 3.0;
    // The last one's bodies are over a mebibyte: their key is hashed on a thread of its own.
    const Value values[] = {sample_tensor(), Value::json(wire::Json(wire::JsonObject{{"k", wire::Json("v")}})),
                            Value::bytes({0, 1, 255}), Value::empty(), Value::tensor(std::move(many), {150'000})};
    for (const auto& v : values) {
        const std::string bodies[] = {value_to_json_text(v), as_text(value_to_msgpack(v)),
                                      as_text(value_to_msgpack(v, wire::MsgPackLayout::Keyed))};
        for (const auto& body : bodies) {
            const auto up = upload(w.port(), body);
            ASSERT_EQ(up.status, 200U) << body;
            EXPECT_EQ(up.content_type, "application/json");
            auto ref = data_ref_from_json_text(up.body);
            ASSERT_TRUE(ref) << up.body;
            const auto* local = ref->get_if<DataRef::Local>();
            ASSERT_NE(local, nullptr);
            // Named by the key of the body's bytes, keys of the answer sorted.
            const auto hex = CacheKey::hash_data(body).to_hex();
            EXPECT_TRUE(local->path.ends_with("/" + hex)) << local->path;
            EXPECT_TRUE(up.body.starts_with(R"({"path":)")) << up.body;

            const auto down = download(w.port(), up.body);
            ASSERT_EQ(down.status, 200U);
            EXPECT_EQ(down.content_type, "application/json");
            // The stored compact text, exactly as the codec writes the value.
            EXPECT_EQ(down.body, value_to_json_text(v));
            auto back = value_from_json_text(down.body);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, v);

            // The same bytes again: the same reference.
            EXPECT_EQ(upload(w.port(), body).body, up.body);
            // The key alone serves it too.
            EXPECT_EQ(download(w.port(), data_ref_to_json_text(DataRef::cached(CacheKey::hash_data(body)))).status,
                      200U);
        }
    }
}

// Lists of numbers longer than a length header lets the reader pre-size
// (131,072), as any MessagePack library writes ["Json", [...]]: one a
// reader once grew an element at a time, each growth copying the whole list.
TEST(HttpRoutes, AMessagePackListOfSmallNumbersPastItsHeadersTrustIsStoredAndReadsBack) {
    ServedWorker w;
    constexpr std::size_t n = 200'000;
    struct Case {
        const char* name;
        std::function<wire::Json(std::size_t)> element;
    };
    const Case cases[] = {
        {"zeros", [](std::size_t) { return wire::Json(0); }},
        {"counting up", [](std::size_t i) { return wire::Json(i); }},
        {"floats and integers in turn",
         [](std::size_t i) { return i % 2 ? wire::Json(i) : wire::Json(static_cast<double>(i) + 0.5); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wire::JsonArray list;
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) list.push_back(c.element(i));
        const Value v = Value::json(wire::Json(std::move(list)));
        const std::string body = as_text(value_to_msgpack(v));
        ASSERT_TRUE(body.starts_with("\x92\xa4Json\xdd")) << "not the compact form";
        const auto up = upload(w.port(), body);
        ASSERT_EQ(up.status, 200U) << up.body;
        const auto down = download(w.port(), up.body);
        ASSERT_EQ(down.status, 200U);
        EXPECT_EQ(down.body, value_to_json_text(v));
        auto back = value_from_json_text(down.body);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
    }
}

// A file in the store that is no whole stored value (left empty or cut short
// by a crash before it reached the disk) is refused, not sent.
TEST(HttpRoutes, DownloadRefusesAFileWithoutAStoredValuesShape) {
    ServedWorker w;
    const std::string whole = value_to_json_text(sample_tensor());
    const auto key = CacheKey::hash_data("k");
    const std::string files[] = {"", whole.substr(0, whole.size() / 2), std::string(16, '\0'), "[1,2]", "null"};
    for (const auto& content : files) {
        std::ofstream(w.store_dir() / key.to_hex(), std::ios::binary | std::ios::trunc) << content;
        EXPECT_EQ(download(w.port(), data_ref_to_json_text(DataRef::cached(key))).status, 404U) << content;
    }
    std::ofstream(w.store_dir() / key.to_hex(), std::ios::binary | std::ios::trunc) << whole;
    EXPECT_EQ(download(w.port(), data_ref_to_json_text(DataRef::cached(key))).body, whole);
}

// Equal, NaN counting as equal to NaN.
bool same_values(const Value& a, const Value& b) {
    if (!a.is_tensor() || !b.is_tensor()) return a == b;
    const auto& x = a.as_tensor().values;
    const auto& y = b.as_tensor().values;
    if (a.as_tensor().shape != b.as_tensor().shape || x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::isnan(x[i]) ? !std::isnan(y[i]) : x[i] != y[i]) return false;
    return true;
}

// Values whose decoding from a body might differ from reading their stored
// text back; the value kept for the plan must be the one a read would give.
std::vector<Value> awkward_values() {
    wire::JsonObject obj{{"z", wire::Json(std::uint64_t{18446744073709551615ULL})},
                         {"a", wire::Json(std::int64_t{-9223372036854775807LL - 1})},
                         {"f", wire::Json(2.0)},
                         {"g", wire::Json(-0.0)},
                         {"t", wire::Json("\u00e9\"\\\n\u2028")},
                         {"n", wire::Json(nullptr)},
                         {"e", wire::Json(wire::JsonObject{})},
                         {"l", wire::Json(wire::JsonArray{wire::Json(1e-7), wire::Json(5e-324), wire::Json(true)})}};
    const double inf = std::numeric_limits<double>::infinity();
    return {Value::tensor({-0.0, 1e300, 5e-324, 0.1, 123456789.125}, {5}),
            // No text spelling: written as null, read back as NaN.
            Value::tensor({std::numeric_limits<double>::quiet_NaN(), inf, -inf, 2.0}, {4}),
            Value::tensor({}, {0}),
            Value::json(wire::Json(std::move(obj))),
            Value::json(wire::Json(1.0)),
            Value::bytes({0, 1, 255}),
            Value::empty()};
}

TEST(HttpRoutes, AnUploadIsKeptDecodedForOneReadBackEqualToTheStoredText) {
    ServedWorker w;
    const LocalDataStore& store = *w.state().local_store;
    for (const auto& v : awkward_values()) {
        const std::string bodies[] = {value_to_json_text(v), as_text(value_to_msgpack(v)),
                                      as_text(value_to_msgpack(v, wire::MsgPackLayout::Keyed))};
        for (const auto& body : bodies) {
            SCOPED_TRACE(value_to_json_text(v) + " from " + body);
            const auto up = upload(w.port(), body);
            ASSERT_EQ(up.status, 200U);
            auto ref = data_ref_from_json_text(up.body);
            ASSERT_TRUE(ref);
            ASSERT_EQ(store.recent()->size(), 1U);
            auto kept = store.get(*ref);
            EXPECT_EQ(store.recent()->size(), 0U);  // served from memory, once
            auto reread = store.get(*ref);
            ASSERT_TRUE(kept && reread);
            EXPECT_TRUE(same_values(*kept, *reread)) << value_to_json_text(*kept);
        }
    }
}

TEST(HttpRoutes, AReSentUploadRenewsItsFileAndKeepsTheValueForIt) {
    ServedWorker w;
    const LocalDataStore& store = *w.state().local_store;
    const std::string body = value_to_json_text(sample_tensor());
    const auto first = upload(w.port(), body);
    const auto file = w.store_dir() / CacheKey::hash_data(body).to_hex();
    // An hour older, as a file near its expiry: the renewal must show even
    // when both uploads fall in one tick of the file system's clock.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    const auto first_stamp = store::file_stamp(file);
    const auto again = upload(w.port(), body);
    ASSERT_EQ(again.body, first.body);
    // The same text under the same key: the file is given a new time, not
    // written again, and the value is kept for the file as it now is.
    const auto again_stamp = store::file_stamp(file);
    ASSERT_TRUE(first_stamp && again_stamp);
    EXPECT_EQ(again_stamp->inode, first_stamp->inode);
    EXPECT_GT(again_stamp->modified_ns, first_stamp->modified_ns + std::int64_t{1800} * 1'000'000'000);
    EXPECT_EQ(store.recent()->size(), 1U);
    EXPECT_EQ(store.get(*data_ref_from_json_text(again.body)), sample_tensor());
    EXPECT_EQ(store.recent()->size(), 0U);
}

// The store's directory is judged at every upload as at start-up: one
// removed since is made again, private; one that became a link, another
// user's directory or a file is refused. The client is told only 500; why the
// value could not be stored is logged.
TEST(HttpRoutes, AnUploadJudgesTheStoreDirectoryAsStartUpDoes) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& elsewhere)> plant;
        // The end of the logged reason; empty when the upload is stored.
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"removed", [](const fs::path&, const fs::path&) {}, ""},
        {"link", [](const fs::path& d, const fs::path& e) { fs::create_directory_symlink(e, d); },
         " is a symbolic link"},
        {"another user's directory",
         [](const fs::path& d, const fs::path&) {
             fs::create_directory(d);
             ASSERT_EQ(::chown(d.c_str(), 12345, 12345), 0);
         },
         " is owned by another user"},
        {"file", [](const fs::path& d, const fs::path&) { std::ofstream(d) << "in the way"; }, " is not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::test::LogCapture logs;
        ServedWorker w;
        // The expiry check at start judges the directory too (it would make
        // a removed one again): the next is minutes away.
        ASSERT_TRUE(ServedWorker::eventually([&] { return w.server->expiry_checks() == 1; }));
        const auto dir = w.store_dir();
        const auto elsewhere = w.dir.path() / "elsewhere";
        fs::create_directory(elsewhere);
        fs::remove_all(dir);
        c.plant(dir, elsewhere);
        const auto answer = upload(w.port(), value_to_json_text(sample_tensor()));
        EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing lands where a link points";
        if (c.refusal.empty()) {
            ASSERT_EQ(answer.status, 200U);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
            EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
            const auto back = download(w.port(), answer.body);
            EXPECT_EQ(back.status, 200U);
            EXPECT_EQ(value_from_json_text(back.body), sample_tensor());
            continue;
        }
        EXPECT_EQ(answer.status, 500U);
        EXPECT_EQ(answer.body, "");
        const std::string reason = "Upload could not be stored: data store error: " + dir.string() + c.refusal;
        EXPECT_TRUE(logs.has(wire::LogLevel::Error, reason)) << ::testing::PrintToString(logs.messages());
        // Nor is anything read through the refused name.
        const auto key = CacheKey::hash_data("planted");
        std::ofstream(elsewhere / key.to_hex()) << value_to_json_text(sample_tensor());
        EXPECT_EQ(download(w.port(), data_ref_to_json_text(DataRef::cached(key))).status, 404U);
        fs::remove(dir);
    }
}

// A body that cannot be read is refused with the reader's text: JSON's, or
// MessagePack's for a body that no JSON text begins as; a long value it
// quotes is an excerpt.
TEST(HttpRoutes, UploadRefusesBodiesThatAreNoValueSayingWhy) {
    ServedWorker w;
    struct Case {
        std::string body;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"hello", "expected value at line 1 column 1"},
        {R"({"x":1})", "missing field `type` at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"type":"Json","data":1} x)", "trailing characters at line 1 column 26"},
        {"\xc1", "invalid MessagePack marker 0xc1"},
        {"[1,2]", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        {"\x92\xa4Nope\xc0", "unknown variant `Nope`, expected one of `Tensor`, `Json`, `Bytes`, `Empty`"},
        {R"({"type":")" + std::string(5000, 'T') + R"(","data":1})",
         "unknown variant `" + std::string(100, 'T') +
             " ... (5000 bytes in all)`, expected one of `Tensor`, `Json`, `Bytes`, `Empty` at line 1 column 5010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        const HttpAnswer answer = upload(w.port(), c.body);
        EXPECT_EQ(answer.status, 400U);
        EXPECT_EQ(answer.body, "upload refused: its body cannot be read: " + c.why);
    }
    EXPECT_EQ(w.stored_files(), 0U);
}

TEST(HttpRoutes, TokenRuleOnUploadDownloadAndUpgrade) {
    const std::string body = value_to_json_text(Value::json(wire::Json(std::uint64_t{1})));
    struct Case {
        std::optional<std::string> worker_token;
        std::string query;  // appended to the route
        bool accepted;
    };
    const Case cases[] = {
        {std::nullopt, "", true},         {std::nullopt, "?token=any", true}, {"secret", "", false},
        {"secret", "?token=secret", true}, {"secret", "?token=wrong", false}, {"secret", "?token=", false},
        {"", "?token=", true},            {"", "", false},                    {"", "?token=x", false},
        {"a b+", "?token=a+b%2B", true},
    };
    for (const auto& c : cases) {
        ServedWorker w({.token = c.worker_token});
        const auto up = upload(w.port(), body, c.query);
        EXPECT_EQ(up.status, c.accepted ? 200U : 401U) << c.query;
        if (!c.accepted) {
            EXPECT_EQ(up.body, "");
            EXPECT_FALSE(up.keep_alive);
            EXPECT_EQ(w.stored_files(), 0U);
        }
        // Download an upload made with the right token.
        const auto sep = c.query.empty() ? "" : "&";
        const auto stored = upload(w.port(), body, c.worker_token ? "?token=" + url_encode(*c.worker_token) : "");
        ASSERT_EQ(stored.status, 200U);
        const auto down = download(w.port(), stored.body, c.query.empty() ? "" : std::string(sep) + c.query.substr(1));
        EXPECT_EQ(down.status, c.accepted ? 200U : 401U) << c.query;

        EXPECT_EQ(ws_status(w.port(), "/ws" + c.query, true), c.accepted ? 101U : 401U) << c.query;
    }
}

TEST(HttpRoutes, UpgradeWithoutUpgradeHeadersIsRefusedEvenWithAToken) {
    ServedWorker w({.token = "secret"});
    EXPECT_EQ(ws_status(w.port(), "/ws?token=secret", false), 400U);
}

TEST(HttpRoutes, DownloadRefusesReferencesOutsideTheStore) {
    ServedWorker w;
    const std::string body = value_to_json_text(Value::json(wire::Json("inside")));
    const auto up = upload(w.port(), body);
    ASSERT_EQ(up.status, 200U);
    const auto outside = w.dir.path() / "outside.json";
    std::ofstream(outside) << body;
    const auto sibling = w.store_dir().string() + "x";
    std::filesystem::create_directories(sibling);
    std::ofstream(sibling + "/" + CacheKey::hash_data(body).to_hex()) << body;
    std::filesystem::create_symlink(outside, w.store_dir() / "link");

    struct Case {
        std::string ref;
        unsigned status;
    };
    const Case cases[] = {
        {data_ref_to_json_text(DataRef::local(outside.string())), 404},
        {data_ref_to_json_text(DataRef::local("/etc/passwd")), 404},
        {data_ref_to_json_text(DataRef::local((w.store_dir() / ".." / "outside.json").string())), 404},
        {data_ref_to_json_text(DataRef::local(sibling + "/" + CacheKey::hash_data(body).to_hex())), 404},
        {data_ref_to_json_text(DataRef::local((w.store_dir() / "link").string())), 404},
        {data_ref_to_json_text(DataRef::s3("bucket", "key")), 404},
        {data_ref_to_json_text(DataRef::cached(CacheKey::hash_data("nothing"))), 404},
        {"not json", 400},
        {R"({"type":"Nope"})", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(download(w.port(), c.ref).status, c.status) << c.ref;
    EXPECT_EQ(http_get(w.port(), "/download").status, 400U);
    EXPECT_EQ(http_get(w.port(), "/download?ref=1&ref=2").status, 400U);
}

TEST(HttpRoutes, UnknownPathsAndMethods) {
    ServedWorker w;
    EXPECT_EQ(http_get(w.port(), "/nope").status, 404U);
    EXPECT_EQ(http_get(w.port(), "/upload").status, 405U);
    EXPECT_EQ(http_request(w.port(), http::verb::post, "/health").status, 405U);
}

// A peer without the token announces a huge body and sends a few bytes: the
// refusal comes at once, from the head, and the connection closes.
TEST(HttpRoutes, UploadRefusalComesFromTheHeadWithoutReadingTheBody) {
    ServedWorker w({.token = "secret"});
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
    const std::string head =
        "POST /upload?token=wrong HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n{\"type\":";
    net::write(stream, net::buffer(head));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), 401U);
    EXPECT_FALSE(res.keep_alive());
    // Keep sending: the server discards at most 1 MiB and closes, so writing
    // more eventually fails instead of being buffered.
    std::string chunk(64 * 1024, 'x');
    bool closed = false;
    for (int i = 0; i < 1024 && !closed; ++i) {
        beast::error_code ec;
        net::write(stream, net::buffer(chunk), ec);
        closed = static_cast<bool>(ec);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(w.stored_files(), 0U);
    EXPECT_TRUE(ServedWorker::eventually([&] { return w.server->open_connections() == 0; }));
}

TEST(HttpRoutes, KeepAliveServesSeveralRequestsOnOneConnection) {
    ServedWorker w;
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(kWait);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), w.port()));
    for (const char* target : {"/health", "/info", "/health"}) {
        http::request<http::empty_body> req(http::verb::get, target, 11);
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        EXPECT_EQ(res.result_int(), 200U) << target;
    }
}

}  // namespace
}  // namespace vorn::server::test
