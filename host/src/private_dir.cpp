/*
 * Makes directories with mode 0700 and checks them before use. Every named directory goes through
 * open_checked, which creates it, looks at the name without following a final link, opens it, and
 * judges owner and mode on the open descriptor. The callers differ in the options they pass and in
 * how they word a problem as an error. private_worker_dir adds a fallback: when the named
 * directory cannot be used, it makes one with a random name and still reports the refusal.
 */
#include "vorn/host/private_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "vorn/core/unique_fd.hpp"
#include "vorn/store/file_io.hpp"

namespace vorn::host {

namespace {

std::unexpected<PrivateDirProblem> refused(std::string why) { return std::unexpected(PrivateDirProblem{std::move(why), true}); }

std::unexpected<PrivateDirProblem> failed(std::string step, int err) {
    return std::unexpected(PrivateDirProblem{std::move(step) + store::os_error_text(err), false});
}

// Every component from the first missing one on, each with mode 0700.
int make_private_components(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    // For /a/b this tries /, /a and /a/b in turn. EEXIST may also mean a plain file: the next
    // mkdir then fails with ENOTDIR, or open_checked finds it at the end.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

int make_last_component(const std::filesystem::path& dir) {
    if (dir.has_parent_path()) {
        // Parents get the default mode here, not 0700. Their error can be dropped, since the mkdir
        // below fails in turn when a parent is missing.
        std::error_code ignored;
        std::filesystem::create_directories(dir.parent_path(), ignored);
    }
    return ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST ? errno : 0;
}

}  // namespace

namespace {

// make_private_dir's work, keeping the opened directory. With
// `creation_may_fail`, a directory that cannot be made is no problem and
// yields no descriptor.
std::expected<UniqueFd, PrivateDirProblem> open_checked(const std::filesystem::path& dir,
                                                         const PrivateDirOptions& options) {
    const std::string& native = dir.native();
    // A NUL would cut the path short at the system call: such a path names no directory.
    if (native.find('\0') != std::string::npos) {
        if (options.creation_may_fail) return UniqueFd{};
        return std::unexpected(PrivateDirProblem{"file name contained an unexpected NUL byte", false});
    }
    // An empty path has no components, so without this case make_private_components would report
    // success after no mkdir at all.
    const int made = native.empty() ? ENOENT
                     : options.private_parents ? make_private_components(dir)
                                               : make_last_component(dir);
    if (made != 0) {
        if (options.creation_may_fail) return UniqueFd{};
        return failed("", made);
    }
    // Without trailing slashes, which would make the checks follow a final link.
    std::string last = native;
    while (last.size() > 1 && last.back() == '/') last.pop_back();
    struct stat st {};
    if (::lstat(last.c_str(), &st) != 0) {
        if (options.creation_may_fail) return UniqueFd{};
        return failed("", errno);
    }
    if (S_ISLNK(st.st_mode)) return refused("is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refused("is not a directory");
    UniqueFd fd(::open(last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Swapped for a link or a file since the look above.
        if (errno == ELOOP) return refused("is a symbolic link");
        if (errno == ENOTDIR) return refused("is not a directory");
        return failed("cannot be opened: ", errno);
    }
    // Asked of the descriptor, not the name, so that what is checked and changed is the very
    // directory returned, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return failed("cannot be examined: ", errno);
    if (st.st_uid != ::geteuid()) return refused("is owned by another user");
    // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
    // is.
    if (options.tighten_existing && (st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return failed("cannot be made private: ", errno);
    }
    return fd;
}

VornError problem_error(const std::filesystem::path& dir, const PrivateDirProblem& problem) {
    // A refusal reads on from the path, as in "/a/b is a symbolic link"; other problems are passed
    // on without it.
    if (problem.refused) return VornError::other(store::path_text_lossy(dir) + " " + problem.why);
    return VornError::other(problem.why);
}

}  // namespace

std::expected<void, PrivateDirProblem> make_private_dir(const std::filesystem::path& dir,
                                                       const PrivateDirOptions& options) {
    auto opened = open_checked(dir, options);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return {};
}

Result<UniqueFd> open_private_dir(const std::filesystem::path& dir) {
    auto opened = open_checked(dir, PrivateDirOptions{});
    if (!opened) return std::unexpected(problem_error(dir, opened.error()));
    return std::move(*opened);
}

Status ensure_private_dir(const std::filesystem::path& dir) {
    auto made = make_private_dir(dir);
    if (made) return {};
    return std::unexpected(problem_error(dir, made.error()));
}

Status prepare_store_dir(const std::filesystem::path& dir, bool tighten_existing) {
    // Success can also mean that nothing could be made, and so nothing was checked. A link, a
    // plain file or another user's directory is still an error.
    auto made = make_private_dir(
        dir, PrivateDirOptions{.private_parents = true, .tighten_existing = tighten_existing, .creation_may_fail = true});
    if (made) return {};
    return std::unexpected(
        VornError::data_store("store directory '" + store::path_text_lossy(dir) + "' " + made.error().why));
}

bool worker_id_names_directory(std::string_view worker_id) {
    // With an empty prefix these would name the root itself or its parent. An empty id passes and
    // yields the bare prefix as the name.
    if (worker_id == "." || worker_id == "..") return false;
    return worker_id.find('/') == std::string_view::npos && worker_id.find('\0') == std::string_view::npos;
}

WorkerDir private_worker_dir(const std::filesystem::path& root, std::string_view prefix, std::string_view worker_id) {
    WorkerDir out;
    if (worker_id_names_directory(worker_id)) {
        std::filesystem::path dir = root / (std::string(prefix) + std::string(worker_id));
        auto ok = ensure_private_dir(dir);
        if (ok) return WorkerDir{std::move(dir), std::nullopt, std::nullopt};
        // Stays set even when the fallback below succeeds, so a result can carry both a usable
        // path and a refusal.
        out.refused = VornError::other("cannot use the worker's directory: " + ok.error().message());
    } else {
        out.refused = VornError::other("worker id cannot name a directory");
    }
    std::string templ = (root / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable, NUL-terminated
    // copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (::mkdtemp(buf.data()) == nullptr) {
        out.failed = VornError::other("cannot create a private directory in " + root.string() + ": " +
                                      store::os_error_text(errno));
        // Still the unfilled template, which names no directory made here: look at failed before
        // using path.
        out.path = templ;
        return out;
    }
    out.path = buf.data();
    return out;
}

}  // namespace vorn::host
