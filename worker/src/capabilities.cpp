/*
 * Gives GpuInfo and Capabilities two routes to JSON: record descriptions that tie keys to members,
 * and document trees built by hand. The keys are spelled out in both, so a field added or renamed
 * in one must be changed in the other to keep them in step.
 */
#include "vorn/worker/capabilities.hpp"

namespace vorn {

namespace {

wire::Json strings_document(const std::vector<std::string>& list) {
    wire::JsonArray a;
    a.reserve(list.size());
    for (const auto& s : list) a.emplace_back(s);
    return a;
}

}  // namespace

const wire::Record<GpuInfo>& gpu_info_record() {
    // Built on the first call and shared by later ones; the language makes this initialization
    // thread-safe.
    static const wire::Record<GpuInfo> r("GpuInfo", {
        wire::field("name", &GpuInfo::name),
        wire::field("memory_bytes", &GpuInfo::memory_bytes),
    });
    return r;
}

const wire::Record<Capabilities>& capabilities_record() {
    using C = Capabilities;
    static const wire::Record<C> r("Capabilities", {
        wire::field<wire::UsizeCodec>("cpu_cores", &C::cpu_cores),
        wire::field("ram_bytes", &C::ram_bytes),
        wire::field("gpus", &C::gpus),
        wire::field("python_envs", &C::python_envs),
        wire::field("tags", &C::tags),
    });
    return r;
}

wire::Json GpuInfo::to_json_document() const {
    wire::JsonObject o;
    o.set("name", name);
    o.set("memory_bytes", memory_bytes);
    return o;
}

wire::Json Capabilities::to_json_document() const {
    wire::JsonObject o;
    o.set("cpu_cores", cpu_cores);
    o.set("ram_bytes", ram_bytes);
    wire::JsonArray g;
    g.reserve(gpus.size());
    // Order is kept, and with no GPUs the key is still set, to an empty array.
    for (const auto& gpu : gpus) g.push_back(gpu.to_json_document());
    o.set("gpus", std::move(g));
    o.set("python_envs", strings_document(python_envs));
    o.set("tags", strings_document(tags));
    return o;
}

}  // namespace vorn
