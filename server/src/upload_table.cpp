#include "vorn/server/upload_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "vorn/server/server_log_target.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

// The store writes every value as a new file (a temporary file renamed over
// the old one), so the file's time is always that of its last write, which is
// what the expiry and the making of room judge by. Both keys here name their
// content (a hash of the upload's body, or of the output's text), so a value
// stored again finds its very text under its key: that file is only given
// the current time, as a new write would give it, instead of being written
// again. The store knows a value it keeps for a read back by its file's
// stamp, the time included, so the stamp is taken as the file is after that.

namespace {

using wire::LogLevel;

// The store's values are named by the 64 hexadecimal digits of their key;
// anything else in its directory (a write's temporary file, left by a
// process that died) is no value to make room with, and is left to expiry.
bool names_a_value(std::string_view name) {
    return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

struct StoredFile {
    std::string name;
    std::int64_t modified_ns = 0;
    std::uint64_t bytes = 0;
    // Other names of the same file keep its room when this one goes.
    bool only_name = true;
};

std::int64_t modified_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The regular files directly in the open directory (links and directories
// are not looked through), with the time of their last write.
std::vector<StoredFile> regular_files_at(int dir_fd) {
    std::vector<StoredFile> files;
    const int listing_fd = ::dup(dir_fd);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (!listing) {
        if (listing_fd >= 0) ::close(listing_fd);
        return files;
    }
    // The duplicate shares the directory's read position: from the top.
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back(StoredFile{entry->d_name, modified_ns(st), static_cast<std::uint64_t>(st.st_size),
                                   st.st_nlink == 1});
    }
    ::closedir(listing);
    return files;
}

bool fits(const store::DiskSpace& space, std::uint64_t bytes) {
    const std::uint64_t keep = space.size / kStoreKeepsFree;
    return space.free >= keep && space.free - keep >= space.room_for(bytes);
}

// Whether `bytes` would fit once files taking `room` were gone.
bool fits_with(const store::DiskSpace& space, std::uint64_t bytes, std::uint64_t room) {
    store::DiskSpace emptied = space;
    emptied.free += std::min(room, space.size - std::min(space.size, space.free));
    return fits(emptied, bytes);
}

}  // namespace

std::string no_room_text(std::uint64_t needed, const store::DiskSpace& space, std::string_view cause) {
    std::string text = "no room on the worker's disk: ";
    if (!cause.empty()) text += std::string(cause) + "; ";
    text += "storing it needs " + std::to_string(space.room_for(needed)) + " bytes, " + std::to_string(space.free) +
            " are free, and the worker's store leaves " + std::to_string(space.size / kStoreKeepsFree) +
            " free (a tenth of its file system of " + std::to_string(space.size) + " bytes)";
    return text;
}

UploadTable::UploadTable() : probe_(store::disk_space_of) {}

void UploadTable::set_disk_probe(store::DiskProbe probe) {
    MutexLock lock(mutex_);
    probe_ = probe ? std::move(probe) : store::DiskProbe(store::disk_space_of);
}

void UploadTable::set_clock(std::function<Clock::time_point()> clock) { holds_.set_clock(std::move(clock)); }

void UploadTable::set_hold_limits(HoldLimits limits) {
    MutexLock lock(mutex_);
    limits_ = limits;
}

std::optional<std::string> UploadTable::file_name_of(const LocalDataStore& store, const DataRef& ref) {
    if (const auto* cached = ref.get_if<DataRef::Cached>()) return cached->cache_key.to_hex();
    const auto* local = ref.get_if<DataRef::Local>();
    if (!local) return std::nullopt;
    // The references this store hands out name its directory as it was
    // given, joined with the file's name; one that names the file by another
    // path is read all the same, but not held.
    const std::filesystem::path path(local->path);
    if (path.parent_path().lexically_normal() != store.base_dir().lexically_normal()) return std::nullopt;
    std::string name = path.filename().string();
    if (!names_a_value(name)) return std::nullopt;
    return name;
}

UploadTable::Hold UploadTable::hold(const LocalDataStore& store, const DataRef& ref) {
    auto name = file_name_of(store, ref);
    if (!name) return {};
    return holds_.hold(std::move(*name));
}

void UploadTable::downloaded(const LocalDataStore& store, const DataRef& ref) {
    if (auto name = file_name_of(store, ref)) holds_.reader_came(*name, Reader::Download);
}

UploadTable::HoldCount UploadTable::holds_on(const LocalDataStore& store, const DataRef& ref) {
    auto name = file_name_of(store, ref);
    if (!name) return {};
    return holds_.count_on(*name);
}

UploadTable::HoldCount UploadTable::holds_in_all() { return holds_.count_in_all(); }

std::size_t UploadTable::hold_entries() { return holds_.entries(); }

namespace {

// When held values take the room a write of `bytes` needs (with `could_free`
// of it freed by removing the values nothing holds): as soon as the waits
// that stand in its way end on their own, or kNoRoomRetryAfter when plans'
// holds could make the room sooner or must make it.
std::chrono::seconds retry_after(const store::DiskSpace& space, std::uint64_t bytes, std::uint64_t could_free,
                                 std::uint64_t plans_room,
                                 std::vector<std::pair<StoreHolds::Clock::duration, std::uint64_t>> ending) {
    if (fits_with(space, bytes, could_free + plans_room)) return kNoRoomRetryAfter;
    std::sort(ending.begin(), ending.end());
    std::uint64_t room = could_free;
    for (const auto& [ends_in, bytes_freed] : ending) {
        room += bytes_freed;
        if (!fits_with(space, bytes, room)) continue;
        // Whole seconds, rounded up: the client comes back once they ended.
        const auto wait = std::chrono::ceil<std::chrono::seconds>(ends_in);
        return std::max(wait, kNoRoomRetryAfter);
    }
    return kNoRoomRetryAfter;
}

}  // namespace

StoreResult<void> UploadTable::make_room(int dir_fd, std::uint64_t bytes, bool remove) {
    auto space = probe_(dir_fd);
    if (!space) {
        // The write itself still reports a full file system.
        wire::log_event(LogLevel::Warn, kServerLogTarget,
                        "The store's free disk space could not be measured: " + space.error().message());
        return {};
    }
    if (fits(*space, bytes)) return {};
    std::vector<StoredFile> files = regular_files_at(dir_fd);
    std::erase_if(files, [](const StoredFile& f) { return !names_a_value(f.name); });
    std::sort(files.begin(), files.end(), [](const StoredFile& a, const StoredFile& b) {
        return a.modified_ns != b.modified_ns ? a.modified_ns < b.modified_ns : a.name < b.name;
    });
    // A write that would not fit even with every value nothing holds gone is
    // refused at once: it removes nothing that would not help it. When the
    // held values alone stand in its way, it may fit once they are let go
    // of, and its writer is told when to try again.
    std::optional<std::chrono::seconds> retry;
    {
        std::vector<std::string> names;
        names.reserve(files.size());
        for (const StoredFile& f : files) names.push_back(f.name);
        const std::vector<StoreHolds::State> states = holds_.states_of(names);
        std::uint64_t could_free = 0;
        std::uint64_t plans_room = 0;
        std::vector<std::pair<StoreHolds::Clock::duration, std::uint64_t>> ending;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!files[i].only_name) continue;
            const std::uint64_t room = space->room_for(files[i].bytes);
            if (!states[i].held) {
                could_free += room;
            } else if (states[i].ends_in) {
                ending.emplace_back(*states[i].ends_in, room);
            } else {
                plans_room += room;
            }
        }
        std::uint64_t held_room = plans_room;
        for (const auto& e : ending) held_room += e.second;
        if (fits_with(*space, bytes, could_free + held_room)) {
            retry = retry_after(*space, bytes, could_free, plans_room, std::move(ending));
        }
        const bool fits_unheld = fits_with(*space, bytes, could_free);
        if (!remove && (fits_unheld || !retry)) return {};
        if (!remove || !fits_unheld) {
            return std::unexpected(StoreFailure{true, VornError::other(no_room_text(bytes, *space)), retry});
        }
    }
    std::size_t removed = 0;
    for (const StoredFile& f : files) {
        // Checked and removed under the holds' lock: a plan that takes its
        // hold after this finds the file gone (and fails saying so), never
        // half-read. Relative to the directory as opened, without following
        // a link: a link swapped in since is removed itself, never its target.
        if (!holds_.remove_unless_kept(f.name, StoreHolds::KeptBy::AnyHold,
                                       [&] { return ::unlinkat(dir_fd, f.name.c_str(), 0) == 0; })) {
            continue;
        }
        ++removed;
        auto after = probe_(dir_fd);
        if (!after) break;
        space = std::move(after);
        if (fits(*space, bytes)) break;
    }
    if (removed > 0) {
        wire::log_event(LogLevel::Info, kServerLogTarget,
                        "Removed " + std::to_string(removed) +
                            " stored values, least recently stored first, to make room for " +
                            std::to_string(bytes) + " bytes");
    }
    // A value a plan took a hold on meanwhile stays: the write waits for it
    // as for any other held value.
    if (!fits(*space, bytes)) {
        return std::unexpected(StoreFailure{true, VornError::other(no_room_text(bytes, *space)), retry});
    }
    return {};
}

