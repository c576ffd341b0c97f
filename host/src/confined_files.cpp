#include "vorn/host/confined_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "vorn/core/unique_fd.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::host {

namespace {

// The components that name something: empty and "." ones dropped.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

Status os_failure(int err) { return std::unexpected(VornError::other(store::os_error_text(err))); }

Status write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status check_relative_path(std::string_view path) {
    if (path.empty()) return std::unexpected(VornError::other("empty file path"));
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(VornError::other("file name contained an unexpected NUL byte"));
    }
    if (path.front() == '/') return std::unexpected(VornError::other("absolute file path"));
    const std::vector<std::string> parts = components(path);
    for (const std::string& part : parts) {
        if (part == "..") return std::unexpected(VornError::other("file path leaves the job directory"));
    }
    // "pkg/" and "pkg/." name a directory: no file is made under its name.
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (parts.empty() || last.empty() || last == ".") {
        return std::unexpected(VornError::other("file path names no file"));
    }
    return {};
}

Status write_confined_file(const std::filesystem::path& dir, std::string_view path, std::string_view content) {
    VORN_CHECK(check_relative_path(path));
    const std::vector<std::string> parts = components(path);
    UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.get() < 0) return os_failure(errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // A failure to make the directory shows up as a failure to open it.
        (void)::mkdirat(at.get(), parts[i].c_str(), 0777);
        const int next = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return os_failure(errno);
        at.reset(next);
    }
    // O_NOFOLLOW: a link in the last place is refused rather than written
    // through; O_NONBLOCK: a FIFO there cannot hang us before it is refused.
    UniqueFd file(::openat(at.get(), parts.back().c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) return os_failure(errno);
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(VornError::other("not a regular file"));
    Status written = write_all(file.get(), content);
    if (written && ::close(file.release()) != 0) written = os_failure(errno);
    // A file cut short (a full disk) is not left for the job to run: the
    // file is skipped, as its failure says.
    if (!written) ::unlinkat(at.get(), parts.back().c_str(), 0);
    return written;
}

}  // namespace vorn::host
