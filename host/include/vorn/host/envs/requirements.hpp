// Requirements texts of pipelines (pip's requirement-file lines): the hash
// that decides whether an environment can be reused, and the map from package
// name to recorded version that an update compares against the lockfile.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

// Package name (lower case) to version: "1.0" for an exact pin, ">=1.0" or
// "<=1.0" for a bound, "latest" for a bare name.
using RequirementMap = std::map<std::string, std::string>;

// SHA-256 (64 lower-case hex digits) over the significant lines (trimmed; no
// blanks, no "#" comments) sorted by byte value, each followed by "\n": so
// comments, blank lines, order and surrounding blanks do not change it.
std::string requirements_hash(std::string_view text);

// One entry per significant line, the later line winning for a repeated name.
RequirementMap parse_requirements(std::string_view text);

// The significant lines of a requirements text, in text order.
std::vector<std::string_view> requirement_lines(std::string_view text);

// The pip argument that asks for a recorded version: "name==1.0", "name>=1.0",
// or the name alone for "latest".
std::string install_argument(const std::string& name, const std::string& version);

}  // namespace vorn::host
