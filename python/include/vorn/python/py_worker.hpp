// The state behind one Python `Worker` object: the serving options its
// constructor was given, fixed for the object's life. Serving builds its own
// worker state from a copy of them; the object is never told of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorn/python/borrow.hpp"

namespace vorn::python {

struct WorkerOptions {
    std::uint16_t port = 8080;
    std::vector<std::string> tags;
    std::optional<std::string> token;
    std::optional<std::uint64_t> cpus;
    std::optional<std::uint64_t> memory;
    std::optional<std::uint64_t> gpus;
    std::uint64_t max_concurrent = 4;
    std::optional<std::string> worker_id;
    std::optional<std::string> coordinator;
};

struct PyWorker {
    explicit PyWorker(WorkerOptions o) : options(std::move(o)) {}

    WorkerOptions options;
    mutable BorrowFlag borrow;
};

// "Worker(port=8080, tags=[\"gpu\"], auth=true)"; the token itself never shows.
std::string worker_repr(const WorkerOptions& options);

}  // namespace vorn::python
