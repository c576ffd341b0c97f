/*
 * Turns a reference to stored data into the text or value of a file below the store directory. A
 * reference is first resolved to a path under the canonical directory, and the file is then opened
 * by walking down from a directory descriptor, one component at a time, refusing symbolic links.
 * The walk does not rely on the earlier check: a component that becomes a link in between makes
 * the open fail. Failures come back as data store errors in the Result.
 */
#include "vorn/server/confined_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "vorn/core/unique_fd.hpp"
#include "vorn/store/file_io.hpp"
#include "vorn/store/stored_value.hpp"

namespace vorn::server {

namespace fs = std::filesystem;

namespace {

VornError outside(std::string_view what) { return VornError::data_store(std::string(what)); }

Result<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::unexpected(VornError::data_store(ec.message()));
    return c;
}

std::unexpected<VornError> os_error() {
    return std::unexpected(VornError::data_store(store::os_error_text(errno)));
}

}  // namespace

// Compares whole components, so `/store-old/x` is not within `/store`. It never touches the disk,
// and a directory counts as within itself.
bool is_within(const fs::path& dir, const fs::path& path) {
    auto d = dir.begin();
    auto p = path.begin();
    for (; d != dir.end(); ++d, ++p) {
        // A trailing separator shows as one empty last component.
        if (d->empty() && std::next(d) == dir.end()) break;
        if (p == path.end() || *d != *p) return false;
    }
    return true;
}

// A cached key becomes a name directly below the directory, without a look at whether the file
// exists. A local path must exist, since canonicalising it fails otherwise, and a relative one is
// taken from the process's working directory.
Result<fs::path> confine_to_store(const fs::path& store_dir, const DataRef& ref) {
    VORN_TRY(auto dir, canonical_of(store_dir));
    if (const auto* cached = ref.get_if<DataRef::Cached>()) return dir / cached->cache_key.to_hex();
    const auto* local = ref.get_if<DataRef::Local>();
    if (!local) return std::unexpected(outside("reference is not held in the worker's store"));
    // System calls end a path at its first NUL, so the path checked and the path opened could
    // differ.
    if (local->path.find('\0') != std::string::npos) return std::unexpected(outside("path holds a NUL byte"));
    VORN_TRY(auto path, canonical_of(fs::absolute(fs::path(local->path))));
    if (path == dir || !is_within(dir, path)) return std::unexpected(outside("path lies outside the worker's store"));
    return path;
}

Result<std::string> read_file_below(const fs::path& dir, const fs::path& path) {
    UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0) return os_error();
    return read_file_below(opened.get(), dir, path);
}

Result<std::string> read_file_below(int dir_fd, const fs::path& dir, const fs::path& path) {
    if (!is_within(dir, path)) return std::unexpected(outside("path lies outside the worker's store"));
    std::vector<fs::path> parts;
    {
        auto p = path.begin();
        // Skips the components of `dir`; `is_within` has shown that `path` has at least as many.
        for (auto d = dir.begin(); d != dir.end() && !(d->empty() && std::next(d) == dir.end()); ++d) ++p;
        for (; p != path.end(); ++p) {
            // O_NOFOLLOW does not stop `..`, which would climb back out of the directory.
            if (p->empty() || *p == "." || *p == "..") return std::unexpected(outside("path is not canonical"));
            parts.push_back(*p);
        }
    }
    if (parts.empty()) return std::unexpected(outside("path names the store directory"));

    // The walk closes each descriptor as it moves on, so it starts from a duplicate and the
    // caller's stays open.
    UniqueFd cur(::dup(dir_fd));
    if (cur.get() < 0) return os_error();
    // O_NOFOLLOW guards only the last component of a path, hence one open per directory: for
    // `a/b/c` this opens `a`, then `b`, and leaves `c` for the file.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return os_error();
        cur = std::move(next);
    }
    // O_NONBLOCK: a FIFO put in the store must not hang the open; it is then
    // refused as no regular file.
    UniqueFd file(::openat(cur.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) return os_error();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return os_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(outside("not a regular file"));

    // One byte more than the size, so that the read that finds the end needs
    // no larger buffer (growing it would copy the whole text).
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    for (;;) {
        // A read into no space returns 0 and would pass for the end of the file.
        if (have == text.size()) text.resize(text.size() + 65536);
        const auto n = ::read(file.get(), text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return os_error();
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    return text;
}

Result<std::string> read_confined_text(const fs::path& store_dir, const DataRef& ref) {
    VORN_TRY(auto path, confine_to_store(store_dir, ref));
    VORN_TRY(auto dir, canonical_of(store_dir));
    return read_file_below(dir, path);
}

Result<std::string> read_confined_text(int store_fd, const fs::path& store_dir, const DataRef& ref) {
    VORN_TRY(auto path, confine_to_store(store_dir, ref));
    VORN_TRY(auto dir, canonical_of(store_dir));
    return read_file_below(store_fd, dir, path);
}

// Looks at the two ends only and parses nothing; a trailing newline makes it false.
bool has_stored_value_shape(std::string_view text) {
    return text.starts_with(R"({"type":")") && text.ends_with('}');
}

Result<Value> read_confined_value(const fs::path& store_dir, const DataRef& ref) {
    VORN_TRY(auto text, read_confined_text(store_dir, ref));
    return store::decode_stored_value(text);
}

}  // namespace vorn::server
