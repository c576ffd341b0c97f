#include "vorn/python/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/core/store/file_io.hpp"

namespace vorn::python {

namespace {

std::unexpected<VornError> refuse(const std::filesystem::path& dir, std::string_view why) {
    return std::unexpected(
        VornError::data_store("store directory '" + store::path_text_lossy(dir) + "' " + std::string(why)));
}

}  // namespace

Status prepare_private_dir(const std::filesystem::path& dir, PrivateDirOptions options) {
    const std::string& native = dir.native();
    // A NUL would cut the path short at the system call: such a path names no directory.
    if (native.empty() || native.find('\0') != std::string::npos) return {};
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    // Without trailing slashes, which would make the checks follow a final link.
    std::string last = native;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    struct stat st {};
    if (::lstat(last.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return refuse(dir, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse(dir, "is not a directory");
    // Judged on the opened directory itself, so a swap after the look above changes nothing.
    const int fd = ::open(last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refuse(dir, "cannot be opened");
    Status result;
    if (::fstat(fd, &st) != 0) {
        result = refuse(dir, "cannot be examined");
    } else if (st.st_uid != ::geteuid()) {
        result = refuse(dir, "is owned by another user");
    } else if (options.tighten_existing && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        result = refuse(dir, "cannot be made private");
    }
    ::close(fd);
    return result;
}

}  // namespace vorn::python
