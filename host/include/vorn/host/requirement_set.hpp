// RequirementSet: the packages a run needs, as pip requirement lines, and
// their key: the lines trimmed, blank lines and "#" comments dropped, sorted
// by byte value. One set and one key serve every use: the environment built
// for it, the template its plans are forked from, and a stream's children.
// Lines naming this system's own package are dropped from the set itself.
//
// This system's own package is dropped because anyone can publish that name
// on an index: an environment gets it only from the worker's own wheel.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::host {

// Package name (lower case) to version: "1.0" for an exact pin, ">=1.0" or
// "<=1.0" for a bound, "latest" for a bare name.
using RequirementMap = std::map<std::string, std::string>;

class RequirementSet {
public:
    RequirementSet() = default;

    // The requirements a run's filters name, every filter's list together; an
    // entry sent by several filters counts once. An entry may hold several
    // lines.
    static RequirementSet of_entries(const std::vector<std::string>& entries);
    // A requirements file's text. A line repeated in it is kept: a repeated
    // pin still counts in the key.
    static RequirementSet parse(std::string_view text);

    bool empty() const { return lines_.empty(); }
    // The significant lines, sorted by byte value.
    const std::vector<std::string>& lines() const { return lines_; }
    // The text as received (a file's, comments and all; a run's entries
    // joined by "\n"): the requirements file pip installs from.
    const std::string& text() const { return text_; }
    // SHA-256 (64 lower-case hex digits) over each line followed by "\n": so
    // comments, blank lines, order and surrounding blanks do not change it.
    // Environments are stored under it ("env-reqs-{key}-py{version}").
    const std::string& key() const { return key_; }
    // One entry per significant line, the later line winning for a repeated
    // name.
    RequirementMap packages() const;
    // The lines for a text a person reads: "numpy==1.26, pandas>=2", or
    // "none".
    std::string listed() const;

    friend bool operator==(const RequirementSet& a, const RequirementSet& b) { return a.lines_ == b.lines_; }

private:
    explicit RequirementSet(std::string text);

    std::string text_;
    std::vector<std::string> lines_;
    std::string key_;
};

// The pip argument that asks for a recorded version: "name==1.0", "name>=1.0",
// or the name alone for "latest".
std::string install_argument(const std::string& name, const std::string& version);

}  // namespace vorn::host
