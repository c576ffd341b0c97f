// StreamTable: the open streams of every connection of a worker, keyed by
// stream id and not tied to the connection that began them. Its mutex is
// taken after the worker's and before a child's own.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "vorn/runtime/stream_executor.hpp"

namespace vorn::server {

struct StreamTable {
    std::mutex mutex;
    std::map<std::string, runtime::StreamExecutor, std::less<>> streams;
};

}  // namespace vorn::server
