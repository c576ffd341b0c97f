#include "vorn/host/envs/build_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace vorn::host {

namespace {

VornError io_error(int err) { return VornError::io(std::error_code(err, std::generic_category())); }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Builds nest a few dozen levels (site-packages and below); a tree deeper
// than this is left as it is rather than recursed into without end.
constexpr int kDeepest = 128;

// Takes the lock without waiting; false when another holds it.
bool try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Whether the opened directory `fd` is what `name` in `parent` names now.
bool still_named(int parent, const char* name, int fd) {
    struct stat named{};
    struct stat opened{};
    return ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The names in the opened directory `fd`, "." and ".." left out.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Opens the directory `name` in `parent` to empty it, its mode made the
// owner's whole (a package may have left one without write permission; it is
// ours). One its owner cannot read refuses to open, so its mode is set
// through its parent first; fchmodat follows a link (and cannot be told not
// to on many systems), so the entry is looked at first and only a directory
// is changed. A link, a file or anything gone: not opened.
UniqueFd open_to_empty(int parent, const char* name) {
    UniqueFd fd(::openat(parent, name, kDirFlags));
    if (!fd.valid()) {
        if (errno != EACCES) return fd;
        struct stat entry{};
        if (::fstatat(parent, name, &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) return fd;
        if (::fchmodat(parent, name, S_IRWXU, 0) != 0) return fd;
        fd = UniqueFd(::openat(parent, name, kDirFlags));
        // Swapped for another directory meanwhile: left as it is.
        struct stat opened{};
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
            opened.st_ino != entry.st_ino) {
            return UniqueFd();
        }
    }
    (void)::fchmod(fd.get(), S_IRWXU);
    return fd;
}

// Removes everything in the opened directory `fd`, each entry relative to
// the directory that holds it: a link is removed itself, never followed,
// whatever is swapped in meanwhile.
void empty_dir(int fd, int depth) {
    if (depth > kDeepest) return;
    for (const std::string& name : names_in(fd)) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // A directory (or something that refuses to go): emptied first.
        UniqueFd sub = open_to_empty(fd, name.c_str());
        if (!sub.valid()) continue;
        empty_dir(sub.get(), depth + 1);
        (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

Result<BuildLock> BuildLock::make_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), S_IRWXU) != 0) return std::unexpected(io_error(errno));
    UniqueFd fd(::open(dir.c_str(), kDirFlags));
    if (!fd.valid()) return std::unexpected(io_error(errno));
    // Between the making and the lock, a sweep may have found the directory
    // unlocked and taken it: it removes it, and the build takes another name.
    if (!try_lock(fd.get())) return std::unexpected(io_error(EWOULDBLOCK));
    const std::filesystem::path parent = dir.parent_path().empty() ? "." : dir.parent_path();
    UniqueFd base(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid() || !still_named(base.get(), dir.filename().c_str(), fd.get()))
        return std::unexpected(io_error(ENOENT));
    return BuildLock(std::move(fd));
}

std::vector<std::string> remove_abandoned_builds(const std::filesystem::path& base_dir) {
    std::vector<std::string> removed;
    UniqueFd base(::open(base_dir.c_str(), kDirFlags));
    if (!base.valid()) return removed;
    for (const std::string& name : names_in(base.get())) {
        if (!name.starts_with(kBuildDirPrefix)) continue;
        // Not a directory (a link, a file): not a build.
        UniqueFd dir = open_to_empty(base.get(), name.c_str());
        if (!dir.valid()) continue;
        // Its builder is still at work.
        if (!try_lock(dir.get())) continue;
        // Locked, it cannot become a builder's any more; removed only if it
        // is still the directory of that name.
        if (!still_named(base.get(), name.c_str(), dir.get())) continue;
        empty_dir(dir.get(), 0);
        if (::unlinkat(base.get(), name.c_str(), AT_REMOVEDIR) == 0) removed.push_back(name);
    }
    return removed;
}

}  // namespace vorn::host
