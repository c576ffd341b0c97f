#include "vorn/server/upload_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "vorn/server/server_log_target.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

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
    // The directory as the store judges it at every write, and its files
    // named from that very directory: a link put in its place since is not
    // followed into whatever it points at.
    auto dir = store.open_dir();
    if (!dir) {
        wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                          "Expiry of stored values skipped: " + dir.error().message());
        return 0;
    }
    const int listing_fd = ::dup(dir->get());
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        if (listing_fd >= 0) ::close(listing_fd);
        return 0;
    }
    const auto cutoff = std::chrono::system_clock::now() - max_age;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st {};
        if (::fstatat(dir->get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (written >= cutoff) continue;
        if (::unlinkat(dir->get(), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    if (removed > 0) {
        wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                          "Cleaned up " + std::to_string(removed) + " expired stored values");
    }
    return removed;
}

}  // namespace vorn::server