StoreResult<void> UploadTable::room_for(const LocalDataStore& store, std::uint64_t bytes) {
    MutexLock lock(mutex_);
    auto dir = store.open_dir();
    // The write itself says what is wrong with the directory.
    if (!dir) return {};
    return make_room(dir->get(), bytes, false);
}

StoreResult<DataRef> UploadTable::write(const LocalDataStore& store, const CacheKey& key, std::string text,
                                        std::optional<Value> value, Reader reader,
                                        std::unique_ptr<store::KeptRoom> room) {
    MutexLock lock(mutex_);
    auto dir = store.open_dir();
    if (!dir) return std::unexpected(StoreFailure{false, std::move(dir).error()});
    const std::string name = key.to_hex();
    const std::uint64_t bytes = text.size();
    // A file that already holds this text is only renewed: it takes no more room.
    struct stat st {};
    const bool renews = ::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_size) == bytes;
    if (!renews) {
        if (auto room = make_room(dir->get(), bytes, true); !room) return std::unexpected(std::move(room).error());
    }
    int os_error = 0;
    auto ref = value ? store.put_content_text(key, std::move(text), std::move(*value), &os_error, std::move(room))
                     : store.put_content_text(key, std::string_view(text), &os_error);
    if (ref) {
        // Under the write's lock: no other write makes room with it before
        // its reader comes.
        holds_.wait(name, reader, reader == Reader::Plan ? limits_.upload : limits_.output);
        return std::move(*ref);
    }
    if (!store::is_out_of_room(os_error)) return std::unexpected(StoreFailure{false, std::move(ref).error()});
    // Full, though the bound said there was room: another writer on the
    // file system took it meanwhile. The write left nothing behind.
    const std::string cause = store::os_error_text(os_error);
    auto space = probe_(dir->get());
    return std::unexpected(StoreFailure{
        true, VornError::other(space ? no_room_text(bytes, *space, cause) : "no room on the worker's disk: " + cause)});
}

