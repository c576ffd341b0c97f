/*
 * Wraps POSIX file calls so that failed reads and writes come back as errors carrying the system's
 * message and number. Reads collect the whole file in memory; writes go to a temporary sibling
 * that is renamed over the target only once its data is flushed and closed. The quiet helpers drop
 * their errors, and path_text_lossy turns arbitrary path bytes into valid UTF-8.
 */
#include "vorn/core/store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace vorn::store {

namespace {

std::unexpected<VornError> os_error(int err) { return std::unexpected(VornError::other(os_error_text(err))); }

// A write may accept only part of the data, so the accepted prefix is dropped and the rest tried
// again; an interrupting signal just repeats the call.
Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Length of a valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t len = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    }
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
    return len;
}

}  // namespace

std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    struct stat st{};
    // The size is only a reservation hint; the loop below reads until end of file whatever it
    // says.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the read error is saved first.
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

Status write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path tmp = path;
    // The name stays in the target's directory because rename cannot cross filesystems; process id
    // and counter keep concurrent writers apart, as in .a.json.tmp-42-0 for a.json.
    tmp.replace_filename("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1)));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    Status st = write_all(fd, data);
    // Flushed before the rename, so that the new name does not reach the disk ahead of its
    // contents. The first error recorded is kept, and it skips the rename.
    if (st && ::fsync(fd) != 0) st = os_error(errno);
    if (::close(fd) != 0 && st) st = os_error(errno);
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = os_error(errno);
    if (!st) ::unlink(tmp.c_str());
    return st;
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void remove_file_quietly(const std::filesystem::path& path) { (void)::unlink(path.c_str()); }

void create_dirs_quietly(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

std::string path_text_lossy(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t len = utf8_sequence_length(raw, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Advancing a single byte lets scanning resume at the next possible start: a cut-off
            // E2 82 gives two replacement characters, and valid text after it survives.
            ++i;
        } else {
            out.append(raw, i, len);
            i += len;
        }
    }
    return out;
}

}  // namespace vorn::store
