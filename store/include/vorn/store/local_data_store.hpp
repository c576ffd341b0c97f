// LocalDataStore: one file per value in a local directory, named by the
// 64-digit hex key name and holding the value's compact JSON text. Writes go
// through a temporary file and a rename, so a crash or a concurrent reader
// never sees a half-written value. Holds no state beyond its directory and,
// when asked to, the last few values it wrote (RecentValues).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vorn/core/store/data_store.hpp"
#include "vorn/core/unique_fd.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/recent_values.hpp"

namespace vorn {

class LocalDataStore final : public DataStore {
public:
    struct Options {
        // Whether each file reaches the disk before it is renamed into place.
        store::Durability durability = store::Durability::Synced;
        // When set, values written with put_text(key, text, value) are kept
        // decoded, with their text, for one read back by get.
        std::optional<store::RecentValues::Limits> recent;
        // Opens the directory for each write and removal, which then work
        // relative to what it opened: it may make a missing directory again
        // and refuse one that is unsafe to use. Unset, the directory is
        // opened by its name as it stands.
        std::function<Result<UniqueFd>(const std::filesystem::path&)> open_dir;
    };

    // Creates the directory (and its parents) if needed; never fails: a
    // directory that cannot be created makes later puts fail instead.
    explicit LocalDataStore(std::filesystem::path base_dir);
    LocalDataStore(std::filesystem::path base_dir, Options options);

    Result<DataRef> put(const CacheKey& key, const Value& value) const override;
    // Writes `text`, a value's stored form that the caller has already
    // encoded (store::encode_stored_value), under `key`: what put does,
    // without encoding the value again.
    Result<DataRef> put_text(const CacheKey& key, std::string_view text) const;
    // The same, and keeps `value` (the value `text` is the stored form of)
    // for one read back, when the store keeps recent values; the value keeps
    // `text` itself, not a copy, and holds `room` (see RecentValues).
    Result<DataRef> put_text(const CacheKey& key, std::string text, Value value,
                             std::unique_ptr<store::KeptRoom> room = nullptr) const;
    // put_text for a key that names its content (a hash of `text`): a file
    // already under the key holds this very text, so it is only given the
    // current time, as a new write would (its expiry starts again), instead
    // of being written again. `os_error`, when given, receives the operating
    // system's error number of a failed write (0 for none): ENOSPC says the
    // file system is full.
    Result<DataRef> put_content_text(const CacheKey& key, std::string_view text, int* os_error = nullptr) const;
    Result<DataRef> put_content_text(const CacheKey& key, std::string text, Value value, int* os_error = nullptr,
                                     std::unique_ptr<store::KeptRoom> room = nullptr) const;
    // A value kept by put_text is handed out once, while its file is still
    // the one written; every other read decodes the file.
    Result<Value> get(const DataRef& ref) const override;
    // Never fails.
    Result<bool> exists(const DataRef& ref) const override;
    // Never fails; a missing file is not an error. A value kept for the
    // file is dropped with it.
    Status remove(const DataRef& ref) const override;
    const StorageConfig& config() const override { return config_; }

    const std::filesystem::path& base_dir() const { return base_dir_; }
    // The file that holds the value stored under `key`.
    std::filesystem::path path_for(const CacheKey& key) const { return base_dir_ / key.to_hex(); }

    // The directory, opened as the options say; writes and removals of
    // Cached references work relative to it. Errors: VornError::DataStore.
    Result<UniqueFd> open_dir() const;

    // The values kept for a read back; null unless the options ask for them.
    // Its keeper lets go of them when their memory is wanted.
    store::RecentValues* recent() const { return recent_.get(); }

private:
    Result<DataRef> store_text(const CacheKey& key, std::string_view text, bool content_keyed,
                               int* os_error = nullptr) const;
    Result<DataRef> store_kept(const CacheKey& key, std::string text, Value value, bool content_keyed,
                               int* os_error, std::unique_ptr<store::KeptRoom> room) const;
    Result<DataRef> write_text(const CacheKey& key, std::string_view text, store::FileStamp* stamp,
                               bool content_keyed, int* os_error) const;
    Result<Value> read_path(const std::filesystem::path& path) const;

    std::filesystem::path base_dir_;
    StorageConfig config_;
    store::Durability durability_ = store::Durability::Synced;
    std::unique_ptr<store::RecentValues> recent_;
    std::function<Result<UniqueFd>(const std::filesystem::path&)> open_dir_;
};

}  // namespace vorn
