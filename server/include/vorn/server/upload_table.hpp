// UploadTable: the keys received by "/upload" with the monotonic time of
// their last upload, behind one mutex. An upload's store write and its
// recording happen under that mutex, and so does a whole expiry check, so a
// re-upload can never be deleted by the expiry of its earlier copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/store/local_data_store.hpp"
#include "vorn/core/value.hpp"

namespace vorn::server {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::seconds kUploadMaxAge{3600};
inline constexpr std::chrono::seconds kUploadCheckInterval{300};

class UploadTable {
public:
    // An empty clock reads std::chrono::steady_clock.
    explicit UploadTable(MonotonicClock clock = {});

    // Writes `text`, the stored form of `value`, under `key` (the store
    // keeps `value` for a plan that reads it back soon) and records the
    // current time for it. Nothing is recorded when the write fails.
    Result<DataRef> store(const LocalDataStore& store, const CacheKey& key, std::string_view text, Value value);

    // Deletes every upload recorded strictly before now - max_age from the
    // store and from the table; returns how many were deleted. A failed
    // removal is ignored: the key leaves the table all the same.
    std::size_t expire(const LocalDataStore& store, std::chrono::steady_clock::duration max_age = kUploadMaxAge);

    std::size_t size() const;
    std::chrono::steady_clock::time_point now() const;

private:
    MonotonicClock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<CacheKey, std::chrono::steady_clock::time_point> times_;
};

}  // namespace vorn::server
