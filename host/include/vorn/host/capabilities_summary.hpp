// The one-line description of a worker's capabilities that its start-up
// prints and `info` returns:
//   8 CPUs, 15.5 GB RAM, GPUs: A100 (40.0 GB), Python: ["Python 3.12.1 (/usr/bin/python3)"], tags: ["gpu", "cpu"]
#pragma once

#include <string>

#include "vorn/protocol/capabilities.hpp"

namespace vorn::host {

std::string capabilities_summary(const Capabilities& capabilities);

}  // namespace vorn::host
