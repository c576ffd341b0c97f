// One plan on the worker: an interpreter for its requirements, a Python child
// for its filters, the input resolved, then a fit or a forward run through the
// runner (or, for a large referenced tensor, chunk by chunk through a stream
// executor), the outcome turned into a PlanResult.

#include <any>
#include <chrono>
#include <string_view>
#include <vector>

#include "vorn/core/mutex.hpp"
#include "vorn/host/children/subprocess_filter.hpp"
#include "vorn/runtime/local_runner.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/protocol/message_limits.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/plan_graph.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/utf8.hpp"
#include "vorn/wire/debug_text.hpp"
#include "worker_state.hpp"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;
using wire::LogLevel;

// Rows per chunk when a referenced input is run in chunks, and the row count
// above which it is.
constexpr std::uint64_t kChunkRows = 1024;

// A fit asked to run in batches of nothing.
constexpr std::string_view kNoBatches = "batch_size must be at least 1, got 0";

// The most of one field (a fit's mode, its labels included) a log line shows.
constexpr std::size_t kLogFieldBytes = 300;

// A plan whose client has gone before it started: nobody waits for its answer.
constexpr std::string_view kClientGone = "the plan's client has gone";

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void log(LogLevel level, std::string message) { wire::log_event(level, kWorkerLogTarget, message); }

struct PlanOutput {
    Value output;
    std::map<std::string, Value> states;
};

// A referenced tensor of more than kChunkRows rows in the shared store runs
// through a stream executor one chunk of rows at a time, so that it is never
// held whole. Fits take the ordinary path: a stream runs forward only.
std::optional<std::uint64_t> chunked_rows(const Worker::State& s, const SerializedPlan& plan) {
    if (!s.shared_store || !plan.input || plan.mode.is_fit()) return std::nullopt;
    const auto* ref = std::get_if<InputSource::Reference>(&plan.input->v);
    if (!ref) return std::nullopt;
    auto meta = s.shared_store->meta(ref->data_ref);
    if (!meta || meta->n_rows <= kChunkRows) return std::nullopt;  // a failing meta means the ordinary path
    return meta->n_rows;
}

Result<PlanOutput> run_chunked(Worker::State& s, const SerializedPlan& plan, RunFilters& run,
                               std::uint64_t rows, Clock::time_point start) {
    const DataRef& ref = std::get<InputSource::Reference>(plan.input->v).data_ref;
    Worker::hold_chunk_states(plan.plan, run);
    runtime::StreamExecutor executor(Worker::stages_for(plan.plan, run));
    s.events->emit(Event::RunStarted{"worker_stream_" + plan.plan_id,
                                     PlanSummary{plan.plan.node_ids().size(), 0, 0}});
    Value latest = Value::empty();
    const std::uint64_t chunks = (rows + kChunkRows - 1) / kChunkRows;
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::uint64_t first = i * kChunkRows;
        const std::uint64_t count = std::min(kChunkRows, rows - first);
        auto part = s.shared_store->get_rows(ref, first, count);
        if (!part)
            return std::unexpected(VornError::other("get_rows(" + std::to_string(first) + ".." +
                                                    std::to_string(first + count) + "): " + part.error().message()));
        auto out = executor.process_chunk(std::move(*part));
        if (!out)
            return std::unexpected(
                VornError::other("stream chunk " + std::to_string(i) + ": " + out.error().message()));
        if (*out) latest = std::move(**out);
    }
    auto flushed = executor.flush();
    if (!flushed) return std::unexpected(VornError::other("stream flush: " + flushed.error().message()));
    if (*flushed) latest = std::move(**flushed);
    log(LogLevel::Info, "Streamed " + std::to_string(chunks) + " chunks (" + std::to_string(rows) + " rows) in " +
                            std::to_string(elapsed_ms(start)) + "ms");
    return PlanOutput{std::move(latest), {}};
}

