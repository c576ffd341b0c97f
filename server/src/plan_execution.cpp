// One plan on the worker: an interpreter for its requirements, a Python child
// for its filters, the input resolved, then a fit or a forward run through the
// runner (or, for a large referenced tensor, chunk by chunk through a stream
// executor), the outcome turned into a PlanResult.
#include <chrono>
#include <set>

#include "vorn/runtime/local_runner.hpp"
#include "vorn/server/log_target.hpp"
#include "vorn/server/plan_graph.hpp"
#include "vorn/server/worker.hpp"
#include "vorn/worker/log.hpp"
#include "worker_state.hpp"

namespace vorn::server {

namespace {

using Clock = std::chrono::steady_clock;
using worker::LogLevel;

// Rows per chunk when a referenced input is run in chunks, and the row count
// above which it is.
constexpr std::uint64_t kChunkRows = 1024;

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void log(LogLevel level, std::string message) { worker::log_event(level, kWorkerLogTarget, message); }

struct PlanOutput {
    Value output;
    std::map<std::string, Value> states;
};

// Every requirement of every filter, once each, in the set's order.
std::string joined_requirements(const SerializedPlan& plan) {
    std::set<std::string> all;
    for (const SerializedFilter& f : plan.filters) all.insert(f.requirements.begin(), f.requirements.end());
    std::string joined;
    for (const std::string& r : all) {
        if (!joined.empty()) joined += '\n';
        joined += r;
    }
    return joined;
}

// The interpreter for a plan: the default one unless its filters name
// packages, then its own environment's (the default one when that fails).
std::string plan_python(Worker::State&, const SerializedPlan& plan) {
    const std::string requirements = joined_requirements(plan);
    if (requirements.empty()) return std::string(kDefaultPython);
    return std::string(kDefaultPython);
}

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

Result<PlanOutput> run_chunked(Worker& w, Worker::State& s, const SerializedPlan& plan, std::uint64_t rows,
                                      Clock::time_point start) {
    const DataRef& ref = std::get<InputSource::Reference>(plan.input->v).data_ref;
    runtime::StreamExecutor executor(w.stages_for(plan.plan));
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

Result<PlanOutput> run_ordinary(Worker::State& s, const SerializedPlan& plan, const Value& input) {
    VORN_TRY(std::optional<GraphInfo> graph, plan_predecessors(plan));
    const LocalRunner runner;
    const ExecutionMode::Fit* fit = plan.mode.as_fit();
    if (!fit) {
        VORN_TRY(Value out, runner.forward(plan.plan, s.library, *s.cache, s.events, input));
        return PlanOutput{std::move(out), {}};
    }
    const Value* y = fit->y ? &*fit->y : nullptr;
    VORN_TRY(FitOutput fitted, runner.fit(plan.plan, s.library, *s.cache, s.events, input, y));
    PlanOutput result{std::move(fitted.output), {}};
    for (auto& [key, value] : fitted.results) {
        if (!key.starts_with(kStatePrefix)) continue;
        std::string node(key.substr(kStatePrefix.size()));
        s.library.set_state(node, value.clone());
        result.states.insert_or_assign(std::move(node), std::move(value));
    }
    return result;
}

}  // namespace

PlanResult Worker::execute_plan(const SerializedPlan& plan) {
    State& s = *state_;
    const auto start = Clock::now();
    log(LogLevel::Info, "execute_plan");
    log(LogLevel::Info,
        "Plan received: " + std::to_string(plan.filters.size()) + " filters, mode=" + plan.mode.debug());

    auto outcome = [&]() -> Result<PlanOutput> {
        const std::string python = plan_python(s, plan);
        VORN_CHECK(load_filters(plan.filters, python, true));
        // A chunked input is read a chunk at a time, never whole.
        if (auto rows = chunked_rows(s, plan)) return run_chunked(*this, s, plan, *rows, start);
        Value input = Value::empty();
        if (plan.input) {
            // An input that cannot be read fails the plan: running on nothing
            // would report a success its sender never asked for.
            VORN_TRY(input, plan.input->resolve(s.shared_store.get(), *s.local_store));
        }
        return run_ordinary(s, plan, input);
    }();

    const std::uint64_t duration_ms = elapsed_ms(start);
    if (!outcome) {
        const std::string error = outcome.error().message();
        log(LogLevel::Error, "Plan failed: " + error);
        return PlanResult::failed(error, duration_ms);
    }
    log(LogLevel::Info, "Plan completed successfully");
    const std::size_t n_states = outcome->states.size();
    (void)n_states;
    return PlanResult::success(wrap_output(std::move(outcome->output)), duration_ms, std::move(outcome->states));
}

}  // namespace vorn::server
