// S3DataStore paths that need no object server: endpoint handling, cache file
// naming, references it refuses, the local cache, and how failed requests are
// reported (an unreachable port, a server that never answers). The paths
// through a real server are tested from Python against moto.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "store_test_support.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/store/s3_data_store.hpp"
#include "vorn/store/sigv4.hpp"

namespace vorn {
namespace {

using testing_support::file_names;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;

const CacheKey kKey = CacheKey::hash_data("x");
const std::string kSecret = "s3cr3t/K3Y+never-shown";

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them) but never answers a request.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server on 127.0.0.1 that answers every request with one canned HTTP
// response and closes the connection.
class CannedServer {
public:
    explicit CannedServer(std::string response) : response_(std::move(response)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void serve() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            (void)::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A port with nothing listening: bound, then closed.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::shared_ptr<S3DataStore> make_store(const std::string& endpoint, const std::filesystem::path& cache,
                                        const std::string& prefix = "exp/", long timeout = 30) {
    S3StoreOptions options;
    options.http.timeout_seconds = timeout;
    options.http.connect_timeout_seconds = timeout;
    auto store = S3DataStore::create("bucket", prefix, endpoint, "AKID", kSecret, cache, options);
    EXPECT_TRUE(store) << store.error().message();
    return store ? *store : nullptr;
}

class UnreachableS3 : public ::testing::Test {
protected:
    TempDir dir;
    std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port());
    std::shared_ptr<S3DataStore> store = make_store(endpoint, dir.path() / "cache");
};

TEST(S3Store, EndpointSchemeIsHonouredAndABareHostGetsHttps) {
    TempDir dir;
    struct Case {
        std::string endpoint;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"s3.example.com", "https://s3.example.com/bucket/exp/k%20v"},
        {"127.0.0.1:9000", "https://127.0.0.1:9000/bucket/exp/k%20v"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/bucket/exp/k%20v"},
        {"https://127.0.0.1:9443/", "https://127.0.0.1:9443/bucket/exp/k%20v"},
        {"http://h:1/base", "http://h:1/base/bucket/exp/k%20v"},
    };
    for (const auto& c : cases) {
        auto store = make_store(c.endpoint, dir.path());
        ASSERT_TRUE(store);
        EXPECT_EQ(store->object_url("exp/k v"), c.url) << c.endpoint;
        // The configuration keeps the endpoint exactly as given.
        EXPECT_EQ(store->config(),
                  (StorageConfig{StorageConfig::S3{"bucket", "exp/", std::nullopt, c.endpoint}}));
    }
}

TEST(S3Store, RefusesToBeBuiltWithoutABucketOrAHost) {
    TempDir dir;
    auto no_bucket = S3DataStore::create("", "", "h", "a", kSecret, dir.path());
    ASSERT_FALSE(no_bucket);
    EXPECT_EQ(no_bucket.error().message(), "data store error: S3 bucket error: the bucket name is empty");
    auto no_host = S3DataStore::create("b", "", "http://", "a", kSecret, dir.path());
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error().message(), "data store error: S3 bucket error: the endpoint names no host");
}

TEST(S3Store, DefaultCacheDirectoryIsNamedAfterTheBucket) {
    EXPECT_EQ(S3DataStore::default_cache_dir("my-bucket").filename(), "vorn-s3-cache-my-bucket");
}

TEST(S3Store, CacheFileNamesNeverCollide) {
    TempDir dir;
    const std::string hex = kKey.to_hex();
    struct Case {
        std::string prefix;
        std::string object_key;
        std::string cache_name;
    };
    const std::vector<Case> cases = {
        {"exp/", "exp/" + hex, hex},
        {"", hex, hex},
        {"exp", "exp" + hex, hex},
        // Not the prefix plus a hex key name: named by the hash of the whole key.
        {"exp/", "other/" + hex, store::sha256_hex("other/" + hex)},
        {"exp/", "a/b/", store::sha256_hex("a/b/")},
        {"exp/", "exp/" + hex + "x", store::sha256_hex("exp/" + hex + "x")},
        {"exp/", "exp/" + std::string(64, 'A'), store::sha256_hex("exp/" + std::string(64, 'A'))},
        {"", "", store::sha256_hex("")},
    };
    for (const auto& c : cases) {
        auto s = make_store("http://h", dir.path(), c.prefix);
        EXPECT_EQ(s->cache_path_for_object(c.object_key), dir.path() / c.cache_name) << c.object_key;
    }
    // Two objects whose last path segments agree still get different files.
    auto s = make_store("http://h", dir.path(), "exp/");
    EXPECT_NE(s->cache_path_for_object("a/" + hex), s->cache_path_for_object("b/" + hex));
}

TEST_F(UnreachableS3, AKeyWhoseHashIsACacheKeyNeverReachesThatKeysCacheFile) {
    // The key spells out CacheKey::hash_data's input for "hello": its SHA-256
    // is that CacheKey, so by hash naming it would share the value's cache file.
    const CacheKey hello = CacheKey::hash_data("hello");
    const std::string crafted = std::string("\x05\0\0\0\0\0\0\0", 8) + "hello";
    ASSERT_EQ(store::sha256_hex(crafted), hello.to_hex());
    spit(dir.path() / "cache" / hello.to_hex(), value_to_json_text(Value::empty()));
    EXPECT_EQ(store->get(DataRef::cached(hello)), Value::empty());

    EXPECT_FALSE(store->caches_object(crafted));
    auto g = store->get(DataRef::s3("bucket", crafted));
    ASSERT_FALSE(g);  // asked the (unreachable) server instead of serving the file
    EXPECT_TRUE(g.error().text().starts_with("S3 GET failed: ")) << g.error().text();
    EXPECT_EQ(file_names(dir.path() / "cache"), std::vector<std::string>{hello.to_hex()});

    for (const std::string& key : {"exp/" + hello.to_hex(), std::string("a/b"), std::string("")}) {
        EXPECT_TRUE(store->caches_object(key)) << key;
    }
    EXPECT_FALSE(store->caches_object(std::string("exp/\0", 5)));
}

TEST_F(UnreachableS3, ReferencesToAnotherBucketAreRefused) {
    // A cache file for the key exists: it must not be served for another bucket's object.
    spit(dir.path() / "cache" / kKey.to_hex(), value_to_json_text(Value::empty()));
    const DataRef foreign = DataRef::s3("other", "exp/" + kKey.to_hex());
    const std::string text =
        "data store error: S3 reference names bucket `other`, but this store holds bucket `bucket`";
    auto g = store->get(foreign);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), text);
    auto e = store->exists(foreign);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), text);
    auto r = store->remove(foreign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / kKey.to_hex()));
}

