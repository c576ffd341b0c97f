#include "vorn/runtime/executor.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "vorn/core/value_json.hpp"
#include "vorn/runtime/panic.hpp"
#include "vorn/runtime/spill.hpp"

namespace vorn::executor {

namespace {

using Clock = std::chrono::steady_clock;

TimeSpan since(Clock::time_point start) { return TimeSpan::from(Clock::now() - start); }

// Building an event (and its output summary) costs more than the rest of a
// trivial node step; without a subscriber the bus would drop it unread.
template <typename Make>
void announce(const Context& ctx, Make&& make) {
    if (ctx.events && ctx.events->receiver_count() > 0) ctx.events->emit(std::forward<Make>(make)());
}

// The value a slot stands for, shared with the slot when it holds it (a
// spilled value is read back); null when there is none.
std::shared_ptr<const Value> shared_slot_value(const Context& ctx, std::string_view id) {
    const VirtualValue* slot = ctx.slot(id);
    if (!slot) return nullptr;
    if (auto held = slot->shared_value()) return held;
    if (std::optional<Value> v = resolve_value(*slot, ctx.data_store)) return std::make_shared<const Value>(std::move(*v));
    return nullptr;
}

// Where a loop stops: nothing left to do, true, "done"/"stop", or {"done":true}.
bool is_stop_marker(const Value& v) {
    if (v.is_empty()) return true;
    if (!v.is_json()) return false;
    const wire::Json& j = v.as_json();
    if (j.is_bool()) return j.as_bool();
    if (j.is_string()) return j.as_string() == "done" || j.as_string() == "stop";
    if (j.is_object()) {
        const wire::Json* done = j.get("done");
        return done && done->is_bool() && done->as_bool();
    }
    return false;
}

// The arm a branch node's output chooses.
const ExecutionPlan::Arm& choose_arm(const ExecutionPlan::Branch& b, const Value* out) {
    if (!out || !out->is_json()) return b.arms.front();
    const wire::Json& j = out->as_json();
    std::string key;
    if (j.is_bool()) {
        key = j.as_bool() ? "true" : "false";
    } else if (j.is_string()) {
        key = j.as_string();
    } else if (const wire::Json* m = j.is_object() ? j.get("branch") : nullptr; m && m->is_string()) {
        key = m->as_string();
    } else {
        key = "true";
    }
    for (const auto& arm : b.arms)
        if (arm.name == key) return arm;
    for (const auto& arm : b.arms)
        if (arm.name == "else" || arm.name == "default") return arm;
    return b.arms.front();
}

Status run_cached(const ExecutionPlan::Cached& c, Context& ctx, CacheStore& cache) {
    const auto start = Clock::now();
    VORN_TRY(std::optional<Value> hit, cache.get(c.key));
    if (!hit) return std::unexpected(VornError::cache("expected cached value for node `" + c.node_id + "` not found"));
    ctx.set(c.node_id, std::move(*hit));
    announce(ctx, [&] {
        return Event(Event::NodeCacheHit{ctx.run_id, c.node_id, c.key, CacheTier::Memory, since(start)});
    });
    return {};
}

Status run_loop(const ExecutionPlan::Loop& l, Context& ctx, const FilterLibrary& library, CacheStore& cache) {
    const std::uint64_t limit = l.max_iterations.value_or(kDefaultMaxIterations);
    for (std::uint64_t count = 1; count <= limit; ++count) {
        VORN_CHECK(execute(*l.body, ctx, library, cache));
        const std::string* last_id = ctx.last_id();
        if (!last_id) continue;
        const Value* last = ctx.value(*last_id);
        if (last && is_stop_marker(*last)) {
            announce(ctx, [&] {
                return Event(Event::NodeCompleted{ctx.run_id, l.node_id, TimeSpan{},
                                                  "Loop terminated at iteration " + std::to_string(count)});
            });
            return {};
        }
    }
    return {};
}

Status run_branch(const ExecutionPlan::Branch& b, Context& ctx, const FilterLibrary& library, CacheStore& cache) {
    VORN_CHECK(execute_node(b.node_id, ctx, library));
    if (b.arms.empty()) return {};
    const ExecutionPlan::Arm& arm = choose_arm(b, ctx.value(b.node_id));
    announce(ctx, [&] {
        return Event(Event::NodeCompleted{ctx.run_id, b.node_id, TimeSpan{}, "Branch selected: " + arm.name});
    });
    return execute(*arm.plan, ctx, library, cache);
}

Status run_remote(const ExecutionPlan::Remote& r, Context& ctx) {
    const Value* input = nullptr;
    const auto& preds = ctx.graph_info.predecessors(r.node_id);
    if (!preds.empty()) input = ctx.value(preds.front());
    VORN_TRY(Value out, ctx.transport->execute_node(r.node_id, input));
    ctx.set(r.node_id, std::move(out));
    return {};
}

using BranchOutputs = std::vector<std::pair<std::string, VirtualValue>>;

// The new outputs of a finished branch, each id once, in the order of its last
// store in the branch, so that the merged order ends with the branch's last
// output. An id the context held before the fork is not new.
BranchOutputs new_outputs(Context& snap) {
    std::vector<std::string_view> ids;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = snap.order.size(); i > 0; --i) {
        std::string_view id = snap.order[i - 1];
        if (snap.inherited(id) || !seen.insert(id).second) continue;
        ids.push_back(id);
    }
    BranchOutputs out;
    out.reserve(ids.size());
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        auto pos = snap.outputs.find(*it);
        if (pos == snap.outputs.end()) continue;
        auto node = snap.outputs.extract(pos);
        out.emplace_back(std::move(node.key()), std::move(node.mapped()));
    }
    return out;
}


