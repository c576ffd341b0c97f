// The worker's fixed directories ("vorn-envs-{id}", "vorn-uploads-{id}") in a
// shared temporary directory. Anyone may have made that name first, so a
// directory is used only when it is a real directory (no link) owned by us,
// and it is kept at mode 0700; otherwise the worker takes a fresh private one.
#pragma once

#include <filesystem>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::server {

// Makes `dir` a directory only we can enter: created 0700 when missing; an
// existing one must be a directory, not a link, owned by our user, and is
// narrowed to 0700. Refusals are VornError::other texts naming the reason.
Status ensure_private_dir(const std::filesystem::path& dir);

// Whether a worker id may become part of a directory name: no "/", no NUL,
// and neither "." nor "..".
bool worker_id_names_directory(std::string_view worker_id);

// `root`/`prefix``worker_id` when the id may name a directory and that
// directory is (made) private; else a fresh private directory
// `root`/`prefix`XXXXXX, with a warning. Never fails: when not even that can
// be made, the answer is a path that does not exist.
std::filesystem::path private_worker_dir(const std::filesystem::path& root, std::string_view prefix,
                                         std::string_view worker_id);

}  // namespace vorn::server
