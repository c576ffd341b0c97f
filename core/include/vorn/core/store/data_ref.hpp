// DataRef: where a value lives, so that a reference can travel in place of
// the value: a local file, an S3 object, a value stored under its content key,
// a stream endpoint, the value itself, or an array in an array store. Tagged
// on the wire by "type" with the variant names below; the wire forms are in
// data_ref_wire.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/store/stream_format.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

struct DataRef {
    struct Local {
        std::string path;
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct S3 {
        std::string bucket;
        std::string key;
        std::optional<std::string> region;
        friend bool operator==(const S3&, const S3&) = default;
    };
    struct Cached {
        CacheKey cache_key;
        friend bool operator==(const Cached&, const Cached&) = default;
    };
    struct Stream {
        std::string endpoint;
        StreamFormat format = StreamFormat::JsonLines;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    struct Inline {
        Value value;
        friend bool operator==(const Inline&, const Inline&) = default;
    };
    struct Zarr {
        std::string bucket;
        std::string array_path;
        std::optional<std::string> region;
        friend bool operator==(const Zarr&, const Zarr&) = default;
    };

    // Variant index = declaration order = the index a decoded tree may use as a tag.
    enum class Kind : std::uint8_t { Local, S3, Cached, Stream, Inline, Zarr };
    static constexpr std::size_t kVariantCount = 6;

    using Variant = std::variant<Local, S3, Cached, Stream, Inline, Zarr>;

    DataRef() : v(Local{}) {}
    DataRef(Local x) : v(std::move(x)) {}
    DataRef(S3 x) : v(std::move(x)) {}
    DataRef(Cached x) : v(std::move(x)) {}
    DataRef(Stream x) : v(std::move(x)) {}
    DataRef(Inline x) : v(std::move(x)) {}
    DataRef(Zarr x) : v(std::move(x)) {}
    explicit DataRef(Variant x) : v(std::move(x)) {}

    static DataRef local(std::string path) { return Local{std::move(path)}; }
    static DataRef s3(std::string bucket, std::string key, std::optional<std::string> region = std::nullopt) {
        return S3{std::move(bucket), std::move(key), std::move(region)};
    }
    static DataRef cached(const CacheKey& key) { return Cached{key}; }
    static DataRef inline_value(Value value) { return Inline{std::move(value)}; }

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <typename T>
    const T* get_if() const {
        return std::get_if<T>(&v);
    }

    // Local { path: "/d/x" }, S3 { bucket: "b", key: "k", region: None }, ...
    std::string debug() const;

    friend bool operator==(const DataRef&, const DataRef&) = default;

    Variant v;
};

// "Local", "S3", "Cached", "Stream", "Inline", "Zarr".
std::string_view data_ref_tag(DataRef::Kind kind);

}  // namespace vorn
