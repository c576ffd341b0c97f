// Files named by a peer, written beneath a directory of ours: the relative
// path is checked first (not empty, not absolute, no NUL byte, no ".."
// component) and then walked one component at a time from the directory,
// never following a symbolic link, so nothing outside it can be reached.
#pragma once

#include <filesystem>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::host {

// Refuses a path that is empty, absolute, holds a NUL byte or a ".." component,
// or names no file (only "." and empty components, or a last one that is empty or
// "."). VornError::Other.
Status check_relative_path(std::string_view path);

// Writes `content` as the whole file `dir`/`path`, replacing a regular file
// already there; missing intermediate directories are created (mode 0777
// before the umask). Errors (VornError::Other) carry the operating system's
// text, e.g. "Too many levels of symbolic links (os error 40)" for a link. A
// file that could not be written whole (a full disk) is removed: no part of
// it is left.
Status write_confined_file(const std::filesystem::path& dir, std::string_view path, std::string_view content);

}  // namespace vorn::host
