// Whole-file reads and crash-safe whole-file writes for the stores. Errors
// carry the operating system's own text, e.g. "No such file or directory
// (os error 2)", as the stores report file-system failures unprefixed. A path
// holding a NUL byte names no file: reads and writes fail with "file name
// contained an unexpected NUL byte", it does not exist, removing it does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::store {

// The text of an errno value: "<strerror text> (os error <n>)".
std::string os_error_text(int err);

// Reads the whole file; the error (VornError::Other) is the OS error text.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The functions ending in "_at" take their path relative to the open
// directory `dir_fd` (a relative path; AT_FDCWD makes them the plain ones):
// they work in that directory even when its name is taken by another since.
Result<std::string> read_whole_file_at(int dir_fd, const std::filesystem::path& path);

// What tells one version of a file from another: a file renamed over the
// path, or removed and written anew, has another stamp (another inode, and
// in practice another size or modification time).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the file at `path` (following links); none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Whether a written file is flushed to the disk before it is renamed into
// place (Synced), or left to the page cache (Unsynced): both are atomic for
// readers; only Synced survives a crash of the machine with its content.
enum class Durability { Synced, Unsynced };

// Writes `data` to a new temporary file beside `path`, flushes it to disk
// (with Durability::Synced) and renames it over `path`, so that readers see
// either the old content or the whole new one, never a part. The temporary
// file is removed on failure. `written`, when given, receives the stamp of
// the file as renamed into place. `os_error`, when given, receives the
// operating system's error number of a failure (ENOSPC for a full file
// system), or 0 for a failure that has none.
Status write_file_atomically(const std::filesystem::path& path, std::string_view data,
                             Durability durability = Durability::Synced, FileStamp* written = nullptr);
Status write_file_atomically_at(int dir_fd, const std::filesystem::path& path, std::string_view data,
                                Durability durability = Durability::Synced, FileStamp* written = nullptr,
                                int* os_error = nullptr);

// Whether an operating system error number says the file system has no room
// (no space, or the user's quota reached).
bool is_out_of_room(int os_error);

// Gives the regular file at `path` (not a link) the current time when it
// holds exactly `size` bytes, and returns its stamp as it then is; none when
// there is no such file or its time cannot be set.
std::optional<FileStamp> renew_file_time(const std::filesystem::path& path, std::uint64_t size);
std::optional<FileStamp> renew_file_time_at(int dir_fd, const std::filesystem::path& path, std::uint64_t size);

// Whether the file system reports metadata for the path (following links).
bool path_exists(const std::filesystem::path& path);

// Removes a file, ignoring every failure.
void remove_file_quietly(const std::filesystem::path& path);
void remove_file_quietly_at(int dir_fd, const std::filesystem::path& path);

// Creates the directory and its missing parents (mode 0777 before the umask);
// failures are ignored, a later write reports them.
void create_dirs_quietly(const std::filesystem::path& dir);

// The bytes as UTF-8 text: each longest start of a sequence that cannot
// complete becomes one U+FFFD.
std::string text_lossy(std::string_view bytes);

// The path as text, with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

}  // namespace vorn::store
