/*
 * Checks how CacheKey turns parts into a SHA-256 digest and how it prints the result. Most digests
 * are rebuilt here with OpenSSL over a message laid out by framed, and a few are fixed hex
 * strings, so an error shared by both computations would still show. The other tests compare keys
 * with each other, for part boundaries and for order.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <string>

#include "vorn/core/cache_key.hpp"

namespace vorn {
namespace {

// CacheKey serves only to print the digest here; the hashing itself is OpenSSL's.
std::string hex_of_sha256(const std::string& msg) {
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
    return CacheKey(std::to_array(d)).to_hex();
}

std::string framed(std::initializer_list<std::string> parts) {
    std::string m;
    for (const auto& p : parts) {
        std::uint64_t n = p.size();
        // The length goes low byte first: 3 gives 03 and seven zeros, 300 gives 2C 01 and six
        // zeros.
        for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>(n >> (8 * i)));
        m += p;
    }
    return m;
}

TEST(CacheKeyTest, HashesLengthFramedParts) {
    // The explicit length 11, eight length bytes and three letters, is needed because the literal
    // contains zero bytes that would otherwise end it.
    EXPECT_EQ(CacheKey::hash_data("abc").to_hex(), hex_of_sha256(std::string("\x03\0\0\0\0\0\0\0abc", 11)));
    // The same key as computed independently (Python hashlib over the framed bytes).
    EXPECT_EQ(CacheKey::hash_data("abc").to_hex(), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
    EXPECT_EQ(CacheKey::from_parts({"ab", "c"}).to_hex(), hex_of_sha256(framed({"ab", "c"})));
    // Known vectors: SHA-256 of the empty message, and of eight zero bytes.
    EXPECT_EQ(CacheKey::from_parts(std::span<const std::string_view>{}).to_hex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(CacheKey::hash_data("").to_hex(), "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
}

TEST(CacheKeyTest, FramingSeparatesPartBoundaries) {
    auto a = CacheKey::from_parts({"ab", "c"});
    auto b = CacheKey::from_parts({"a", "bc"});
    auto c = CacheKey::hash_data("abc");
    // Joined without lengths, all three would be the same message "abc".
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(b, c);
}

TEST(CacheKeyTest, StateKeyIsOrderedPairOfHashes) {
    Hash32 x = CacheKey::hash_data("x").bytes();
    Hash32 y = CacheKey::hash_data("y").bytes();
    EXPECT_EQ(CacheKey::for_state(x, y), CacheKey::from_parts({as_bytes_view(x), as_bytes_view(y)}));
    // The two hashes are framed in argument order, so swapping them changes the message.
    EXPECT_NE(CacheKey::for_state(x, y), CacheKey::for_state(y, x));
    EXPECT_EQ(CacheKey::for_output(x, y, x), CacheKey::from_parts({as_bytes_view(x), as_bytes_view(y), as_bytes_view(x)}));
}

TEST(CacheKeyTest, TextForms) {
    Hash32 b{};
    b[0] = 10;
    b[1] = 0xab;
    CacheKey k(b);
    EXPECT_EQ(k.to_hex().size(), 64u);
    // Each byte gives two digits, so 10 prints as 0a with its leading zero.
    EXPECT_EQ(k.to_hex().substr(0, 4), "0aab");
    // The short form shows the first eight bytes, the debug form only six.
    EXPECT_EQ(k.display(), "0aab000000000000");
    EXPECT_EQ(k.debug(), "CacheKey(0aab00000000...)");
}

}  // namespace
}  // namespace vorn
