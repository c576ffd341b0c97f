#include "vorn/host/envs/build_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

std::function<void(int, const char*)>& mode_change_hook() {
    static std::function<void(int, const char*)> hook;
    return hook;
}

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

// Sets the mode of the directory opened as `path_fd` (O_PATH): the very
// directory opened, whatever has taken its name since. chmod and fchmodat
// follow a link, and fchmod refuses an O_PATH descriptor; fchmodat2 (Linux
// 6.6) takes the descriptor itself, and before it the descriptor's entry in
// /proc/self/fd, a link to the opened directory and nothing else, does.
bool change_mode(int path_fd, mode_t mode) {
#ifdef SYS_fchmodat2
    constexpr long kFchmodat2 = SYS_fchmodat2;
#else
    constexpr long kFchmodat2 = 452;  // the same number on every architecture
#endif
    if (::syscall(kFchmodat2, path_fd, "", mode, AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOSYS && errno != EINVAL) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    return ::chmod(self.c_str(), mode) == 0;
}

// Opens the directory `name` in `parent` to empty it, its mode made the
// owner's whole (a package may have left one without write permission; it is
// ours). One its owner cannot read refuses to open: it is then opened as a
// path only (O_PATH needs no permission on it), never through a link, looked
// at and changed through that descriptor, and opened for reading through it,
// so that a link swapped in for its name meanwhile is never followed. A link,
// a file or anything gone: not opened.
UniqueFd open_to_empty(int parent, const char* name) {
    UniqueFd fd(::openat(parent, name, kDirFlags));
    if (!fd.valid()) {
        if (errno != EACCES) return fd;
        const UniqueFd path(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat entry{};
        if (!path.valid() || ::fstat(path.get(), &entry) != 0 || !S_ISDIR(entry.st_mode)) return UniqueFd();
        if (mode_change_hook()) mode_change_hook()(parent, name);
        if (!change_mode(path.get(), S_IRWXU)) return UniqueFd();
        fd = UniqueFd(::openat(path.get(), ".", kDirFlags));
        // Checked again: what was opened is the directory looked at.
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

void set_sweep_mode_change_hook(std::function<void(int parent_fd, const char* name)> hook) {
    mode_change_hook() = std::move(hook);
}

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
