// ExecutionPlan: the compiled form of a pipeline graph, a tree of steps that
// says which node runs when, what may run side by side, what comes from the
// cache, what runs on a worker and which differentiable nodes form one group.
// A plan owns its whole tree; copying it copies the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorn/compiler/box.hpp"
#include "vorn/core/cache_key.hpp"
#include "vorn/core/filter.hpp"
#include "vorn/core/metric_record.hpp"

namespace vorn {

class ExecutionPlan {
public:
    // The variant order is the variant index of both wire forms.
    enum class Kind : std::uint8_t { Sequence, Parallel, Execute, Cached, Loop, Branch, Remote, Composite, Empty };

    struct Sequence {
        std::vector<ExecutionPlan> steps;
        friend bool operator==(const Sequence&, const Sequence&) = default;
    };
    struct Parallel {
        std::vector<ExecutionPlan> branches;
        friend bool operator==(const Parallel&, const Parallel&) = default;
    };
    struct Execute {
        std::string node_id;
        friend bool operator==(const Execute&, const Execute&) = default;
    };
    struct Cached {
        std::string node_id;
        CacheKey key;
        friend bool operator==(const Cached&, const Cached&) = default;
    };
    struct Loop {
        std::string node_id;
        Box<ExecutionPlan> body;
        std::optional<std::uint64_t> max_iterations;  // absent: the runtime's default bound
        friend bool operator==(const Loop&, const Loop&) = default;
    };
    struct Arm {
        std::string name;
        Box<ExecutionPlan> plan;
        friend bool operator==(const Arm&, const Arm&) = default;
    };
    struct Branch {
        std::string node_id;
        std::vector<Arm> arms;
        friend bool operator==(const Branch&, const Branch&) = default;
    };
    struct Remote {
        std::string node_id;
        RemoteTarget target;
        Box<ExecutionPlan> plan;
        friend bool operator==(const Remote&, const Remote&) = default;
    };
    struct Composite {
        std::vector<std::string> node_ids;
        friend bool operator==(const Composite&, const Composite&) = default;
    };
    struct Empty {
        friend bool operator==(const Empty&, const Empty&) = default;
    };

    using Variant = std::variant<Sequence, Parallel, Execute, Cached, Loop, Branch, Remote, Composite, Empty>;

    ExecutionPlan() : v(Empty{}) {}
    ExecutionPlan(Variant variant) : v(std::move(variant)) {}

    static ExecutionPlan sequence(std::vector<ExecutionPlan> steps) { return Variant(Sequence{std::move(steps)}); }
    static ExecutionPlan parallel(std::vector<ExecutionPlan> branches) {
        return Variant(Parallel{std::move(branches)});
    }
    static ExecutionPlan execute(std::string node_id) { return Variant(Execute{std::move(node_id)}); }
    static ExecutionPlan cached(std::string node_id, CacheKey key) {
        return Variant(Cached{std::move(node_id), key});
    }
    static ExecutionPlan loop(std::string node_id, ExecutionPlan body, std::optional<std::uint64_t> max_iterations);
    static ExecutionPlan branch(std::string node_id, std::vector<std::pair<std::string, ExecutionPlan>> arms);
    static ExecutionPlan remote(std::string node_id, RemoteTarget target, ExecutionPlan plan);
    static ExecutionPlan composite(std::vector<std::string> node_ids) {
        return Variant(Composite{std::move(node_ids)});
    }
    static ExecutionPlan empty() { return Variant(Empty{}); }

    Kind kind() const { return static_cast<Kind>(v.index()); }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(v);
    }
    template <typename T>
    const T& as() const {
        return std::get<T>(v);
    }
    template <typename T>
    T& as() {
        return std::get<T>(v);
    }

    // Every id the plan mentions, in plan order, duplicates kept: a Remote
    // wrapper lists its own id and then its inner plan's. Views into this plan.
    std::vector<std::string_view> node_ids() const;
    // Nodes run by the plan; a Remote wrapper adds nothing of its own.
    std::uint64_t node_count() const;
    std::uint64_t cached_count() const;
    // Branches of top-level Parallel steps (also inside Sequences); nested
    // Parallels and loop, branch and remote contents are not examined.
    std::uint64_t parallel_branch_count() const;
    std::optional<std::string_view> first_node_id() const;
    PlanSummary summary() const;

    // Drops Empty children of Sequence and Parallel steps and unwraps those
    // left with one child; Loop, Branch and Remote contents stay as they are.
    ExecutionPlan simplify() &&;
    ExecutionPlan simplify() const& { return ExecutionPlan(*this).simplify(); }
    ExecutionPlan clone() const { return *this; }

    // The indented outline, one line per step.
    std::string to_string() const;
    void fmt_indent(std::string& out, std::size_t depth) const;
    // A Mermaid flowchart ("graph TD" and one line per node and edge).
    std::string to_mermaid() const;
    void mermaid_nodes(std::string& out, std::uint64_t& counter, std::optional<std::string_view> prev) const;

    friend bool operator==(const ExecutionPlan& a, const ExecutionPlan& b) { return a.v == b.v; }

    Variant v;
};

}  // namespace vorn
