// SubprocessFilter: one node of a Python child seen as a Filter, so the runner
// and the stream executor run shipped filters like any other. Every call locks
// the child's mutex. The configuration hash covers the node id and the pickled
// filter, so a different filter later sent under the same id never takes the
// first one's cached state, while the same filter sent again keeps its hash.
//
// A filter also keeps what it was loaded from (its pickled bytes and its
// interpreter), so that the worker's library can hold it without a child
// (`process()` null) and a later plan can load it into a child of its own.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/core/filter.hpp"
#include "vorn/host/children/python_process.hpp"

namespace vorn::host {

class SubprocessFilter final : public Filter {
public:
    SubprocessFilter(std::string node_id, PythonProcessPtr process, bool trainable,
                     std::span<const std::uint8_t> pickled, std::string python = {});

    Hash32 config_hash() const override { return config_hash_; }
    Result<Value> fit(const Value& x, const Value* y) override;
    // A filter that holds its state in its child forwards an empty `state`
    // with the held one; any other state goes with the command.
    Result<Value> forward(const Value& x, const Value& state) override;
    // Announces that forward(x, state) comes next (see
    // PythonProcess::forward_ahead); from any thread, without the child's
    // mutex. Nothing without a child.
    void forward_ahead(const Value& x, const Value& state) const;
    // The same filter with `state` held in its child (HOLD_STATE: sent and
    // decoded once), for a caller that forwards it many times with that one
    // state: it then passes an empty state, and each FORWARD names the held
    // one instead of carrying it. Its configuration hash is the hold's own:
    // a cached output is never taken for one made with another state.
    // Errors: no child, or the child's refusal.
    Result<std::shared_ptr<SubprocessFilter>> holding(const Value& state) const;
    bool holds_state() const { return held_.has_value(); }
    // name = node id, cacheable, differentiable and Trainable when trainable
    // (else Stateless), and the stream mode the child reported for the
    // filter when it was loaded (Independent without a child).
    FilterMeta meta() const override;
    // A SubprocessFilter*, for callers that need the child (batched fit).
    std::any as_any() override { return this; }
    // Always answers: the child fits the group.
    std::optional<Result<CompositeFit>> composite_fit(const std::vector<std::string>& node_ids, const Value& x,
                                                      const Value* y) override;

    const std::string& node_id() const { return node_id_; }
    bool trainable() const { return trainable_; }
    const PythonProcessPtr& process() const { return process_; }
    const std::vector<std::uint8_t>& pickled() const { return pickled_; }
    // The interpreter it was loaded with.
    const std::string& python() const { return python_; }
    // What a child is given to load it.
    ChildFilter child_filter() const { return ChildFilter{node_id_, pickled_, trainable_}; }
    // The same filter in `process` (null: in none); the hash is unchanged.
    std::shared_ptr<SubprocessFilter> in_process(PythonProcessPtr process) const;

private:
    std::string node_id_;
    PythonProcessPtr process_;
    bool trainable_;
    std::vector<std::uint8_t> pickled_;
    std::string python_;
    Hash32 config_hash_;
    StreamMode stream_mode_;
    // The number its child holds its state under (HOLD_STATE), if it does.
    std::optional<std::uint64_t> held_;

    // The mode the child reported for this node; Independent without one.
    StreamMode mode_in(SharedPythonProcess* process) const;
};

}  // namespace vorn::host