StoreResult<DataRef> UploadTable::store(const LocalDataStore& store, const CacheKey& key, std::string text,
                                        Value value, std::unique_ptr<store::KeptRoom> room) {
    return write(store, key, std::move(text), std::move(value), Reader::Plan, std::move(room));
}

StoreResult<DataRef> UploadTable::store_output(const LocalDataStore& store, const CacheKey& key,
                                               std::string_view text) {
    return write(store, key, std::string(text), std::nullopt, Reader::Download, nullptr);
}

std::size_t UploadTable::expire(const LocalDataStore& store, std::chrono::system_clock::duration max_age) {
    MutexLock lock(mutex_);
    // The directory as the store judges it at every write, and its files
    // named from that very directory: a link put in its place since is not
    // followed into whatever it points at.
    auto dir = store.open_dir();
    if (!dir) {
        wire::log_event(LogLevel::Warn, kServerLogTarget, "Expiry of stored values skipped: " + dir.error().message());
        return 0;
    }
    const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            (std::chrono::system_clock::now() - max_age).time_since_epoch())
                            .count();
    std::size_t removed = 0;
    for (const StoredFile& f : regular_files_at(dir->get())) {
        if (f.modified_ns >= cutoff) continue;
        if (holds_.remove_unless_kept(f.name, StoreHolds::KeptBy::Plans,
                                      [&] { return ::unlinkat(dir->get(), f.name.c_str(), 0) == 0; })) {
            ++removed;
        }
    }
    if (removed > 0) {
        wire::log_event(LogLevel::Info, kServerLogTarget,
                        "Cleaned up " + std::to_string(removed) + " expired stored values");
    }
    return removed;
}

}  // namespace vorn::server
