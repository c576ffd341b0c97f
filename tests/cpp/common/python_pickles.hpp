// The test filters of the suites that start real Python children, pickled
// once: the configured interpreter runs a script that defines them in
// __main__ (so that cloudpickle ships them by value) and prints one JSON
// object of their Base64 pickles, keyed by name. Its directory is put first
// on PATH, as children run "python3" from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn::test_support {

using Pickles = std::map<std::string, std::vector<std::uint8_t>>;

// Fills `out` from what `script` prints; on failure, the reason (empty when
// it worked).
std::string pickle_test_filters(const std::filesystem::path& python, const char* script, Pickles& out);

}  // namespace vorn::test_support
