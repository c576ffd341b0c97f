// Members of a serialized plan's metadata that a worker reads. A plan of a
// graph that is not a chain carries "predecessors" (every node id mapped to
// its predecessor ids, in the order the local run feeds them) and "output"
// (the node whose output a forward returns: the graph's first leaf); a chain
// carries neither and runs as one.
#pragma once

#include <string_view>

namespace vorn {

inline constexpr std::string_view kPredecessorsKey = "predecessors";
inline constexpr std::string_view kOutputKey = "output";

}  // namespace vorn
