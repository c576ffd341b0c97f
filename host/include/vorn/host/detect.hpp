// Capability detection: what the machine offers a worker, read from the
// operating system (processors, memory) and from command-line tools
// ("nvidia-smi", "python3", "python", "which", "conda"). A tool that is
// missing or fails only leaves its part out, so detection never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/protocol/capabilities.hpp"

namespace vorn::host {

// Processors, memory, GPUs, Python installations, and the tags: "gpu" when a
// GPU was found, then "cpu". Blocks while the tools run (no time-out).
Capabilities detect_capabilities();

// GPUs from "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits".
std::vector<GpuInfo> detect_gpus();
// "nvidia-smi" output as GPUs: each "name, MiB" line; a line without a comma
// is skipped, a size that is no unsigned integer gives memory 0.
std::vector<GpuInfo> parse_gpu_list(std::string_view output);

// "Python 3.12.1 (/usr/bin/python3)" for "python3" and then "python", then
// "conda:<name>" for each environment "conda env list --json" lists.
std::vector<std::string> detect_python_envs();
// The "conda:<name>" entries of a "conda env list --json" document; none
// when it is not JSON or has no "envs" array.
std::vector<std::string> conda_env_entries(std::string_view output);

}  // namespace vorn::host
