/*
 * Computes SHA-256 keys over a list of byte strings and prints them as lowercase hex. Each part is
 * hashed as its length in eight bytes, lowest byte first, followed by its bytes, so {"ab", "c"}
 * and {"a", "bc"} feed the digest different input. CacheKeyStream gives the same key for the same
 * parts without holding them whole: begin_part with the full length, feed until that many bytes
 * are in, then finish, once per object.
 */
#include "vorn/core/cache_key.hpp"

#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <memory>

namespace vorn {

namespace {

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The SHA-256 implementation, looked up once: with OpenSSL 3 the legacy
// EVP_sha256() handle makes every DigestInit fetch the algorithm from the
// provider again, which cost more than hashing a small key itself.
const EVP_MD* sha256() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // The fetched handle is kept for the life of the process and never freed; a failed fetch falls
    // back to the legacy handle.
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
#else
    return EVP_sha256();
#endif
}

void hex_into(std::string& out, const Hash32& b, std::size_t nbytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < nbytes; ++i) {
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0xf]);
    }
}

}  // namespace

CacheKey CacheKey::from_parts(std::span<const std::string_view> parts) {
    // One context per thread: keys are computed on every node run, and
    // allocating a digest context each time would dominate small inputs.
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), sha256(), nullptr);
    for (std::string_view part : parts) {
        std::uint64_t n = part.size();
        unsigned char len[8];
        for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
        EVP_DigestUpdate(ctx.get(), len, sizeof len);
        // An empty part still counts through its zero length, so {"a"} and {"a", ""} are hashed
        // differently.
        if (!part.empty()) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
    }
    Hash32 out{};
    unsigned int outlen = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &outlen);
    return CacheKey(out);
}

CacheKeyStream::CacheKeyStream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, sha256(), nullptr); }

CacheKeyStream::~CacheKeyStream() { EVP_MD_CTX_free(ctx_); }

// The caller must know the part's length up front, as streamed_tensor_key does by measuring first;
// feed does not compare it with the bytes it gets.
void CacheKeyStream::begin_part(std::uint64_t length) {
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(length >> (8 * i));
    EVP_DigestUpdate(ctx_, len, sizeof len);
}

void CacheKeyStream::feed(std::string_view bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

CacheKey CacheKeyStream::finish() {
    Hash32 out{};
    unsigned int outlen = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &outlen);
    return CacheKey(out);
}

CacheKey CacheKey::from_parts(std::initializer_list<std::string_view> parts) {
    return from_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// The length prefix applies here too, so this is not the bare SHA-256 of the data.
CacheKey CacheKey::hash_data(std::string_view data) { return from_parts({data}); }

CacheKey CacheKey::for_state(const Hash32& config_hash, const Hash32& data_key) {
    return from_parts({as_bytes_view(config_hash), as_bytes_view(data_key)});
}

CacheKey CacheKey::for_output(const Hash32& config_hash, const Hash32& state_key, const Hash32& input_key) {
    return from_parts({as_bytes_view(config_hash), as_bytes_view(state_key), as_bytes_view(input_key)});
}

std::string CacheKey::to_hex() const {
    std::string s;
    s.reserve(64);
    hex_into(s, bytes_, 32);
    return s;
}

// Eight bytes make 16 hex digits: a prefix, so different keys can show alike.
std::string CacheKey::display() const {
    std::string s;
    hex_into(s, bytes_, 8);
    return s;
}

std::string CacheKey::debug() const {
    std::string s = "CacheKey(";
    hex_into(s, bytes_, 6);
    s += "...)";
    return s;
}

}  // namespace vorn
