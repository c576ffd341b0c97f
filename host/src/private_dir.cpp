#include "vorn/host/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vorn/core/store/file_io.hpp"

namespace vorn::host {

namespace {

VornError refused(const std::filesystem::path& dir, const std::string& why) {
    return VornError::other(store::path_text_lossy(dir) + " " + why);
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
    if (dir.native().find('\0') != std::string::npos) {
        return std::unexpected(VornError::other("file name contained an unexpected NUL byte"));
    }
    if (dir.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(dir.parent_path(), ignored);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(VornError::other(store::os_error_text(errno)));
    }
    // O_NOFOLLOW refuses a link in the last component, so what we check is
    // the directory itself and not whatever a link would point to.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st{};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(refused(dir, "is a symbolic link"));
        }
        if (err == ENOTDIR) return std::unexpected(refused(dir, "is not a directory"));
        return std::unexpected(VornError::other(store::os_error_text(err)));
    }
    struct stat st{};
    Status result;
    if (::fstat(fd, &st) != 0) {
        result = std::unexpected(VornError::other(store::os_error_text(errno)));
    } else if (st.st_uid != ::geteuid()) {
        result = std::unexpected(refused(dir, "is owned by another user"));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result = std::unexpected(VornError::other(store::os_error_text(errno)));
    }
    ::close(fd);
    return result;
}

}  // namespace vorn::host
