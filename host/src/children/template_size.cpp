/*
 * Turns a pid into a byte count by parsing text files in the process's directory, trying the
 * proportional figure before the resident one. A file that cannot be opened or parsed yields
 * nothing instead of throwing.
 */
#include "template_size.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

namespace vorn::host {
namespace {

std::optional<std::uint64_t> number_at(const std::string& text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
    // Parsing stops at the first non-digit, so " 1234 kB" gives 1234; no digits or a value past 64
    // bits gives nothing.
    if (ec != std::errc{} || end == text.data() + at) return std::nullopt;
    return n;
}

// "Pss:  1234 kB" of smaps_rollup.
std::optional<std::uint64_t> proportional(const std::filesystem::path& dir) {
    std::ifstream in(dir / "smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps out longer names such as "Pss_Anon:".
        if (!line.starts_with("Pss:")) continue;
        auto kib = number_at(line, 4);
        if (!kib) return std::nullopt;
        return *kib * 1024;
    }
    return std::nullopt;
}

// statm's second field: resident pages.
std::optional<std::uint64_t> resident(const std::filesystem::path& dir) {
    std::ifstream in(dir / "statm");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    const std::size_t gap = line.find(' ');
    if (gap == std::string::npos) return std::nullopt;
    auto pages = number_at(line, gap + 1);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    if (!pages || page <= 0) return std::nullopt;
    // With "5000 1200 ..." and 4096-byte pages: 1200 * 4096 = 4915200 bytes.
    return *pages * static_cast<std::uint64_t>(page);
}

}  // namespace

std::optional<std::uint64_t> template_size(pid_t pid, const std::filesystem::path& proc) {
    const std::filesystem::path dir = proc / std::to_string(pid);
    // A zero figure also falls through to the resident size.
    if (auto pss = proportional(dir); pss && *pss > 0) return pss;
    return resident(dir);
}

}  // namespace vorn::host
