// The SigV4 signer against AWS's published example requests: the generic
// signature test suite (service "service") and the S3 developer guide examples.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vorn/store/sigv4.hpp"

namespace vorn::store {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string authorization(const std::vector<HttpHeader>& added) {
    for (const auto& h : added) {
        if (h.name == "Authorization") return h.value;
    }
    return {};
}

struct SuiteCase {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<HttpHeader> headers;
    const char* signature;
};

TEST(SigV4Signer, MatchesTheAwsSignatureTestSuite) {
    const S3Credentials creds("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY");
    const SigV4Scope scope{"us-east-1", "service", sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min};
    const std::vector<SuiteCase> cases = {
        {"get-vanilla", "GET", {}, {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {"get-vanilla-query-order-key-case",
         "GET",
         {{"Param2", "value2"}, {"Param1", "value1"}},
         {},
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        {"post-vanilla", "POST", {}, {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
    };
    for (const auto& c : cases) {
        SigV4Request req;
        req.method = c.method;
        req.host = "example.amazonaws.com";
        req.encoded_path = "/";
        req.query = c.query;
        req.headers = c.headers;
        req.payload_hash = kEmptyHash;
        req.add_content_sha256_header = false;
        EXPECT_EQ(authorization(sign_v4(req, creds, scope)),
                  std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                              "SignedHeaders=host;x-amz-date, Signature=") +
                      c.signature)
            << c.name;
    }
}

class S3DeveloperGuideExamples : public ::testing::Test {
protected:
    const S3Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
    const SigV4Scope scope{"us-east-1", "s3", sys_days{std::chrono::year{2013} / 5 / 24}};

    SigV4Request request(std::string method, std::string path) const {
        SigV4Request req;
        req.method = std::move(method);
        req.host = "examplebucket.s3.amazonaws.com";
        req.encoded_path = std::move(path);
        req.payload_hash = kEmptyHash;
        return req;
    }
};

TEST_F(S3DeveloperGuideExamples, GetObjectWithRange) {
    SigV4Request req = request("GET", "/test.txt");
    req.headers = {{"Range", "bytes=0-9"}};
    EXPECT_EQ(canonical_request(req, {{"host", "examplebucket.s3.amazonaws.com"},
                                      {"range", "bytes=0-9"},
                                      {"x-amz-content-sha256", kEmptyHash},
                                      {"x-amz-date", "20130524T000000Z"}}),
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\nx-amz-content-sha256:" +
                  kEmptyHash + "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                  kEmptyHash);
    EXPECT_EQ(string_to_sign(req, scope),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    const auto added = sign_v4(req, creds, scope);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0], (HttpHeader{"x-amz-date", "20130524T000000Z"}));
    EXPECT_EQ(added[1], (HttpHeader{"x-amz-content-sha256", kEmptyHash}));
    EXPECT_EQ(added[2].value,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST_F(S3DeveloperGuideExamples, PutObjectSignsTheBodyHashAndEveryGivenHeader) {
    const std::string body = "Welcome to Amazon S3.";
    SigV4Request req = request("PUT", "/" + uri_encode("test$file.text", true));
    EXPECT_EQ(req.encoded_path, "/test%24file.text");
    req.headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    req.payload_hash = sha256_hex(body);
    EXPECT_EQ(req.payload_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    EXPECT_EQ(authorization(sign_v4(req, creds, scope)),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
              "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST_F(S3DeveloperGuideExamples, QueryParametersAreSortedAndValuelessOnesKeepTheirEqualsSign) {
    SigV4Request lifecycle = request("GET", "/");
    lifecycle.query = {{"lifecycle", ""}};
    EXPECT_EQ(authorization(sign_v4(lifecycle, creds, scope)),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

    SigV4Request list = request("GET", "/");
    list.query = {{"prefix", "J"}, {"max-keys", "2"}};
    EXPECT_EQ(authorization(sign_v4(list, creds, scope)),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SigV4Signer, EmptyRegionLeavesAnEmptyScopeElement) {
    SigV4Request req;
    req.method = "GET";
    req.host = "127.0.0.1:9000";
    req.encoded_path = "/b/k";
    req.payload_hash = kEmptyHash;
    const SigV4Scope scope{"", "s3", sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s};
    const std::string a = authorization(sign_v4(req, S3Credentials("AK", "SK"), scope));
    EXPECT_TRUE(a.starts_with("AWS4-HMAC-SHA256 Credential=AK/20260102//s3/aws4_request, ")) << a;
    EXPECT_NE(string_to_sign(req, scope).find("\n20260102T030405Z\n20260102//s3/aws4_request\n"), std::string::npos);
}

TEST(SigV4Signer, HeaderValuesAreTrimmedAndRepeatedNamesJoined) {
    SigV4Request req;
    req.method = "GET";
    req.host = "h";
    req.encoded_path = "/";
    req.payload_hash = kEmptyHash;
    req.add_content_sha256_header = false;
    req.headers = {{"My-Header1", "  value1  "}, {"my-header2", "a   b\t c"}, {"MY-HEADER1", "value2"}};
    const std::string cr = canonical_request(req, {{"host", "h"}, {"my-header1", "value1,value2"},
                                                   {"my-header2", "a b c"}, {"x-amz-date", "20150830T123600Z"}});
    EXPECT_NE(cr.find("my-header1:value1,value2\nmy-header2:a b c\n"), std::string::npos) << cr;
    const SigV4Scope scope{"us-east-1", "service", sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min};
    EXPECT_NE(string_to_sign(req, scope).find(sha256_hex(cr)), std::string::npos);
}

TEST(SigV4Signer, UriEncodingKeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string in;
        bool keep_slash;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"exp/0a", true, "exp/0a"},
        {"exp/0a", false, "exp%2F0a"},
        {"a b+c=d&e", true, "a%20b%2Bc%3Dd%26e"},
        {"-._~AZaz09", true, "-._~AZaz09"},
        {"\xE1\x88\xB4", true, "%E1%88%B4"},
        {"%", true, "%25"},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

}  // namespace
}  // namespace vorn::store
