/*
 * Builds, measures and simplifies execution plans, which are trees of variant alternatives. The
 * queries recurse through the tree and settle for each alternative whether it counts itself, its
 * children or both, so two queries can treat the same wrapper differently. Ids come back as views
 * into the plan's own strings, so the plan must outlive them and stay unchanged while they are
 * used. Simplifying consumes the plan; the queries leave it as it was.
 */
#include "vorn/compiler/execution_plan.hpp"

namespace vorn {

namespace {

// Merges several lambdas into one callable for std::visit. The using declaration brings every
// base's call operator into one overload set; without it a call would be ambiguous between the
// bases.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Appends ids in pre-order: a Loop, Branch or Remote puts its own id before those of the plan it
// wraps. Ids are not deduplicated, so a Remote "a" around Execute "a" yields "a" twice.
void collect_ids(const ExecutionPlan& p, std::vector<std::string_view>& out) {
    std::visit(Overloaded{
                   [&](const ExecutionPlan::Sequence& s) {
                       for (const auto& c : s.steps) collect_ids(c, out);
                   },
                   [&](const ExecutionPlan::Parallel& s) {
                       for (const auto& c : s.branches) collect_ids(c, out);
                   },
                   [&](const ExecutionPlan::Execute& s) { out.push_back(s.node_id); },
                   [&](const ExecutionPlan::Cached& s) { out.push_back(s.node_id); },
                   [&](const ExecutionPlan::Loop& s) {
                       out.push_back(s.node_id);
                       collect_ids(*s.body, out);
                   },
                   [&](const ExecutionPlan::Branch& s) {
                       out.push_back(s.node_id);
                       for (const auto& arm : s.arms) collect_ids(*arm.plan, out);
                   },
                   [&](const ExecutionPlan::Remote& s) {
                       out.push_back(s.node_id);
                       collect_ids(*s.plan, out);
                   },
                   [&](const ExecutionPlan::Composite& s) {
                       for (const auto& id : s.node_ids) out.push_back(id);
                   },
                   [&](const ExecutionPlan::Empty&) {},
               },
               p.v);
}

// Simplifies a list of children: Empty results are dropped, order kept.
std::vector<ExecutionPlan> simplify_children(std::vector<ExecutionPlan>&& children) {
    std::vector<ExecutionPlan> kept;
    kept.reserve(children.size());
    for (auto& c : children) {
        // The child is simplified before the Empty test, because a nested list may only turn out
        // to be Empty once its own children are gone.
        ExecutionPlan s = std::move(c).simplify();
        if (!s.is<ExecutionPlan::Empty>()) kept.push_back(std::move(s));
    }
    return kept;
}

}  // namespace

ExecutionPlan ExecutionPlan::loop(std::string node_id, ExecutionPlan body,
                                  std::optional<std::uint64_t> max_iterations) {
    // The body sits in a Box because a plan cannot hold another plan directly by value.
    return Variant(Loop{std::move(node_id), Box<ExecutionPlan>(std::move(body)), max_iterations});
}

ExecutionPlan ExecutionPlan::branch(std::string node_id, std::vector<std::pair<std::string, ExecutionPlan>> arms) {
    Branch b{std::move(node_id), {}};
    b.arms.reserve(arms.size());
    // The binding is by reference, so the moves take the names and plans out of the parameter
    // instead of copying them. Arm order is kept.
    for (auto& [name, plan] : arms) b.arms.push_back(Arm{std::move(name), Box<ExecutionPlan>(std::move(plan))});
    return Variant(std::move(b));
}

ExecutionPlan ExecutionPlan::remote(std::string node_id, RemoteTarget target, ExecutionPlan plan) {
    return Variant(Remote{std::move(node_id), std::move(target), Box<ExecutionPlan>(std::move(plan))});
}

std::vector<std::string_view> ExecutionPlan::node_ids() const {
    std::vector<std::string_view> out;
    collect_ids(*this, out);
    return out;
}

// Counts the work in the plan rather than its wrappers. A Loop or Branch adds one for itself, a
// Composite adds one per member, and a Remote adds nothing beyond its inner plan. Remote "a"
// around Execute "a" therefore counts 1, although node_ids() lists two entries.
std::uint64_t ExecutionPlan::node_count() const {
    return std::visit(Overloaded{
                          [](const Sequence& s) {
                              std::uint64_t n = 0;
                              for (const auto& c : s.steps) n += c.node_count();
                              return n;
                          },
                          [](const Parallel& s) {
                              std::uint64_t n = 0;
                              for (const auto& c : s.branches) n += c.node_count();
                              return n;
                          },
                          [](const Execute&) -> std::uint64_t { return 1; },
                          [](const Cached&) -> std::uint64_t { return 1; },
                          [](const Loop& s) { return 1 + s.body->node_count(); },
                          [](const Branch& s) {
                              // Starts at 1 for the branch node itself; the arms of all outcomes
                              // are then added, not just one of them.
                              std::uint64_t n = 1;
                              for (const auto& arm : s.arms) n += arm.plan->node_count();
                              return n;
                          },
                          [](const Remote& s) { return s.plan->node_count(); },
                          [](const Composite& s) -> std::uint64_t { return s.node_ids.size(); },
                          [](const Empty&) -> std::uint64_t { return 0; },
                      },
                      v);
}

// Follows the same tree as node_count() but adds 1 only at Cached leaves, so wrappers contribute
// just what they contain. The generic lambda at the end takes the remaining alternatives; an exact
// non-template overload wins over it, so a new wrapper type would silently count 0 until given its
// own case.
std::uint64_t ExecutionPlan::cached_count() const {
    return std::visit(Overloaded{
                          [](const Sequence& s) {
                              std::uint64_t n = 0;
                              for (const auto& c : s.steps) n += c.cached_count();
                              return n;
                          },
                          [](const Parallel& s) {
                              std::uint64_t n = 0;
                              for (const auto& c : s.branches) n += c.cached_count();
                              return n;
                          },
                          [](const Cached&) -> std::uint64_t { return 1; },
                          [](const Loop& s) { return s.body->cached_count(); },
                          [](const Branch& s) {
                              std::uint64_t n = 0;
                              for (const auto& arm : s.arms) n += arm.plan->cached_count();
                              return n;
                          },
                          [](const Remote& s) { return s.plan->cached_count(); },
                          [](const auto&) -> std::uint64_t { return 0; },
                      },
                      v);
}

// Adds up the widths of Parallel steps reached through Sequences alone: a Sequence with Parallels
// of 2 and 3 branches gives 5. A Parallel nested in another Parallel, a Loop, a Branch or a Remote
// is not counted.
std::uint64_t ExecutionPlan::parallel_branch_count() const {
    if (const auto* p = std::get_if<Parallel>(&v)) return p->branches.size();
    if (const auto* s = std::get_if<Sequence>(&v)) {
        std::uint64_t n = 0;
        for (const auto& c : s->steps) n += c.parallel_branch_count();
        return n;
    }
    return 0;
}

// Gives the id at which the plan is entered. The explicit result type on each lambda is needed
// because std::visit requires them all to return the same type.
std::optional<std::string_view> ExecutionPlan::first_node_id() const {
    using R = std::optional<std::string_view>;
    return std::visit(Overloaded{
                          [](const Sequence& s) -> R {
                              // Only the first step is asked. If that step is Empty or a Parallel
                              // the result is nullopt, even when later steps have ids.
                              if (s.steps.empty()) return std::nullopt;
                              return s.steps.front().first_node_id();
                          },
                          [](const Parallel&) -> R { return std::nullopt; },
                          [](const Execute& s) -> R { return s.node_id; },
                          [](const Cached& s) -> R { return s.node_id; },
                          [](const Loop& s) -> R { return s.node_id; },
                          [](const Branch& s) -> R { return s.node_id; },
                          [](const Remote& s) -> R { return s.node_id; },
                          [](const Composite& s) -> R {
                              if (s.node_ids.empty()) return std::nullopt;
                              return s.node_ids.front();
                          },
                          [](const Empty&) -> R { return std::nullopt; },
                      },
                      v);
}

PlanSummary ExecutionPlan::summary() const {
    return PlanSummary{node_count(), cached_count(), parallel_branch_count()};
}

// Works bottom-up through Sequence and Parallel only; other alternatives, including Loop bodies
// and Branch arms, come back untouched. For example, Sequence[Parallel[Empty], Execute a] loses
// its Parallel and becomes plain Execute a.
ExecutionPlan ExecutionPlan::simplify() && {
    std::vector<ExecutionPlan>* children = nullptr;
    if (auto* s = std::get_if<Sequence>(&v)) children = &s->steps;
    if (auto* p = std::get_if<Parallel>(&v)) children = &p->branches;
    if (children == nullptr) return std::move(*this);

    // This moves the children out but leaves the variant's alternative in place, which the
    // Sequence test below relies on.
    std::vector<ExecutionPlan> kept = simplify_children(std::move(*children));
    if (kept.empty()) return empty();
    // A lone child replaces its list. With two or more, a Sequence inside a Sequence stays nested
    // and is not flattened.
    if (kept.size() == 1) return std::move(kept.front());
    if (is<Sequence>()) return sequence(std::move(kept));
    return parallel(std::move(kept));
}

}  // namespace vorn
