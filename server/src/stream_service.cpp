// Streams on the worker. StreamBegin (under the worker's lock) loads the
// stream's filters into a child of their environment's interpreter and
// opens an executor in the shared table; ChunkData and StreamEnd take the
// table's lock only to find their stream, then the stream's own lock while
// the chunk or the flush runs.
#include "vorn/server/stream_service.hpp"

#include <utility>

#include "vorn/host/children/subprocess_filter.hpp"
#include "vorn/runtime/local_runner.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/server/memory_release.hpp"
#include "vorn/server/plan_graph.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/server/server_state.hpp"
#include "vorn/wire/log.hpp"
#include "vorn/wire/debug_text.hpp"

namespace vorn::server {

namespace {

// The one stage of a stream over a graph that is not a chain: each chunk runs
// through the whole graph, every node fed from its own predecessors, as a
// local forward of that chunk would. It holds the filters and states the
// stream began with, as a chain's stages do. A graph with a node that must
// not be run chunk by chunk (a barrier, or an evolving node, whose state
// cannot be carried from chunk to chunk through the whole graph) is itself a
// barrier: it runs once, over the joined chunks, as the local forward does.
class GraphStage final : public Filter {
public:
    GraphStage(ExecutionPlan plan, GraphInfo graph, const std::vector<runtime::FittedFilter>& nodes)
        : plan_(std::move(plan)), graph_(std::move(graph)) {
        for (const runtime::FittedFilter& n : nodes) {
            library_.register_filter(n.node_id, n.filter);
            if (!n.state.is_empty()) library_.set_state(n.node_id, n.state.clone());
            if (n.filter && n.filter->meta().stream_mode.kind != StreamMode::Kind::Independent)
                mode_ = StreamMode::barrier();
        }
    }
    Hash32 config_hash() const override { return {}; }
    Result<Value> fit(const Value&, const Value*) override {
        return std::unexpected(VornError::other("a streamed graph is never fitted"));
    }
    Result<Value> forward(const Value& x, const Value&) override {
        return LocalRunner().forward(plan_, library_, *cache_, events_, x, &graph_);
    }
    FilterMeta meta() const override {
        FilterMeta m;
        m.name = "graph";
        m.cacheable = false;
        m.stream_mode = mode_;
        return m;
    }

private:
    ExecutionPlan plan_;
    GraphInfo graph_;
    StreamMode mode_ = StreamMode::independent();
    FilterLibrary library_;
    std::shared_ptr<MemoryCache> cache_ = MemoryCache::make_default();
    EventBusPtr events_ = EventBus::make(16);  // nobody listens
};

// How a stream's next chunk is announced to its child: only for one
// independent stage, whose forward of a chunk is then surely the child's next
// command, with that chunk as it came and the stage's own state (a barrier
// holds its chunks back, an evolving stage runs them with another state).
std::shared_ptr<const StreamTable::Announce> announcer(const std::vector<runtime::FittedFilter>& stages) {
    if (stages.size() != 1 || !stages[0].filter) return nullptr;
    if (stages[0].filter->meta().stream_mode.kind != StreamMode::Kind::Independent) return nullptr;
    std::any self = stages[0].filter->as_any();
    auto* const* child = std::any_cast<host::SubprocessFilter*>(&self);
    if (!child || !(*child)->process()) return nullptr;
    return std::make_shared<const StreamTable::Announce>(
        [held = stages[0].filter, filter = *child, state = stages[0].state](const Value& chunk) {
            filter->forward_ahead(chunk, state);
        });
}

void kill_children(const StreamTable::Stream& stream) {
    for (const host::ChildSignal& child : stream.children) child.end_tree();
}

StreamMessage completed(std::string stream_id, PlanResult result) {
    return StreamMessage{StreamMessage::StreamComplete{std::move(stream_id), std::move(result)}};
}

StreamMessage failed(std::string stream_id, std::string error) {
    return completed(std::move(stream_id), PlanResult::failed(std::move(error), 0));
}

bool stopping(const StreamSender& from) { return from.cancel && from.cancel->stopping(); }

// The connection that sent the message has closed.
bool gone(const StreamSender& from) { return from.cancel && from.cancel->cancelled() && !from.cancel->stopping(); }

constexpr std::string_view kStreamClientGone = "the stream's client has gone";

std::string_view unknown_or_stopping(const StreamSender& from) {
    return stopping(from) ? kWorkerShuttingDown : kUnknownStreamId;
}

// While a chunk or an end runs for a connection: once that connection closes
// (or the worker stops), the answer has nowhere to go and the stream's child
// cannot take another command while this one is unanswered, so the stream
// leaves the table and its children are killed, which ends the work at once.
// Work whose connection closed before it ran ends its stream the same way:
// its sender cannot know how far the stream got.
ScopedCancelCallback end_on_cancel(const StreamSender& from, StreamTable& table, const std::string& stream_id,
                                   const StreamTable::StreamPtr& stream) {
    CancelToken* const cancel = from.cancel;
    if (!cancel) return ScopedCancelCallback(nullptr, {});
    return ScopedCancelCallback(cancel, [&table, stream_id, stream, cancel] {
        const bool was_open = table.abandon(stream_id, stream);
        kill_children(*stream);
        if (was_open && !cancel->stopping())
            wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                              "Stream " + wire::log_text(stream_id) + " ended: its client has gone");
    });
}

// Counts a stream as running from start() or remove() until it is let go.
class Running {
public:
    Running(StreamTable& table, StreamTable::Stream& stream) : table_(table), stream_(stream) {}
    ~Running() { table_.finish(stream_); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    StreamTable& table_;
    StreamTable::Stream& stream_;
};

std::optional<StreamMessage> begin(StreamMessage::StreamBegin& msg, ServerState& state, const StreamSender& from,
                                   UploadTable::Hold input_held) {
    if (stopping(from)) return failed(std::move(msg.stream_id), std::string(kWorkerShuttingDown));
    StreamTable::StreamPtr replaced;  // let go of after the worker's lock
    {
        std::lock_guard worker_lock(state.worker_mutex);
        // Stream starts hold the worker's lock, so no other one adds to the
        // table meanwhile: the count stays below the cap. A stream that
        // replaces another under its id takes no further place.
        if (!state.streams.contains(msg.stream_id) && state.streams.size() >= kMaxOpenStreams)
            return failed(std::move(msg.stream_id), too_many_streams_text());
        // A start that waited behind other work while its client went is
        // not run: nobody would send its chunks, and its children would
        // only wait for the orphan grace.
        if (gone(from)) return failed(std::move(msg.stream_id), std::string(kStreamClientGone));
        const SerializedPlan& plan = *msg.plan;
        // A graph that is not a chain streams as it runs locally; a malformed
        // one is refused before any child is started.
        auto graph = plan_predecessors(plan);
        if (!graph) return failed(std::move(msg.stream_id), graph.error().message());
        // The stream's filters run in their environment, as a plan's do
        // (prepared before the worker's lock was taken: ready by now). Sent
        // states stay in the library (the stages carry them), so they are
        // not loaded into the child. The stages hold the stream's children:
        // they end with it.
        auto python = state.worker.run_python(Worker::requirements_of(plan.filters), msg.stream_id, from.cancel);
        if (!python) {
            std::string why = stopping(from) ? std::string(kWorkerShuttingDown) : python.error().message();
            return failed(std::move(msg.stream_id), std::move(why));
        }
        auto run = state.worker.prepare_run(plan, python->path, false);
        if (!run) return failed(std::move(msg.stream_id), Worker::with_fallback_reason(run.error().message(), *python));
        Worker::hold_chunk_states(plan.plan, *run);
        std::vector<runtime::FittedFilter> stages = Worker::stages_for(plan.plan, *run);
        if (*graph) {
            auto whole = std::make_shared<GraphStage>(plan.plan, std::move(**graph), stages);
            stages = {runtime::FittedFilter{"graph", Value::empty(), std::move(whole)}};
        }
        auto announce = announcer(stages);
        auto stream = std::make_shared<StreamTable::Stream>(runtime::StreamExecutor(std::move(stages)),
                                                            run->children, std::move(announce));
        stream->input_held = std::move(input_held);
        // The note alone (appended to no error), for its failures to come.
        stream->fallback_note = Worker::with_fallback_reason(std::string(), *python);
        replaced = state.streams.insert(msg.stream_id, stream, from.connection);
        // Stopped, or its client gone, while its children started: it ends now.
        if (stopping(from) || gone(from)) {
            state.streams.abandon(msg.stream_id, stream);
            kill_children(*stream);
            return failed(std::move(msg.stream_id),
                          std::string(stopping(from) ? kWorkerShuttingDown : kStreamClientGone));
        }
    }
    return std::nullopt;
}

std::optional<StreamMessage> chunk(StreamMessage::ChunkData& msg, ServerState& state, const StreamSender& from) {
    StreamTable::StreamPtr stream = state.streams.start(msg.stream_id, from.connection);
    // A stopping worker has taken every stream out of the table: the chunk's
    // stream is not unknown, it has been ended.
    if (!stream) return failed(std::move(msg.stream_id), std::string(unknown_or_stopping(from)));
    const Running running(state.streams, *stream);
    const ScopedCancelCallback ends_on_cancel = end_on_cancel(from, state.streams, msg.stream_id, stream);
    MutexLock run_lock(stream->run_mutex);
    if (stopping(from)) return failed(std::move(msg.stream_id), std::string(kWorkerShuttingDown));
    // Ended while the chunk waited for its turn.
    if (stream->ended) return failed(std::move(msg.stream_id), std::string(unknown_or_stopping(from)));
    auto out = stream->executor.process_chunk(std::move(msg.value));
    // Failed as the stop killed its children: the child's error is no answer.
    if (!out && stopping(from)) return failed(std::move(msg.stream_id), std::string(kWorkerShuttingDown));
    // A failed chunk leaves the stream open: later chunks and the end still run.
    if (!out) return failed(std::move(msg.stream_id), out.error().message() + stream->fallback_note);
    if (!*out) return std::nullopt;  // held back by a stage until the end
    return StreamMessage{StreamMessage::ChunkResult{std::move(msg.stream_id), msg.chunk_index, std::move(**out)}};
}

std::optional<StreamMessage> end(StreamMessage::StreamEnd& msg, ServerState& state, const StreamSender& from) {
    StreamTable::StreamPtr stream = state.streams.remove(msg.stream_id, from.connection);
    // Its client waits for the completion: once the worker stops, it says why none comes.
    if (!stream && stopping(from)) return failed(std::move(msg.stream_id), std::string(kWorkerShuttingDown));
    if (!stream) return std::nullopt;
    const Running running(state.streams, *stream);
    const ScopedCancelCallback ends_on_cancel = end_on_cancel(from, state.streams, msg.stream_id, stream);
    MutexLock run_lock(stream->run_mutex);
    if (stopping(from)) return failed(std::move(msg.stream_id), std::string(kWorkerShuttingDown));
    auto flushed = stream->executor.flush();
    if (!flushed && stopping(from)) return failed(std::move(msg.stream_id), std::string(kWorkerShuttingDown));
    // A failed flush is reported as the failure it is, never as an empty success.
    if (!flushed) return failed(std::move(msg.stream_id), flushed.error().message() + stream->fallback_note);
    Value output = *flushed ? std::move(**flushed) : Value::empty();
    return completed(std::move(msg.stream_id), PlanResult::success(OutputDelivery::inline_value(std::move(output)), 0));
}

}  // namespace

std::optional<StreamMessage> handle_stream_message(StreamMessage message, ServerState& state, StreamSender from,
                                                   UploadTable::Hold input_held) {
    return std::visit(
        [&](auto& m) -> std::optional<StreamMessage> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, StreamMessage::StreamBegin>) {
                return begin(m, state, from, std::move(input_held));
            }
            if constexpr (std::is_same_v<T, StreamMessage::ChunkData>) return chunk(m, state, from);
            if constexpr (std::is_same_v<T, StreamMessage::StreamEnd>) {
                // The stream's chunks and its child are freed by now.
                auto answer = end(m, state, from);
                release_free_memory();
                return answer;
            }
            // Answers sent back by a peer are not requests.
            return std::nullopt;
        },
        message.v);
}

bool announce_chunk(const StreamMessage::ChunkData& chunk, ServerState& state) {
    auto announce = state.streams.announcer(chunk.stream_id);
    if (!announce) return false;
    (*announce)(chunk.value);
    return true;
}

void end_stream_of_gone_client(ServerState& state, std::string_view stream_id, StreamTable::ConnectionId from) {
    const StreamTable::StreamPtr stream = state.streams.fed_by(stream_id, from);
    if (!stream || !state.streams.abandon(stream_id, stream)) return;
    kill_children(*stream);
    wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                    "Stream " + wire::log_text(stream_id) + " ended: its client has gone");
}

std::size_t expire_idle_streams(ServerState& state, std::chrono::steady_clock::duration max_idle,
                                std::chrono::steady_clock::duration orphan_grace) {
    // Let go of (and so their children ended) on return, outside the table's lock.
    return state.streams.take_expired(max_idle, orphan_grace).size();
}

std::size_t end_all_streams(ServerState& state) {
    auto all = state.streams.take_all();
    for (const auto& stream : all) kill_children(*stream);
    return all.size();
}

}  // namespace vorn::server
