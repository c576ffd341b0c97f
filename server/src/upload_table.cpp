#include "vorn/server/upload_table.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

namespace fs = std::filesystem;

// The store writes every value as a new file (a temporary file renamed over
// the old one), so the file's time is always that of its last write, which is
// what the expiry judges by. Both keys here name their content (a hash of the
// upload's body, or of the output's text), so a value stored again finds its
// very text under its key: that file is only given the current time, as a
// new write would give it, instead of being written again. The store knows a
// value it keeps for a read back by its file's stamp, the time included, so
// the stamp is taken as the file is after that.

Result<DataRef> UploadTable::store(const LocalDataStore& store, const CacheKey& key, std::string text,
                                   Value value) {
    std::lock_guard lock(mutex_);
    return store.put_content_text(key, std::move(text), std::move(value));
}

Result<DataRef> UploadTable::store_text(const LocalDataStore& store, const CacheKey& key, std::string_view text) {
    std::lock_guard lock(mutex_);
    return store.put_content_text(key, text);
}

std::size_t UploadTable::expire(const LocalDataStore& store, std::chrono::system_clock::duration max_age) {
    std::lock_guard lock(mutex_);
    const auto cutoff = fs::file_time_type::clock::now() -
                        std::chrono::duration_cast<fs::file_time_type::clock::duration>(max_age);
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(store.base_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto written = it->last_write_time(entry_ec);
        if (entry_ec || written >= cutoff) continue;
        if (fs::remove(it->path(), entry_ec)) ++removed;
    }
    if (removed > 0) {
        wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                          "Cleaned up " + std::to_string(removed) + " expired stored values");
    }
    return removed;
}

}  // namespace vorn::server
