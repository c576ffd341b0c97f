// Streams on the worker. StreamBegin (under the worker's lock) loads the
// stream's filters and opens an executor in the shared table; ChunkData and
// StreamEnd take only the table's lock, held while the chunk or the flush runs.
#include "vorn/server/stream_service.hpp"

#include <utility>

#include "vorn/server/server_state.hpp"

namespace vorn::server {

namespace {

StreamMessage completed(std::string stream_id, PlanResult result) {
    return StreamMessage{StreamMessage::StreamComplete{std::move(stream_id), std::move(result)}};
}

StreamMessage failed(std::string stream_id, std::string error) {
    return completed(std::move(stream_id), PlanResult::failed(std::move(error), 0));
}

std::optional<StreamMessage> begin(StreamMessage::StreamBegin& msg, ServerState& state) {
    std::optional<runtime::StreamExecutor> replaced;  // dropped after both locks are released
    {
        std::lock_guard worker_lock(state.worker_mutex);
        const SerializedPlan& plan = *msg.plan;
        // Streams never prepare environments, and states stay in the library
        // (the stages carry them), so nothing is loaded into the child.
        auto loaded = state.worker.load_filters(plan.filters, std::string(kDefaultPython), false);
        if (!loaded) return failed(std::move(msg.stream_id), loaded.error().message());
        runtime::StreamExecutor executor(state.worker.stages_for(plan.plan));

        std::lock_guard table_lock(state.streams.mutex);
        auto [it, inserted] = state.streams.streams.try_emplace(msg.stream_id, std::move(executor));
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = std::move(executor);
        }
    }
    return std::nullopt;
}

std::optional<StreamMessage> chunk(StreamMessage::ChunkData& msg, ServerState& state) {
    std::lock_guard table_lock(state.streams.mutex);
    auto it = state.streams.streams.find(msg.stream_id);
    if (it == state.streams.streams.end()) return failed(std::move(msg.stream_id), std::string(kUnknownStreamId));
    auto out = it->second.process_chunk(std::move(msg.value));
    // A failed chunk leaves the stream open: later chunks and the end still run.
    if (!out) return failed(std::move(msg.stream_id), out.error().message());
    if (!*out) return std::nullopt;  // held back by a stage until the end
    return StreamMessage{StreamMessage::ChunkResult{std::move(msg.stream_id), msg.chunk_index, std::move(**out)}};
}

std::optional<StreamMessage> end(StreamMessage::StreamEnd& msg, ServerState& state) {
    std::optional<runtime::StreamExecutor> executor;
    std::optional<StreamMessage> answer;
    {
        std::lock_guard table_lock(state.streams.mutex);
        auto node = state.streams.streams.extract(msg.stream_id);
        if (node.empty()) return std::nullopt;
        executor.emplace(std::move(node.mapped()));
        auto flushed = executor->flush();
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
            if constexpr (std::is_same_v<T, StreamMessage::StreamEnd>) return end(m, state);
            // Answers sent back by a peer are not requests.
            return std::nullopt;
        },
        message.v);
}

}  // namespace vorn::server