TEST_F(UnreachableS3, AnEmptyKeyIsRefusedBeforeItCanAddressTheBucket) {
    // Sent, "/bucket/" would list, find or delete the bucket itself. Refused
    // without a request: an unreachable server would answer "S3 ... failed".
    const DataRef bucket_itself = DataRef::s3("bucket", "");
    const std::string text = "data store error: S3 reference names no object: its key is empty";
    auto g = store->get(bucket_itself);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), text);
    auto r = store->remove(bucket_itself);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_EQ(store->exists(bucket_itself), false);
    // Another bucket's empty key is refused for its bucket, as any of its keys.
    EXPECT_FALSE(store->exists(DataRef::s3("other", "")));
}

TEST_F(UnreachableS3, ReferencesThatNameNoObjectNeedNoRequest) {
    const Value v = Value::tensor({1, 2}, {2});
    EXPECT_EQ(store->get(DataRef::inline_value(v)), v);
    EXPECT_EQ(store->exists(DataRef::inline_value(v)), true);
    for (const DataRef& r : {DataRef(DataRef::Stream{"e", StreamFormat::Csv}), DataRef(DataRef::Zarr{"b", "a", {}})}) {
        auto g = store->get(r);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().message(), "data store error: Unsupported DataRef type for S3DataStore");
        EXPECT_EQ(store->exists(r), false);
        EXPECT_TRUE(store->remove(r));
    }
    const auto local = dir.path() / "v.json";
    spit(local, value_to_json_text(v));
    EXPECT_EQ(store->get(DataRef::local(local.string())), v);
    EXPECT_EQ(store->exists(DataRef::local(local.string())), true);
    EXPECT_TRUE(store->remove(DataRef::local(local.string())));
    EXPECT_FALSE(std::filesystem::exists(local));
    auto missing = store->get(DataRef::local(local.string()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "data store error: No such file or directory (os error 2)");
}

