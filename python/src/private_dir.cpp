#include "vorn/python/private_dir.hpp"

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
    // Without trailing slashes, which would make lstat follow a final link.
    std::string last = native;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    struct stat st {};
    if (::lstat(last.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return refuse(dir, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse(dir, "is not a directory");
    if (st.st_uid != ::geteuid()) return refuse(dir, "is owned by another user");
    if (options.tighten_existing && (st.st_mode & 077) != 0) {
        if (::chmod(last.c_str(), 0700) != 0) return refuse(dir, "cannot be made private");
    }
    return {};
}

}  // namespace vorn::python
