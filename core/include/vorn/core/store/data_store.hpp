// DataStore: keeps values outside the messages that mention them. `put`
// stores a value under its CacheKey and answers with a DataRef naming where it
// went; `get` turns a reference back into the value. Implementations must
// allow concurrent calls from several threads. Every failure is
// VornError::DataStore.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/store/data_ref.hpp"
#include "vorn/core/store/store_meta.hpp"
#include "vorn/core/store_fwd.hpp"
#include "vorn/core/value.hpp"

namespace vorn {

// What a store was built with. No wire form.
struct StorageConfig {
    struct Local {
        std::string path;
        friend bool operator==(const Local&, const Local&) = default;
    };
    struct S3 {
        std::string bucket;
        std::string prefix;
        std::optional<std::string> region;
        std::optional<std::string> endpoint;
        friend bool operator==(const S3&, const S3&) = default;
    };
    // An S3-compatible service reached by another name; nothing builds it.
    struct ObjectStore {
        std::string bucket;
        std::string prefix;
        std::optional<std::string> region;
        std::optional<std::string> endpoint;
        friend bool operator==(const ObjectStore&, const ObjectStore&) = default;
    };

    std::variant<Local, S3, ObjectStore> v;
    friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

class DataStore {
public:
    virtual ~DataStore() = default;

    virtual Result<DataRef> put(const CacheKey& key, const Value& value) const = 0;
    virtual Result<Value> get(const DataRef& ref) const = 0;
    virtual Result<bool> exists(const DataRef& ref) const = 0;
    virtual Status remove(const DataRef& ref) const = 0;
    virtual const StorageConfig& config() const = 0;

    // Rows offset .. offset+count-1 of the referenced tensor. Fetches and
    // decodes the whole value on every call.
    virtual Result<Value> get_rows(const DataRef& ref, std::uint64_t offset, std::uint64_t count) const;
    // The row summary of the referenced value; fetches the whole value.
    virtual Result<StoreMeta> meta(const DataRef& ref) const;
};

}  // namespace vorn
