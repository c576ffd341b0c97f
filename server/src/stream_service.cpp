// Streams on the worker. StreamBegin (under the worker's lock) loads the
// stream's filters and opens an executor in the shared table; ChunkData and
// StreamEnd take only the table's lock, held while the chunk or the flush runs.
#include "vorn/server/stream_service.hpp"

#include <utility>

#include "vorn/host/subprocess_filter.hpp"
#include "vorn/runtime/local_runner.hpp"
#include "vorn/runtime/memory_cache.hpp"
#include "vorn/server/memory_release.hpp"
#include "vorn/server/plan_graph.hpp"
#include "vorn/server/server_state.hpp"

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

void set_announcer(StreamTable& table, const std::string& stream_id,
                   std::shared_ptr<const StreamTable::Announce> announce) {
    std::lock_guard lock(table.ahead_mutex);
    if (announce) {
        table.ahead.insert_or_assign(stream_id, std::move(announce));
    } else {
        table.ahead.erase(stream_id);
    }
}

StreamMessage completed(std::string stream_id, PlanResult result) {
    return StreamMessage{StreamMessage::StreamComplete{std::move(stream_id), std::move(result)}};
}

StreamMessage failed(std::string stream_id, std::string error) {
    return completed(std::move(stream_id), PlanResult::failed(std::move(error), 0));
}

std::optional<StreamMessage> begin(StreamMessage::StreamBegin& msg, ServerState& state) {
    std::optional<StreamTable::Entry> replaced;  // dropped after both locks are released
    {
        std::lock_guard worker_lock(state.worker_mutex);
        const SerializedPlan& plan = *msg.plan;
        // A graph that is not a chain streams as it runs locally; a malformed
        // one is refused before any child is started.
        auto graph = plan_predecessors(plan);
        if (!graph) return failed(std::move(msg.stream_id), graph.error().message());
        // Streams never prepare environments, and sent states stay in the
        // library (the stages carry them), so they are not loaded into the
        // child. The stages hold the stream's children: they end with it.
        auto run = state.worker.prepare_run(plan, std::string(kDefaultPython), false);
        if (!run) return failed(std::move(msg.stream_id), run.error().message());
        std::vector<runtime::FittedFilter> stages = Worker::stages_for(plan.plan, *run);
        if (*graph) {
            auto whole = std::make_shared<GraphStage>(plan.plan, std::move(**graph), stages);
            stages = {runtime::FittedFilter{"graph", Value::empty(), std::move(whole)}};
        }
        auto announce = announcer(stages);
        StreamTable::Entry entry{runtime::StreamExecutor(std::move(stages)), state.streams.now()};

        std::lock_guard table_lock(state.streams.mutex);
        set_announcer(state.streams, msg.stream_id, std::move(announce));
        auto [it, inserted] = state.streams.streams.try_emplace(msg.stream_id, std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(entry);
        }
    }
    return std::nullopt;
}

std::optional<StreamMessage> chunk(StreamMessage::ChunkData& msg, ServerState& state) {
    std::lock_guard table_lock(state.streams.mutex);
    auto it = state.streams.streams.find(msg.stream_id);
    if (it == state.streams.streams.end()) return failed(std::move(msg.stream_id), std::string(kUnknownStreamId));
    auto out = it->second.executor.process_chunk(std::move(msg.value));
    // Idle from the end of its last chunk: a long chunk is no silence.
    it->second.last_frame = state.streams.now();
    // A failed chunk leaves the stream open: later chunks and the end still run.
    if (!out) return failed(std::move(msg.stream_id), out.error().message());
    if (!*out) return std::nullopt;  // held back by a stage until the end
    return StreamMessage{StreamMessage::ChunkResult{std::move(msg.stream_id), msg.chunk_index, std::move(**out)}};
}

std::optional<StreamMessage> end(StreamMessage::StreamEnd& msg, ServerState& state) {
    std::optional<StreamTable::Entry> entry;
    std::optional<StreamMessage> answer;
    {
        std::lock_guard table_lock(state.streams.mutex);
        auto node = state.streams.streams.extract(msg.stream_id);
        if (node.empty()) return std::nullopt;
        set_announcer(state.streams, msg.stream_id, nullptr);
        entry.emplace(std::move(node.mapped()));
        auto flushed = entry->executor.flush();
        // A failed flush is reported as the failure it is, never as an empty success.
        if (!flushed) {
            answer = failed(std::move(msg.stream_id), flushed.error().message());
        } else {
            Value output = *flushed ? std::move(**flushed) : Value::empty();
            answer = completed(std::move(msg.stream_id),
                               PlanResult::success(OutputDelivery::inline_value(std::move(output)), 0));
        }
    }
    return answer;
}

}  // namespace

std::optional<StreamMessage> handle_stream_message(StreamMessage message, ServerState& state) {
    return std::visit(
        [&](auto& m) -> std::optional<StreamMessage> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, StreamMessage::StreamBegin>) return begin(m, state);
            if constexpr (std::is_same_v<T, StreamMessage::ChunkData>) return chunk(m, state);
            if constexpr (std::is_same_v<T, StreamMessage::StreamEnd>) {
                // The stream's chunks and its child are freed by now.
                auto answer = end(m, state);
                release_free_memory();
                return answer;
            }
            // Answers sent back by a peer are not requests.
            return std::nullopt;
        },
        message.v);
}

bool announce_chunk(const StreamMessage::ChunkData& chunk, ServerState& state) {
    std::shared_ptr<const StreamTable::Announce> announce;
    {
        std::lock_guard lock(state.streams.ahead_mutex);
        auto it = state.streams.ahead.find(chunk.stream_id);
        if (it == state.streams.ahead.end()) return false;
        announce = it->second;
    }
    (*announce)(chunk.value);
    return true;
}

std::size_t expire_idle_streams(ServerState& state, std::chrono::steady_clock::duration max_idle) {
    std::vector<StreamTable::Entry> idle;  // ended after the lock is released
    {
        std::unique_lock table_lock(state.streams.mutex, std::try_to_lock);
        if (!table_lock) return 0;
        const auto now = state.streams.now();
        for (auto it = state.streams.streams.begin(); it != state.streams.streams.end();) {
            if (now - it->second.last_frame >= max_idle) {
                set_announcer(state.streams, it->first, nullptr);
                idle.push_back(std::move(it->second));
                it = state.streams.streams.erase(it);
            } else {
                ++it;
            }
        }
    }
    return idle.size();
}

}  // namespace vorn::server
