// KeeperState: what the keeper's parts share: its options and counts, the
// bare pool, the template table, and whether the keeper is ending. Each
// member guards itself (locks, atomics); the parts hold it by reference.
#pragma once

#include <atomic>
#include <utility>

#include "bare_pool.hpp"
#include "keeper_counts.hpp"
#include "template_table.hpp"
#include "vorn/host/children/child_keeper.hpp"

namespace vorn::host {

struct KeeperState {
    explicit KeeperState(ChildKeeperOptions o) : options(std::move(o)) {}

    const ChildKeeperOptions options;
    KeeperCounts counts;
    BarePool pool{options, counts};
    TemplateTable templates{options, counts};
    // Set as the keeper ends: nothing more is started or waited for.
    std::atomic<bool> ending{false};
};

}  // namespace vorn::host
