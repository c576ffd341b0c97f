#include "vorn/server/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "vorn/server/log_target.hpp"
#include "vorn/worker/log.hpp"

namespace vorn::server {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes a descriptor on every path out of the check.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status ensure_private_dir(const std::filesystem::path& dir) {
    const std::string shown = dir.string();
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            // A missing parent (a test's root): made normally, the last step privately.
            std::error_code ec;
            std::filesystem::create_directories(dir.parent_path(), ec);
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(VornError::other("cannot create " + shown + ": " + errno_text(errno)));
        } else if (err != EEXIST) {
            return std::unexpected(VornError::other("cannot create " + shown + ": " + errno_text(err)));
        }
    }
    // Opened without following a link, then checked and narrowed through the
    // descriptor, so the name cannot be swapped between the check and the use.
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (d.fd < 0) {
        const int err = errno;
        if (err == ELOOP) return std::unexpected(VornError::other("refusing " + shown + ": it is a symbolic link"));
        if (err == ENOTDIR) return std::unexpected(VornError::other("refusing " + shown + ": not a directory"));
        return std::unexpected(VornError::other("cannot open " + shown + ": " + errno_text(err)));
    }
    struct stat st {};
    if (::fstat(d.fd, &st) != 0)
        return std::unexpected(VornError::other("cannot inspect " + shown + ": " + errno_text(errno)));
    if (st.st_uid != ::geteuid())
        return std::unexpected(VornError::other("refusing " + shown + ": owned by another user"));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(d.fd, 0700) != 0)
        return std::unexpected(VornError::other("cannot restrict " + shown + ": " + errno_text(errno)));
    return {};
}

bool worker_id_names_directory(std::string_view worker_id) {
    if (worker_id == "." || worker_id == "..") return false;
    return worker_id.find('/') == std::string_view::npos && worker_id.find('\0') == std::string_view::npos;
}

std::filesystem::path private_worker_dir(const std::filesystem::path& root, std::string_view prefix,
                                         std::string_view worker_id) {
    if (worker_id_names_directory(worker_id)) {
        std::filesystem::path dir = root / (std::string(prefix) + std::string(worker_id));
        auto ok = ensure_private_dir(dir);
        if (ok) return dir;
        worker::log_event(worker::LogLevel::Warn, kWorkerLogTarget,
                          ok.error().message() + "; using a fresh private directory instead");
    } else {
        worker::log_event(worker::LogLevel::Warn, kWorkerLogTarget,
                          "worker id cannot name a directory; using a fresh private directory instead");
    }
    std::string templ = (root / (std::string(prefix) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (::mkdtemp(buf.data()) == nullptr) {
        worker::log_event(worker::LogLevel::Error, kWorkerLogTarget,
                          "cannot create a private directory in " + root.string() + ": " + errno_text(errno));
        return templ;
    }
    return std::filesystem::path(buf.data());
}

}  // namespace vorn::server
