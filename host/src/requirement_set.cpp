/*
 * Turns requirements text into a set with a stable key, leaving out lines that ask for the
 * system's own package. Both factories filter the text before the constructor stores it and hashes
 * its sorted significant lines. The package map is read from the stored text instead, because
 * there line order matters.
 */
#include "vorn/host/requirement_set.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <set>

#include "text.hpp"

namespace vorn::host {

namespace {

std::string sha256_hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so byte 0x3f becomes "3f".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// Whether a line asks for this system's own package (by any spelling pip
// takes for the same name).
bool names_own_package(std::string_view line) {
    std::string name;
    for (char c : line) {
        // The name ends at the first version, extras, marker, URL or blank character: "Vorn[x]>=1"
        // matches, but "vorn-tools" does not.
        if (std::string_view("=<>!~[;@ \t(").find(c) != std::string_view::npos) break;
        name += c;
    }
    return text::ascii_lower(name) == "vorn";
}

// The significant lines of a text, in text order.
std::vector<std::string_view> significant_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view line : text::lines(text)) {
        line = text::trim(line);
        if (!line.empty() && line.front() != '#') out.push_back(line);
    }
    return out;
}

// The text without the lines that ask for this system's own package.
std::string without_own_package(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // The newline stays with its line, so kept lines, comments and blanks are copied
        // unchanged; a last line without one ends at the text's end.
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        if (!names_own_package(text::trim(line))) out.append(line);
        start = end;
    }
    return out;
}

}  // namespace

RequirementSet::RequirementSet(std::string text) : text_(std::move(text)) {
    for (std::string_view line : significant_lines(text_)) lines_.emplace_back(line);
    // Sorting makes the key independent of line order; comments and blank lines are already gone.
    // Repeated lines stay and do change the key.
    std::sort(lines_.begin(), lines_.end());
    std::string joined;
    for (const std::string& line : lines_) {
        joined.append(line);
        // The separator keeps "ab", "c" from hashing like "a", "bc".
        joined.push_back('\n');
    }
    key_ = sha256_hex(joined);
}

RequirementSet RequirementSet::of_entries(const std::vector<std::string>& entries) {
    // Removes exact duplicates and sorts, so the caller's order has no effect on the text.
    const std::set<std::string> distinct(entries.begin(), entries.end());
    std::string joined;
    for (const std::string& entry : distinct) {
        if (names_own_package(text::trim(entry))) continue;
        if (!joined.empty()) joined.push_back('\n');
        joined.append(entry);
    }
    // Filters again by line, since one entry may itself hold several lines.
    return RequirementSet(without_own_package(joined));
}

RequirementSet RequirementSet::parse(std::string_view text) { return RequirementSet(without_own_package(text)); }

RequirementMap RequirementSet::packages() const {
    RequirementMap out;
    for (std::string_view line : significant_lines(text_)) {
        std::string name;
        std::string version;
        // "Flask == 2.0" gives "flask" and "2.0". The bounds below keep their operator in the
        // version, so "a>=1" gives "a" and ">=1", which lets install_argument tell them from an
        // exact pin.
        if (const auto at = line.find("=="); at != std::string_view::npos) {
            name = text::ascii_lower(text::trim(line.substr(0, at)));
            version = std::string(text::trim(line.substr(at + 2)));
        } else if (const auto ge = line.find(">="); ge != std::string_view::npos) {
            name = text::ascii_lower(text::trim(line.substr(0, ge)));
            version = ">=" + std::string(line.substr(ge + 2));
        } else if (const auto le = line.find("<="); le != std::string_view::npos) {
            name = text::ascii_lower(text::trim(line.substr(0, le)));
            version = "<=" + std::string(line.substr(le + 2));
        } else {
            // With none of these operators the whole line becomes the name, so "foo~=1.0" passes
            // through install_argument intact.
            name = text::ascii_lower(line);
            version = "latest";
        }
        // When a name repeats, the later line in the text wins.
        out.insert_or_assign(std::move(name), std::move(version));
    }
    return out;
}

std::string RequirementSet::listed() const {
    std::string out;
    for (const std::string& line : lines_) out += (out.empty() ? "" : ", ") + line;
    return out.empty() ? "none" : out;
}

// Reverses the split made by packages(): "latest" adds nothing, a bound is appended as it stands,
// and a bare version gets "==".
std::string install_argument(const std::string& name, const std::string& version) {
    if (version == "latest") return name;
    if (version.starts_with(">=") || version.starts_with("<=")) return name + version;
    return name + "==" + version;
}

}  // namespace vorn::host
