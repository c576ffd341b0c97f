// LocalDataStore: one file per value in a local directory, named by the
// 64-digit hex key name and holding the value's compact JSON text. Writes go
// through a temporary file and a rename, so a crash or a concurrent reader
// never sees a half-written value. Holds no state beyond its directory.
#pragma once

#include <filesystem>

#include "vorn/core/store/data_store.hpp"

namespace vorn {

class LocalDataStore final : public DataStore {
public:
    // Creates the directory (and its parents) if needed; never fails: a
    // directory that cannot be created makes later puts fail instead.
    explicit LocalDataStore(std::filesystem::path base_dir);

    Result<DataRef> put(const CacheKey& key, const Value& value) const override;
    Result<Value> get(const DataRef& ref) const override;
    // Never fails.
    Result<bool> exists(const DataRef& ref) const override;
    // Never fails; a missing file is not an error.
    Status remove(const DataRef& ref) const override;
    const StorageConfig& config() const override { return config_; }

    const std::filesystem::path& base_dir() const { return base_dir_; }
    // The file that holds the value stored under `key`.
    std::filesystem::path path_for(const CacheKey& key) const { return base_dir_ / key.to_hex(); }

private:
    std::filesystem::path base_dir_;
    StorageConfig config_;
};

}  // namespace vorn
