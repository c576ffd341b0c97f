// What a template counts for in the keeper's memory budget: its
// proportional set size (shared pages split among their users, so a
// template and its children are not counted twice), or, where that cannot
// be read (a kernel without smaps_rollup, or one that refuses it), its
// resident size, which counts shared pages whole: more than its share,
// never less. Nothing only when neither can be read (the process is gone).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn::host {

// `proc` is where the processes' files are (tests point it elsewhere).
std::optional<std::uint64_t> template_size(pid_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace vorn::host
