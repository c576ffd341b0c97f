#include "vorn/store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vorn::store {

namespace {

std::unexpected<VornError> os_error(int err) { return std::unexpected(VornError::other(os_error_text(err))); }

// The operating system takes a path up to its first NUL byte, so a path that
// holds one would name some other, shorter path; it names no file at all.
constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

bool holds_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

// 0 once all of `data` is written, else the error number of the write that failed.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// How many bytes at s[i] form one unit of lossy decoding: a whole valid
// UTF-8 sequence (valid == true), or else the longest start of one that could
// still have been valid (at least one byte), which becomes one U+FFFD, the
// replacement rule of Unicode's "maximal subpart" practice.
struct Utf8Step {
    std::size_t length;
    bool valid;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {1, true};
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // no overlong forms
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const unsigned char x = b(i + k);
        if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
    }
    return {k, k == len};
}

}  // namespace

std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) { return read_whole_file_at(AT_FDCWD, path); }

Result<std::string> read_whole_file_at(int dir_fd, const std::filesystem::path& path) {
    if (holds_nul(path)) return std::unexpected(VornError::other(kNulInPath));
    int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    if (holds_nul(path)) return std::nullopt;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_of(st);
}

Status write_file_atomically(const std::filesystem::path& path, std::string_view data, Durability durability,
                             FileStamp* written) {
    return write_file_atomically_at(AT_FDCWD, path, data, durability, written);
}

Status write_file_atomically_at(int dir_fd, const std::filesystem::path& path, std::string_view data,
                                Durability durability, FileStamp* written, int* os_error_out) {
    int failed = 0;
    const auto fail = [&](int err) {
        failed = err;
        return os_error(err);
    };
    if (os_error_out) *os_error_out = 0;
    if (holds_nul(path)) return std::unexpected(VornError::other(kNulInPath));
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path tmp = path;
    tmp.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)));
    int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (os_error_out) *os_error_out = err;
        return os_error(err);
    }
    Status st;
    if (const int err = write_all(fd, data); err != 0) st = fail(err);
    if (st && durability == Durability::Synced && ::fsync(fd) != 0) st = fail(errno);
    // Taken from the open file, so it is this write's stamp even when another
    // writer renames its own file over the path right after ours: a rename
    // keeps the inode, and nothing writes to the file once it is closed.
    struct stat info{};
    if (st && written && ::fstat(fd, &info) != 0) st = fail(errno);
    // Some file systems report a full disk only when the file is closed.
    if (::close(fd) != 0 && st) st = fail(errno);
    if (st && ::renameat(dir_fd, tmp.c_str(), dir_fd, path.c_str()) != 0) st = fail(errno);
    if (!st) {
        // Whatever part of the file was written goes: a full disk leaves no partial file.
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        if (os_error_out) *os_error_out = failed;
        return st;
    }
    if (written) *written = stamp_of(info);
    return st;
}

bool is_out_of_room(int os_error) { return os_error == ENOSPC || os_error == EDQUOT; }

std::optional<FileStamp> renew_file_time(const std::filesystem::path& path, std::uint64_t size) {
    return renew_file_time_at(AT_FDCWD, path, size);
}

std::optional<FileStamp> renew_file_time_at(int dir_fd, const std::filesystem::path& path, std::uint64_t size) {
    if (holds_nul(path)) return std::nullopt;
    // Non-blocking: a FIFO put in the file's place must not hold the caller.
    const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    std::optional<FileStamp> stamp;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size &&
        ::futimens(fd, nullptr) == 0 && ::fstat(fd, &info) == 0) {
        stamp = stamp_of(info);
    }
    ::close(fd);
    return stamp;
}

bool path_exists(const std::filesystem::path& path) {
    if (holds_nul(path)) return false;
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void remove_file_quietly(const std::filesystem::path& path) { remove_file_quietly_at(AT_FDCWD, path); }

void remove_file_quietly_at(int dir_fd, const std::filesystem::path& path) {
    if (!holds_nul(path)) (void)::unlinkat(dir_fd, path.c_str(), 0);
}

void create_dirs_quietly(const std::filesystem::path& dir) {
    if (holds_nul(dir)) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

std::string path_text_lossy(const std::filesystem::path& path) { return text_lossy(path.native()); }

std::string text_lossy(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const Utf8Step step = utf8_step(raw, i);
        if (step.valid) {
            out.append(raw, i, step.length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

}  // namespace vorn::store