// The child fits the whole chain batch by batch; it is reached through the
// plan's first filter, whose child must hold every node of the plan.
Result<PlanOutput> run_batched(Worker::State& s, const SerializedPlan& plan, const RunFilters& run,
                               const Value& input, const Value* y, std::uint64_t batch_size) {
    log(LogLevel::Info, "Using batched fit");
    std::vector<std::string> ids;
    for (std::string_view id : plan.plan.node_ids()) ids.emplace_back(id);
    FilterPtr first = ids.empty() ? nullptr : run.library.get(ids.front());
    if (!first) return std::unexpected(VornError::other("no filters found"));
    std::any self = first->as_any();
    auto* const* child = std::any_cast<host::SubprocessFilter*>(&self);
    if (!child) return std::unexpected(VornError::other("batched_fit requires SubprocessFilter"));
    const host::PythonProcessPtr shared = (*child)->process();
    Result<CompositeFit> fitted = [&] {
        MutexLock lock(shared->mutex);
        return shared->process.batched_fit(ids, input, y, batch_size);
    }();
    if (!fitted) return std::unexpected(std::move(fitted).error());
    PlanOutput result{std::move(fitted->output), {}};
    for (auto& [node, state] : fitted->states) {
        s.library.set_state(node, state.clone());
        result.states.insert_or_assign(node, std::move(state));
    }
    return result;
}

// A graph that is not a chain (`walk`) runs exactly as the local graph does.
// A forward takes the input over: it is held once while the plan runs.
Result<PlanOutput> run_ordinary(Worker::State& s, const SerializedPlan& plan, const RunFilters& run,
                                Value input, const GraphInfo* walk) {
    const LocalRunner runner;
    const ExecutionMode::Fit* fit = plan.mode.as_fit();
    if (!fit) {
        VORN_TRY(Value out, runner.forward(plan.plan, run.library, *s.cache, s.events, std::move(input), walk));
        return PlanOutput{std::move(out), {}};
    }
    const Value* y = fit->y ? &*fit->y : nullptr;
    if (fit->batch_size) {
        // The child's batches walk a chain; a graph is fitted whole, as locally.
        if (!walk) return run_batched(s, plan, run, input, y, *fit->batch_size);
        log(LogLevel::Info, "Batch size ignored: the plan's graph is not a chain");
    }
    VORN_TRY(FitOutput fitted, runner.fit(plan.plan, run.library, *s.cache, s.events, input, y, walk));
    PlanOutput result{std::move(fitted.output), {}};
    for (auto& [key, value] : fitted.results) {
        if (!key.starts_with(kStatePrefix)) continue;
        std::string node(key.substr(kStatePrefix.size()));
        s.library.set_state(node, value.clone());
        result.states.insert_or_assign(std::move(node), std::move(value));
    }
    return result;
}

// A fit in batches of nothing is refused before anything starts: in the
// child it would be a division by zero, which reads as a failure of the
// user's own filter.
Status check_batch_size(const SerializedPlan& plan) {
    const ExecutionMode::Fit* fit = plan.mode.as_fit();
    if (fit && fit->batch_size == std::uint64_t{0}) return std::unexpected(VornError::other(std::string(kNoBatches)));
    return {};
}

// What a plan's run learned on the way that its result reports.
struct RunNotes {
    // Its input ran in chunks.
    bool chunked = false;
    // The interpreter it ran with (and why, when not its environment's).
    RunPython python;
};

// The plan's input, read from where it is held; none when it sends none.
Result<Value> plan_input(const Worker::State& s, const SerializedPlan& plan) {
    if (!plan.input) return Value::empty();
    // An input that cannot be read fails the plan: running on nothing
    // would report a success its sender never asked for.
    return plan.input->resolve(s.shared_store.get(), *s.local_store);
}

