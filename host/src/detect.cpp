#include "vorn/host/detect.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <utility>

#include "text.hpp"
#include "vorn/host/process.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::host {

namespace {

constexpr std::uint64_t kMebibyte = 1024ULL * 1024ULL;

// Standard output of a command that started and succeeded; nothing otherwise.
std::optional<std::string> succeeded_output(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    auto out = run_command(std::move(options));
    if (!out || !out->status.success()) return std::nullopt;
    return std::move(out->stdout_text);
}

// An unsigned decimal integer with an optional "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// The last named component of a path ("a/b/" gives "b"); none for the root,
// for an empty path and for one that ends in "..".
std::optional<std::string_view> last_component(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (last && *last == "..") return std::nullopt;
    return last;
}

std::uint64_t processor_count() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Total physical memory: MemTotal of /proc/meminfo, else pages times page size.
std::uint64_t total_memory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (!line.starts_with("MemTotal:")) continue;
        std::string_view rest = text::trim(std::string_view(line).substr(9));
        if (rest.ends_with("kB")) rest = text::trim(rest.substr(0, rest.size() - 2));
        if (auto kib = parse_unsigned(rest)) return *kib * 1024;
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

std::vector<GpuInfo> parse_gpu_list(std::string_view output) {
    std::vector<GpuInfo> gpus;
    const std::string decoded = wire::utf8_lossy(output);
    for (std::string_view line : text::lines(decoded)) {
        const std::size_t comma = line.find(',');
        if (comma == std::string_view::npos) continue;
        GpuInfo gpu;
        gpu.name = std::string(text::trim(line.substr(0, comma)));
        // Wrapping like the unsigned arithmetic it mirrors; no real board comes near.
        gpu.memory_bytes = parse_unsigned(text::trim(line.substr(comma + 1))).value_or(0) * kMebibyte;
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::vector<GpuInfo> detect_gpus() {
    auto out = succeeded_output({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
    if (!out) return {};
    return parse_gpu_list(*out);
}

std::vector<std::string> conda_env_entries(std::string_view output) {
    std::vector<std::string> entries;
    auto doc = wire::parse_json(output);
    if (!doc) return entries;
    const wire::Json* envs = doc->get("envs");
    if (envs == nullptr || !envs->is_array()) return entries;
    for (const wire::Json& env : envs->as_array()) {
        if (!env.is_string()) continue;
        if (auto name = last_component(env.as_string())) entries.push_back("conda:" + std::string(*name));
    }
    return entries;
}

std::vector<std::string> detect_python_envs() {
    std::vector<std::string> envs;
    for (const char* interpreter : {"python3", "python"}) {
        auto version_out = succeeded_output({interpreter, "--version"});
        if (!version_out) continue;
        const std::string version(text::trim(wire::utf8_lossy(*version_out)));
        SpawnOptions which;
        which.argv = {"which", interpreter};
        // The look-up's own exit status is not consulted: a failed one shows as "()".
        if (auto where = run_command(std::move(which))) {
            envs.push_back(version + " (" + std::string(text::trim(wire::utf8_lossy(where->stdout_text))) + ")");
        } else {
            envs.push_back(version);
        }
    }
    if (auto conda = succeeded_output({"conda", "env", "list", "--json"})) {
        for (std::string& entry : conda_env_entries(*conda)) envs.push_back(std::move(entry));
    }
    return envs;
}

Capabilities detect_capabilities() {
    Capabilities caps;
    caps.cpu_cores = processor_count();
    caps.ram_bytes = total_memory();
    caps.gpus = detect_gpus();
    caps.python_envs = detect_python_envs();
    if (!caps.gpus.empty()) caps.tags.emplace_back("gpu");
    caps.tags.emplace_back("cpu");
    return caps;
}

}  // namespace vorn::host
