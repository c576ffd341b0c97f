// Directories private to this machine's user (mode 0700): the worker's fixed
// directories (job work root, environment roots, its store) and a graph's
// local store and S3 cache. Refused when what stands at the path is a
// symbolic link, not a directory, or belongs to another user, since anyone
// can create a name in a shared temporary directory first. The one home of
// that check, and of the names built on it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/core/unique_fd.hpp"

namespace vorn::host {

struct PrivateDirOptions {
    // Missing parents made with mode 0700 too (else with the usual mode).
    bool private_parents = false;
    // An existing directory of ours narrowed to exactly 0700.
    bool tighten_existing = true;
    // A directory that cannot be made is no problem here (the caller's own
    // writes report it later); finding it unsafe still is.
    bool creation_may_fail = false;
};

// Why a directory is not private. `refused`: what stands there is unsafe, and
// `why` reads after its path ("is a symbolic link"); otherwise the system
// failed, and `why` is its text (after "cannot be opened: " and the like
// where the step needs naming).
struct PrivateDirProblem {
    std::string why;
    bool refused = false;
};

// Creates `dir` with mode 0700, or checks the one already there; judged on
// the opened directory itself, so a swap after the first look changes
// nothing.
std::expected<void, PrivateDirProblem> make_private_dir(const std::filesystem::path& dir,
                                                       const PrivateDirOptions& options = {});

// make_private_dir with the default options. Errors (VornError::Other): a
// refusal as "{dir} {why}", a failure of the system as its text.
Status ensure_private_dir(const std::filesystem::path& dir);

// ensure_private_dir, and the directory it judged, opened: whoever works
// relative to it (openat and the like) works in that very directory, even
// when a link or another directory takes its name right after.
Result<UniqueFd> open_private_dir(const std::filesystem::path& dir);

// A directory that holds a graph's stored values on this machine (a local
// store, an S3 cache), with every missing component 0700. Failing to create
// it is no error here (the store's own writes report it later); finding it
// unsafe is (VornError::DataStore "store directory '{dir}' {why}").
// `tighten_existing` narrows an existing directory of ours to 0700 as well
// (for the fixed names in the shared temporary directory).
Status prepare_store_dir(const std::filesystem::path& dir, bool tighten_existing = false);

// Whether a worker id may become part of a directory name: no "/", no NUL,
// and neither "." nor "..".
bool worker_id_names_directory(std::string_view worker_id);

// One of a worker's fixed directories ("vorn-envs-{id}", "vorn-uploads-{id}")
// in a shared temporary directory. Anyone may have made that name first, so
// it is used only when it is a real directory (no link) owned by us, kept at
// mode 0700. Reusing the fixed name is what lets a restarted worker find (and
// expire) what its earlier process left, so a refused name stops the worker
// from serving rather than giving it a new directory per start.
struct WorkerDir {
    std::filesystem::path path;
    // Why the fixed name could not be used ("cannot use the worker's
    // directory: ...", "worker id cannot name a directory"); `path` is then a
    // fresh private directory `root`/`prefix`XXXXXX, so the worker stays safe
    // to use, but it must not serve.
    std::optional<VornError> refused;
    // Set when not even that fresh directory could be made: `path` does not
    // exist then.
    std::optional<VornError> failed;
};

// `root`/`prefix``worker_id` when the id may name a directory and that
// directory is (made) private. Never fails; the caller logs what it says.
WorkerDir private_worker_dir(const std::filesystem::path& root, std::string_view prefix, std::string_view worker_id);

}  // namespace vorn::host
