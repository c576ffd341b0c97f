/*
 * Turns requirements text into a hash that identifies it and a map from lower-cased package names
 * to versions, and turns map entries back into installer arguments. Hashing and parsing share one
 * line filter, so blank lines and comment lines affect neither. The hash works on the lines as
 * written, not on the parsed map.
 */
#include "vorn/host/envs/requirements.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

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
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace

// The views own no characters, so the text must outlive them. A '#' after a requirement stays part
// of its line.
std::vector<std::string_view> requirement_lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view line : text::lines(text)) {
        line = text::trim(line);
        if (line.empty() || line.front() == '#') continue;
        out.push_back(line);
    }
    return out;
}

std::string requirements_hash(std::string_view text) {
    std::vector<std::string_view> lines = requirement_lines(text);
    // Sorting makes the hash independent of line order; repeated lines and letter case still
    // change it.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::string_view line : lines) {
        joined.append(line);
        // The terminator keeps "ab", "c" distinct from "a", "bc".
        joined.push_back('\n');
    }
    return sha256_hex(joined);
}

RequirementMap parse_requirements(std::string_view text) {
    RequirementMap out;
    for (std::string_view line : requirement_lines(text)) {
        std::string name;
        std::string version;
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
            // Any other form stays whole as the name: "foo~=1.2" maps to "latest", and
            // install_argument gives back "foo~=1.2".
            name = text::ascii_lower(line);
            version = "latest";
        }
        // When a name repeats, the last line wins.
        out.insert_or_assign(std::move(name), std::move(version));
    }
    return out;
}

std::string install_argument(const std::string& name, const std::string& version) {
    if (version == "latest") return name;
    if (version.starts_with(">=") || version.starts_with("<=")) return name + version;
    return name + "==" + version;
}

}  // namespace vorn::host
