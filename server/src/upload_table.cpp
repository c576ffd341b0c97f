#include "vorn/server/upload_table.hpp"

#include <string>
#include <vector>

#include "vorn/server/server_log_target.hpp"
#include "vorn/worker/log.hpp"

namespace vorn::server {

UploadTable::UploadTable(MonotonicClock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::chrono::steady_clock::time_point UploadTable::now() const { return clock_(); }

Result<DataRef> UploadTable::store(const LocalDataStore& store, const CacheKey& key, std::string_view text,
                                   Value value) {
    std::lock_guard lock(mutex_);
    VORN_TRY(auto ref, store.put_text(key, text, std::move(value)));
    times_.insert_or_assign(key, clock_());
    return ref;
}

std::size_t UploadTable::expire(const LocalDataStore& store, std::chrono::steady_clock::duration max_age) {
    std::lock_guard lock(mutex_);
    const auto cutoff = clock_() - max_age;
    std::vector<CacheKey> expired;
    for (const auto& [key, at] : times_) {
        if (at < cutoff) expired.push_back(key);
    }
    if (expired.empty()) return 0;
    for (const auto& key : expired) {
        (void)store.remove(DataRef::cached(key));
        times_.erase(key);
    }
    worker::log_event(worker::LogLevel::Info, kServerLogTarget,
                      "Cleaned up " + std::to_string(expired.size()) + " expired temp uploads");
    return expired.size();
}

std::size_t UploadTable::size() const {
    std::lock_guard lock(mutex_);
    return times_.size();
}

}  // namespace vorn::server