TEST_F(UnreachableS3, CachedValuesAreServedWithoutARequest) {
    const Value v = Value::bytes(Bytes{7, 8, 9});
    spit(dir.path() / "cache" / kKey.to_hex(), value_to_json_text(v));
    EXPECT_EQ(store->get(DataRef::cached(kKey)), v);
    EXPECT_EQ(store->get(DataRef::s3("bucket", "exp/" + kKey.to_hex())), v);
    // A region named by the reference changes nothing: the store's own bucket is read.
    EXPECT_EQ(store->get(DataRef::s3("bucket", "exp/" + kKey.to_hex(), "eu-west-1")), v);
    EXPECT_EQ(store->exists(DataRef::cached(kKey)), true);
    // An S3 reference asks the server, cache file or not: unreachable, it does not exist.
    EXPECT_EQ(store->exists(DataRef::s3("bucket", "exp/" + kKey.to_hex())), false);
    auto meta = store->meta(DataRef::cached(kKey));
    ASSERT_TRUE(meta);
    EXPECT_EQ(*meta, (StoreMeta{"bytes", 3, {}}));

    // A cache file that does not decode: the reader's bare text.
    spit(dir.path() / "cache" / kKey.to_hex(), "{\"type\":");
    auto bad = store->get(DataRef::cached(kKey));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), value_from_json_text("{\"type\":").error().message());

    // A cache entry that cannot be read: the file system's bare text, and no request.
    const CacheKey other = CacheKey::hash_data("y");
    std::filesystem::create_directory(dir.path() / "cache" / other.to_hex());
    auto unreadable = store->get(DataRef::cached(other));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(), "data store error: Is a directory (os error 21)");
}

TEST_F(UnreachableS3, FailedRequestsAreReportedAndNothingIsCached) {
    auto put = store->put(kKey, Value::empty());
    ASSERT_FALSE(put);
    EXPECT_TRUE(put.error().text().starts_with("S3 PUT failed: ")) << put.error().text();
    EXPECT_NE(put.error().text().find("127.0.0.1"), std::string::npos) << put.error().text();
    EXPECT_TRUE(file_names(dir.path() / "cache").empty());

    auto get = store->get(DataRef::cached(kKey));
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().text().starts_with("S3 GET failed: ")) << get.error().text();
    EXPECT_TRUE(file_names(dir.path() / "cache").empty());

    EXPECT_EQ(store->exists(DataRef::cached(kKey)), false);
    EXPECT_EQ(store->exists(DataRef::s3("bucket", "exp/" + kKey.to_hex())), false);

    // A delete that fails leaves the cache file of the object in place.
    spit(dir.path() / "cache" / kKey.to_hex(), "{}");
    auto del = store->remove(DataRef::s3("bucket", "exp/" + kKey.to_hex()));
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().text().starts_with("S3 DELETE failed: ")) << del.error().text();
    EXPECT_EQ(file_names(dir.path() / "cache"), std::vector<std::string>{kKey.to_hex()});

    // Removing a cached reference drops the cache file whatever the server says.
    spit(dir.path() / "cache" / kKey.to_hex(), "{}");
    EXPECT_TRUE(store->remove(DataRef::cached(kKey)));
    EXPECT_TRUE(file_names(dir.path() / "cache").empty());

    for (const auto& e : {put.error(), get.error(), del.error()}) {
        EXPECT_EQ(e.message().find(kSecret), std::string::npos);
        EXPECT_EQ(e.debug().find(kSecret), std::string::npos);
    }
}

TEST(S3Store, RefusalsQuoteTheAnswerAsUtf8Text) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string body;
        std::string excerpt;
    };
    const std::vector<Case> cases = {
        {"<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
         ": SlowDown: Please reduce your request rate."},
        // Cut at 200 bytes inside a two-byte character.
        {std::string(199, 'x') + "\xC3\xA9 and more", ": " + std::string(199, 'x') + r + "..."},
        {"line one\nline\ttwo", ": line one line two"},
        {"\xFF\xFE" "binary", ": " + r + r + "binary"},
        {"<Error><Code>Bad\xFF</Code><Message>m\xC3</Message></Error>", ": Bad" + r + ": m" + r},
        {"", ""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        CannedServer server(http_answer(503, c.body));
        auto store = make_store("http://127.0.0.1:" + std::to_string(server.port()), dir.path());
        auto get = store->get(DataRef::cached(kKey));
        ASSERT_FALSE(get);
        EXPECT_EQ(get.error().text(), "S3 GET failed: HTTP status 503" + c.excerpt);
    }
}

TEST(S3Store, RequestsToAServerThatNeverAnswersTimeOut) {
    // By default a request gives up after 30 s, like the system's other HTTP calls.
    EXPECT_EQ(S3StoreOptions{}.http.connect_timeout_seconds, 30);
    EXPECT_EQ(S3StoreOptions{}.http.timeout_seconds, 30);

    SilentServer silent;
    TempDir dir;
    auto store = make_store("http://127.0.0.1:" + std::to_string(silent.port()), dir.path(), "", 1);
    auto get = store->get(DataRef::cached(kKey));
    ASSERT_FALSE(get);
    EXPECT_TRUE(get.error().text().starts_with("S3 GET failed: ")) << get.error().text();
    EXPECT_NE(get.error().text().find("timed out"), std::string::npos) << get.error().text();
}

}  // namespace
}  // namespace vorn
