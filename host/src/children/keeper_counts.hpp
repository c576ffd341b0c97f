// KeeperCounts: what the keeper's parts have done, counted for tests and
// benchmarks. Atomics: any thread adds, any thread reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::host {

struct KeeperCounts {
    std::atomic<std::uint64_t> started{0};       // children started, spares included
    std::atomic<std::uint64_t> spares_taken{0};  // takes served by a waiting bare spare
    std::atomic<std::uint64_t> ended{0};         // children ended by the keeper
    std::atomic<std::uint64_t> forked{0};        // children forked by a fork server or template
    std::atomic<std::uint64_t> templated{0};     // takes served by a child of a template
    std::atomic<std::uint64_t> templates_made{0};  // templates asked for
};

}  // namespace vorn::host