// The plan run through: its graph checked, its interpreter picked, its
// children started, its input read (or read in chunks) and its filters run.
Result<PlanOutput> run_plan(Worker& worker, Worker::State& s, const SerializedPlan& plan, CancelToken* cancel,
                            Clock::time_point start, RunNotes& notes, UploadTable::Hold accepted) {
    // Held from before the input is read (or from the plan's acceptance)
    // until the plan's end.
    const UploadTable::Hold input_held = accepted.holds() ? std::move(accepted) : worker.hold_input(plan);
    // A malformed graph is refused before any child is started.
    VORN_TRY(const std::optional<GraphInfo> graph, plan_predecessors(plan));
    VORN_CHECK(check_batch_size(plan));
    auto python = worker.run_python(Worker::requirements_of(plan.filters), plan.plan_id, cancel);
    if (!python || (cancel && cancel->cancelled())) return std::unexpected(VornError::other(std::string(kClientGone)));
    notes.python = std::move(*python);
    VORN_TRY(RunFilters run, worker.prepare_run(plan, notes.python.path, true));
    // The children end with the plan (as `run` goes) or, when its client
    // has gone, at once: a filter that never returns then no longer holds
    // the worker, and the plan fails with the child's error.
    const ScopedCancelCallback kill_on_cancel(cancel, [children = run.children] {
        for (const host::ChildSignal& child : children) child.end_tree();
    });
    // A chunked input is read a chunk at a time, never whole; its stages
    // form a chain, so a graph is never run in chunks.
    if (auto rows = graph ? std::nullopt : chunked_rows(s, plan)) {
        notes.chunked = true;
        return run_chunked(s, plan, run, *rows, start);
    }
    VORN_TRY(Value input, plan_input(s, plan));
    return run_ordinary(s, plan, run, std::move(input), graph ? &*graph : nullptr);
}

// A failed plan's result, its error logged. A plan whose client went (or
// that a stop ended) did not fail: its children were ended on purpose.
PlanResult failed_plan(const VornError& failure, const RunNotes& notes, std::uint64_t duration_ms,
                       bool client_gone) {
    const std::string error = Worker::with_fallback_reason(failure.message(), notes.python);
    // The error in the text: a log line is all a worker's operator sees of
    // it, cut as the client's text is (a filter's error may be megabytes).
    if (client_gone) {
        log(LogLevel::Info, "Plan ended, its client gone: " + wire::log_text(error));
    } else {
        log(LogLevel::Error, "Plan failed: " + wire::log_text(error));
    }
    return PlanResult::failed(error, duration_ms);
}

}  // namespace

UploadTable::Hold Worker::hold_input(const SerializedPlan& plan) {
    if (!plan.input) return {};
    const auto* ref = std::get_if<InputSource::Reference>(&plan.input->v);
    if (!ref) return {};
    return state_->store_writes.hold(*state_->local_store, ref->data_ref);
}

PlanResult Worker::execute_plan(const SerializedPlan& plan, CancelToken* cancel, UploadTable::Hold input_held) {
    const auto start = Clock::now();
    log(LogLevel::Info, "execute_plan");
    // A fit's mode carries its labels: the line keeps a few hundred bytes of it.
    log(LogLevel::Info, "Plan received: " + std::to_string(plan.filters.size()) + " filters, mode=" +
                            wire::excerpt(plan.mode.debug(), wire::Escape::None, kLogFieldBytes));

    RunNotes notes;
    Result<PlanOutput> outcome = run_plan(*this, *state_, plan, cancel, start, notes, std::move(input_held));

    // The fit's states are in: the library may drop its least recently used.
    trim_library();
    const std::uint64_t duration_ms = elapsed_ms(start);
    if (!outcome) return failed_plan(outcome.error(), notes, duration_ms, cancel != nullptr && cancel->cancelled());
    Result<OutputDelivery> delivery = wrap_output(std::move(outcome->output));
    // An output the worker's disk has no room for fails the plan.
    if (!delivery) return failed_plan(delivery.error(), notes, elapsed_ms(start), false);
    // A chunked run's time includes handing its output over.
    if (notes.chunked) return PlanResult::success(std::move(*delivery), elapsed_ms(start), {});
    log(LogLevel::Info, "Plan completed successfully");
    return PlanResult::success(std::move(*delivery), duration_ms, std::move(outcome->states));
}

}  // namespace vorn::server
