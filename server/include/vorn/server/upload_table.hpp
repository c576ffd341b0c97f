// UploadTable: the writes into the worker's local store (uploads and large
// plan outputs) and their expiry, behind one mutex. Whatever the store holds
// expires one hour after it was last written, judged by the file's time, so
// files left by an earlier process under the same worker id go too. A write
// (which refreshes the file's time) and a whole expiry check happen under the
// mutex, so a value written again is never deleted by the expiry of its
// earlier copy. Every write is a new file, whose time is the write's.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/value.hpp"
#include "vorn/store/local_data_store.hpp"

namespace vorn::server {

inline constexpr std::chrono::seconds kUploadMaxAge{3600};
inline constexpr std::chrono::seconds kUploadCheckInterval{300};

class UploadTable {
public:
    // Writes `text`, the stored form of `value`, under `key`, a key that
    // names its content (a file already under it is only given the current
    // time); the store keeps `value` for a plan that reads it back soon.
    // Either way the file's time is now.
    Result<DataRef> store(const LocalDataStore& store, const CacheKey& key, std::string text, Value value);
    // The same for a text nobody is about to read back (a large output).
    Result<DataRef> store_text(const LocalDataStore& store, const CacheKey& key, std::string_view text);

    // Deletes every file of the store last written strictly before now -
    // max_age; returns how many were deleted. Links and directories are left
    // alone; a failed removal is ignored (the next check tries again). A
    // directory the store refuses (LocalDataStore::open_dir) is not looked
    // into: the check is skipped with a warning.
    std::size_t expire(const LocalDataStore& store, std::chrono::system_clock::duration max_age = kUploadMaxAge);

private:
    std::mutex mutex_;
};

}  // namespace vorn::server
