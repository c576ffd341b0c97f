// Capabilities: what a worker offers (cores, memory, GPUs, Python
// installations, tags), with GpuInfo for each GPU. JSON only: declaration
// order in a message's text, keys sorted in the document form ("/info", the
// coordinator registration body).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/wire/json.hpp"
#include "vorn/wire/record.hpp"

namespace vorn {

struct GpuInfo {
    std::string name;
    std::uint64_t memory_bytes = 0;
    wire::Json to_json_document() const;
    friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

struct Capabilities {
    std::uint64_t cpu_cores = 0;  // a size on the wire ("usize")
    std::uint64_t ram_bytes = 0;
    std::vector<GpuInfo> gpus;
    std::vector<std::string> python_envs;
    std::vector<std::string> tags;

    wire::Json to_json_document() const;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

const wire::Record<GpuInfo>& gpu_info_record();
const wire::Record<Capabilities>& capabilities_record();

}  // namespace vorn

template <>
struct vorn::wire::Codec<vorn::GpuInfo> : vorn::wire::RecordCodec<vorn::GpuInfo, vorn::gpu_info_record> {};
template <>
struct vorn::wire::Codec<vorn::Capabilities> : vorn::wire::RecordCodec<vorn::Capabilities, vorn::capabilities_record> {};
