/*
 * Builds a one-line, human-readable summary of a worker's capabilities. Sizes go through gibibytes
 * and string lists through debug_list, and capabilities_summary joins the pieces in a fixed order.
 */
#include "vorn/host/capabilities_summary.hpp"

#include <cstdio>

#include "vorn/wire/debug_text.hpp"

namespace vorn::host {

namespace {

// Bytes in GiB with one digit after the point ("24.0"), rounded to nearest
// with ties to even on the exact binary value.
std::string gibibytes(std::uint64_t bytes) {
    // Even the largest 64-bit count gives "17179869184.0", 13 characters, so the text always fits.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return buf;
}

std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.append(", ");
        wire::write_debug_string(out, items[i]);
    }
    out.push_back(']');
    return out;
}

}  // namespace

std::string capabilities_summary(const Capabilities& capabilities) {
    // With no GPU the loop adds nothing and "none" stands; empty Python or tag lists show as "[]".
    std::string gpus = capabilities.gpus.empty() ? "none" : "";
    for (std::size_t i = 0; i < capabilities.gpus.size(); ++i) {
        if (i > 0) gpus.append(", ");
        // A GPU with 25769803776 bytes reads "name (24.0 GB)".
        gpus.append(capabilities.gpus[i].name + " (" + gibibytes(capabilities.gpus[i].memory_bytes) + " GB)");
    }
    return std::to_string(capabilities.cpu_cores) + " CPUs, " + gibibytes(capabilities.ram_bytes) +
           " GB RAM, GPUs: " + gpus + ", Python: " + debug_list(capabilities.python_envs) +
           ", tags: " + debug_list(capabilities.tags);
}

}  // namespace vorn::host