// The branches of one parallel step while they run: a thread each, over a
// snapshot of the context, counted while it runs; each ends with its result.
struct ParallelRun {
    explicit ParallelRun(std::size_t n) : results(n) { threads.reserve(n); }

    std::vector<std::optional<Result<BranchOutputs>>> results;
    std::vector<std::thread> threads;
    std::mutex done_mu;
    std::condition_variable done_cv;
    std::size_t running = 0;
};

// Branch `i` run over its snapshot, on its own thread: its new outputs or
// its error become its result.
void run_parallel_branch(ParallelRun& run, std::size_t i, const ExecutionPlan& branch, Context& snap,
                         const FilterLibrary& library, CacheStore& cache) {
    // Counted down however the branch ends (cancellation included).
    struct Finished {
        std::mutex& mu;
        std::condition_variable& cv;
        std::size_t& running;
        ~Finished() {
            std::lock_guard lock(mu);
            --running;
            cv.notify_all();
        }
    } finished{run.done_mu, run.done_cv, run.running};
    // Nothing but thread cancellation may leave a branch thread by
    // unwinding; a failure inside the executor itself (out of
    // memory) becomes an error.
    try {
        Status s = execute(branch, snap, library, cache);
        if (!s) {
            run.results[i] = std::unexpected(std::move(s).error());
        } else {
            run.results[i] = new_outputs(snap);
        }
    } catch (...) {
        std::exception_ptr e = std::current_exception();
        if (!e) throw;  // thread cancellation: let it unwind
        run.results[i] = std::unexpected(VornError::other("parallel branch failed: " + panic_text(e)));
    }
}

// Starts branch `i` on a thread of its own over a snapshot of `ctx`; a
// branch that cannot start has that as its result (and an empty thread).
void start_branch(ParallelRun& run, std::size_t i, const ExecutionPlan& branch, const Context& ctx,
                  const FilterLibrary& library, CacheStore& cache) {
    bool counted = false;
    try {
        // Reads the outputs so far in place: ctx stores nothing until
        // every branch has been joined.
        Context snap = ctx.branch();
        // Only the waiting thread asks about interrupts.
        snap.interrupted = nullptr;
        {
            std::lock_guard lock(run.done_mu);
            ++run.running;
        }
        counted = true;
        run.threads.emplace_back([&run, i, &branch, &library, &cache, snap = std::move(snap)]() mutable {
            run_parallel_branch(run, i, branch, snap, library, cache);
        });
    } catch (...) {
        if (counted && run.threads.size() == i) {
            std::lock_guard lock(run.done_mu);
            --run.running;
        }
        run.results[i] = std::unexpected(
            VornError::other("parallel branch could not start: " + panic_text(std::current_exception())));
        run.threads.emplace_back();
    }
}

// Waits until every branch has ended, asking `ctx` about interrupts
// meanwhile; an interrupt stops the branches at their next node.
void wait_asking_for_interrupts(ParallelRun& run, Context& ctx) {
    std::unique_lock lock(run.done_mu);
    while (!run.done_cv.wait_for(lock, Context::kInterruptPoll, [&] { return run.running == 0; })) {
        if (ctx.stopped->load()) continue;
        lock.unlock();
        if (ctx.interrupted()) ctx.stopped->store(true);
        lock.lock();
    }
}

// Every branch joined: their outputs go into `ctx` in branch order, up to
// the first branch that failed, whose error is the step's.
Status merge_outputs(ParallelRun& run, Context& ctx) {
    for (auto& r : run.results) {
        if (!r) return std::unexpected(VornError::other("parallel branch ended without a result"));
        if (!*r) return std::unexpected(std::move(*r).error());
        for (auto& [id, slot] : **r) ctx.store(std::move(id), std::move(slot));
    }
    return {};
}

}  // namespace

std::optional<Value> resolve_value(const VirtualValue& slot, const DataStorePtr& store) {
    if (const Value* v = slot.value()) return v->clone();
    if (slot.is_cached()) return read_spilled(std::get<VirtualValue::Cached>(slot.v).key, store);
    return std::nullopt;
}

