// The worker's fixed directories ("vorn-envs-{id}", "vorn-uploads-{id}") in a
// shared temporary directory. Anyone may have made that name first, so a
// directory is used only when it is a real directory (no link) owned by us,
// and it is kept at mode 0700. Otherwise the worker cannot serve: reusing the
// fixed name is what lets a restarted worker find (and expire) what its
// earlier process left, so a refused name is a start-up error, not a new
// directory per start.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vorn/core/error.hpp"


namespace vorn::server {

// Whether a worker id may become part of a directory name: no "/", no NUL,
// and neither "." nor "..".
bool worker_id_names_directory(std::string_view worker_id);

struct WorkerDir {
    std::filesystem::path path;
    // Why the fixed name could not be used; `path` is then a fresh private
    // directory `root`/`prefix`XXXXXX, so the worker stays safe to use, but
    // it must not serve.
    std::optional<VornError> refused;
};

// `root`/`prefix``worker_id` when the id may name a directory and that
// directory is (made) private (host::ensure_private_dir). Never fails: when
// not even a fresh directory can be made, `path` does not exist.
WorkerDir private_worker_dir(const std::filesystem::path& root, std::string_view prefix, std::string_view worker_id);

}  // namespace vorn::server
