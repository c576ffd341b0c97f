// CacheKey: 32 bytes of SHA-256 over length-framed parts (each part preceded by
// its length as a little-endian u64). Names fitted states, compiled steps and
// stored values; held by value, compared and hashed by its bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace vorn {

using Hash32 = std::array<std::uint8_t, 32>;

class CacheKey {
public:
    CacheKey() = default;
    explicit CacheKey(const Hash32& bytes) : bytes_(bytes) {}

    static CacheKey from_parts(std::span<const std::string_view> parts);
    static CacheKey from_parts(std::initializer_list<std::string_view> parts);
    static CacheKey hash_data(std::string_view data);
    static CacheKey for_state(const Hash32& config_hash, const Hash32& data_key);
    static CacheKey for_output(const Hash32& config_hash, const Hash32& state_key, const Hash32& input_key);

    const Hash32& bytes() const { return bytes_; }

    // 64 lower-case hexadecimal digits.
    std::string to_hex() const;
    // Display: the first 16 hex digits.
    std::string display() const;
    // Debug: CacheKey(<first 12 hex digits>...)
    std::string debug() const;

    friend bool operator==(const CacheKey&, const CacheKey&) = default;

private:
    Hash32 bytes_{};
};

// The key from_parts gives, built part by part: each part is announced by its
// length and then fed in pieces of any size, so that a long part (the text of
// a large value) never has to be held whole.
class CacheKeyStream {
public:
    CacheKeyStream();
    ~CacheKeyStream();
    CacheKeyStream(const CacheKeyStream&) = delete;
    CacheKeyStream& operator=(const CacheKeyStream&) = delete;

    void begin_part(std::uint64_t length);
    void feed(std::string_view bytes);
    CacheKey finish();

private:
    ::evp_md_ctx_st* ctx_;
};

inline std::string_view as_bytes_view(const Hash32& h) {
    return {reinterpret_cast<const char*>(h.data()), h.size()};
}

}  // namespace vorn

template <>
struct std::hash<vorn::CacheKey> {
    std::size_t operator()(const vorn::CacheKey& k) const noexcept {
        std::size_t h;
        std::memcpy(&h, k.bytes().data(), sizeof h);  // SHA-256 output is uniform already
        return h;
    }
};