std::shared_ptr<const Value> resolve_input(std::string_view node_id, const Context& ctx) {
    static const auto kEmpty = std::make_shared<const Value>(Value::empty());
    const auto& preds = ctx.graph_info.predecessors(node_id);
    if (preds.size() == 1) {
        auto v = shared_slot_value(ctx, preds.front());
        return v ? v : kEmpty;
    }
    if (preds.empty()) {
        const std::string* last = ctx.last_id();
        if (!last) return kEmpty;
        auto v = shared_slot_value(ctx, *last);
        return v ? v : kEmpty;
    }
    // Several predecessors: one JSON object of their wire forms, keyed (and so
    // sorted) by id; a repeated predecessor gives one member.
    wire::JsonObject obj;
    for (const std::string& p : preds) {
        if (obj.find(p)) continue;
        auto v = shared_slot_value(ctx, p);
        if (!v) continue;
        obj.set(p, value_to_json_document(*v));
    }
    return std::make_shared<const Value>(Value::json(wire::Json(std::move(obj))));
}

Status execute_node(std::string_view node_id, Context& ctx, const FilterLibrary& library) {
    if (ctx.stopped && ctx.stopped->load()) return std::unexpected(VornError::other(std::string(kRunInterrupted)));
    // Read the clock only for a node someone hears about: the two readings
    // cost a trivial node step a good part of its time.
    const bool timed = ctx.events && ctx.events->receiver_count() > 0;
    const auto start = timed ? Clock::now() : Clock::time_point{};
    FilterPtr filter = library.get(node_id);
    if (!filter) return std::unexpected(VornError::node_not_found(std::string(node_id)));

    const FilterKind kind = [&] {
        if (ctx.kinds)
            if (auto it = ctx.kinds->find(node_id); it != ctx.kinds->end()) return it->second;
        return filter->meta().kind;
    }();
    announce(ctx, [&] { return Event(Event::NodeStarted{ctx.run_id, std::string(node_id), kind}); });

    // Shared with the slot it comes from: parallel branches over one input
    // all read the same value.
    const std::shared_ptr<const Value> input_held = resolve_input(node_id, ctx);
    const Value& input = *input_held;
    static const Value kNoState = Value::empty();
    const Value* state = library.get_state(node_id);

    Result<Value> out = catch_panic([&] { return filter->forward(input, state ? *state : kNoState); },
                                    [&](const std::string& text) -> Result<Value> {
                                        return std::unexpected(VornError::execution(std::string(node_id),
                                                                                    "filter panicked: " + text));
                                    });
    if (!out) {
        announce(ctx, [&] { return Event(Event::NodeFailed{ctx.run_id, std::string(node_id), out.error().message()}); });
        return std::unexpected(std::move(out).error());
    }
    const bool heard = ctx.events && ctx.events->receiver_count() > 0;
    // A receiver subscribed while the node ran sees it take no time.
    const TimeSpan elapsed = timed ? since(start) : TimeSpan{};
    std::string summary = heard ? out->fmt() : std::string();
    ctx.store(std::string(node_id), make_slot(ctx, node_id, std::move(*out)));
    if (heard) ctx.events->emit(Event::NodeCompleted{ctx.run_id, std::string(node_id), elapsed, std::move(summary)});
    return {};
}

Status execute_parallel(const std::vector<ExecutionPlan>& branches, Context& ctx, const FilterLibrary& library,
                        CacheStore& cache) {
    ParallelRun run(branches.size());
    for (std::size_t i = 0; i < branches.size(); ++i) start_branch(run, i, branches[i], ctx, library, cache);
    if (ctx.interrupted) wait_asking_for_interrupts(run, ctx);
    for (auto& t : run.threads)
        if (t.joinable()) t.join();
    return merge_outputs(run, ctx);
}

Status execute(const ExecutionPlan& plan_in, Context& ctx, const FilterLibrary& library, CacheStore& cache) {
    const ExecutionPlan* plan = &plan_in;
    // Without a transport a remote step runs its inner plan here.
    while (!ctx.transport && plan->is<ExecutionPlan::Remote>()) plan = &*plan->as<ExecutionPlan::Remote>().plan;

    return std::visit(
        [&](const auto& step) -> Status {
            using T = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<T, ExecutionPlan::Sequence>) {
                for (const auto& s : step.steps) VORN_CHECK(execute(s, ctx, library, cache));
                return {};
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Parallel>) {
                return execute_parallel(step.branches, ctx, library, cache);
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Execute>) {
                return execute_node(step.node_id, ctx, library);
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Cached>) {
                return run_cached(step, ctx, cache);
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Loop>) {
                return run_loop(step, ctx, library, cache);
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Branch>) {
                return run_branch(step, ctx, library, cache);
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Remote>) {
                return run_remote(step, ctx);
            } else if constexpr (std::is_same_v<T, ExecutionPlan::Composite>) {
                for (const auto& id : step.node_ids) VORN_CHECK(execute_node(id, ctx, library));
                return {};
            } else {
                return {};
            }
        },
        plan->v);
}

}  // namespace vorn::executor
