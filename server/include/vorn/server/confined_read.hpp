// Reading a stored value for "/download" without leaving the store directory.
// A Cached reference names the file of its key in the directory; a Local one
// is accepted only when its canonical path lies inside the canonical directory,
// compared component by component (a sibling directory whose name starts with
// the store's name is outside). The file read is the canonical path that was
// checked: it is opened from the directory one component at a time without
// following a link, so a link swapped in after the check is refused, not read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/core/store/data_ref.hpp"
#include "vorn/core/value.hpp"

namespace vorn::server {

// The canonical path of the file the reference names, when it lies inside the
// canonical `store_dir`; otherwise an error (every other kind of reference,
// a path that does not exist, a path outside).
Result<std::filesystem::path> confine_to_store(const std::filesystem::path& store_dir, const DataRef& ref);

// Whether `path` is `dir` or lies below it, both canonical, by whole components.
bool is_within(const std::filesystem::path& dir, const std::filesystem::path& path);

// The whole content of the regular file at `path` (canonical, inside the
// canonical `dir`), opened component by component from `dir` with no link
// followed below it.
Result<std::string> read_file_below(const std::filesystem::path& dir, const std::filesystem::path& path);
// The same from `dir_fd`, the directory `dir` named when it was opened: only
// files below that very directory are read, whatever `dir` names since.
Result<std::string> read_file_below(int dir_fd, const std::filesystem::path& dir, const std::filesystem::path& path);

// confine_to_store and read_file_below in one: the stored text of the value.
Result<std::string> read_confined_text(const std::filesystem::path& store_dir, const DataRef& ref);
// The same, read from `store_fd`, the opened `store_dir`.
Result<std::string> read_confined_text(int store_fd, const std::filesystem::path& store_dir, const DataRef& ref);

// Whether `text` has the outer shape of a stored value (an object whose
// first member is "type"): what a file cut short, or left empty by a crash
// before it reached the disk, does not have. A cheap check, no decoding.
bool has_stored_value_shape(std::string_view text);

// read_confined_text and the stored form's decoding in one.
Result<Value> read_confined_value(const std::filesystem::path& store_dir, const DataRef& ref);

}  // namespace vorn::server
