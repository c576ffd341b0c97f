// The worker's fixed directories ("vorn-envs-{id}", "vorn-uploads-{id}") in a
// shared temporary directory. Anyone may have made that name first, so a
// directory is used only when it is a real directory (no link) owned by us,
// and it is kept at mode 0700; otherwise the worker takes a fresh private one.
#pragma once

#include <filesystem>
#include <string_view>


namespace vorn::server {

// Whether a worker id may become part of a directory name: no "/", no NUL,
// and neither "." nor "..".
bool worker_id_names_directory(std::string_view worker_id);

// `root`/`prefix``worker_id` when the id may name a directory and that
// directory is (made) private (host::ensure_private_dir); else a fresh private directory
// `root`/`prefix`XXXXXX, with a warning. Never fails: when not even that can
// be made, the answer is a path that does not exist.
std::filesystem::path private_worker_dir(const std::filesystem::path& root, std::string_view prefix,
                                         std::string_view worker_id);

}  // namespace vorn::server
