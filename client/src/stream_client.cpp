#include "vorn/client/stream_client.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vorn/client/refusal.hpp"
#include "vorn/protocol/stream_message.hpp"

namespace vorn::client {

namespace {

std::unexpected<VornError> other(std::string text) { return std::unexpected(VornError::other(std::move(text))); }

// The outputs of the stream's chunks as they come back, kept by chunk index:
// a pipeline that answers chunk by chunk has its result in them.
struct ChunkOutputs {
    std::string_view stream_id;
    const StreamOutputSeen& seen;
    std::vector<std::pair<std::uint64_t, Value>> items;
    std::uint64_t next = 0;  // the index the next output in chunk order has
    bool arrived_in_order = true;  // every output so far came in chunk order

    void add(std::uint64_t index, Value value) {
        items.emplace_back(index, std::move(value));
        arrived_in_order = arrived_in_order && index == next;
        ++next;
        if (arrived_in_order && seen) seen(items.back().second);
    }

    // In chunk order (stable for a repeated index).
    std::vector<Value> in_order() && {
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<Value> out;
        out.reserve(items.size());
        for (auto& [index, value] : items) out.push_back(std::move(value));
        return out;
    }
};

// The failure of a stream whose answer cannot be read whole but names it:
// a chunk's output, or the stream's result, is never lost without a word.
// Bytes that name no answer of this stream are none of its business.
std::optional<PlanResult> unreadable_answer(std::span<const std::uint8_t> bytes, const std::string& why,
                                            std::string_view stream_id) {
    using Kind = StreamMessage::Addressee::Kind;
    const auto named = StreamMessage::addressee(bytes);
    if (!named || named->stream_id != stream_id) return std::nullopt;
    if (named->kind == Kind::Complete) return PlanResult::failed("the stream's result cannot be read: " + why, 0);
    if (named->kind != Kind::ChunkResult) return std::nullopt;
    const std::string chunk = named->chunk_index ? "chunk " + std::to_string(*named->chunk_index) : "a chunk";
    return PlanResult::failed("the output of " + chunk + " cannot be read: " + why, 0);
}

// The StreamComplete in a binary frame, or none for any other frame; a
// ChunkResult of this stream is kept. An answer above the message limit ends
// the stream as a failure saying so, and so does one of this stream that
// cannot be read.
std::optional<PlanResult> completion(const WsItem& item, ChunkOutputs& chunks) {
    if (item.kind == WsItem::Kind::TooLarge) return PlanResult::failed(std::string(kReplyTooLarge) + item.data, 0);
    if (item.kind != WsItem::Kind::Binary) return std::nullopt;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(item.data.data()), item.data.size());
    auto message = StreamMessage::deserialize(bytes);
    if (!message) return unreadable_answer(bytes, message.error().message(), chunks.stream_id);
    if (message->is<StreamMessage::ChunkResult>()) {
        auto& chunk = std::get<StreamMessage::ChunkResult>(message->v);
        if (chunk.stream_id == chunks.stream_id) chunks.add(chunk.chunk_index, std::move(chunk.value));
        return std::nullopt;
    }
    if (!message->is<StreamMessage::StreamComplete>()) return std::nullopt;
    return message->as<StreamMessage::StreamComplete>().result;
}

// Replies that came in while chunks went out: anything but a binary frame,
// and nothing more having arrived, end the drain.
std::optional<PlanResult> drain(WsClient& ws, ChunkOutputs& chunks) {
    for (;;) {
        auto item = ws.read(kDrainWait);
        if (!item || (item->kind != WsItem::Kind::Binary && item->kind != WsItem::Kind::TooLarge)) return std::nullopt;
        if (auto result = completion(*item, chunks)) return result;
    }
}

Status send(WsClient& ws, const StreamMessage& message, std::string_view error_prefix) {
    std::vector<std::uint8_t> bytes;
    message.serialize(bytes);
    return ws.send_binary(bytes, error_prefix);
}

// A worker that refuses one of the stream's messages closes the connection
// with its reason, which a send or the final wait may meet: every one of them
// then ends the stream with "worker closed without result: {reason}".
std::unexpected<VornError> refused_or(VornError failure, const WsClient& ws, const WorkerEntry& worker) {
    return std::unexpected(closed_by_worker_or(std::move(failure), ws, kWorkerClosedWithoutResult, worker.token));
}

// One of the stream's messages, sent; a refusal met on the way is told as above.
Status send_step(WsClient& ws, const StreamMessage& message, std::string_view error_prefix,
                 const WorkerEntry& worker) {
    if (auto sent = send(ws, message, error_prefix); !sent) return refused_or(std::move(sent.error()), ws, worker);
    return {};
}

}  // namespace

Result<std::vector<Value>> cut_chunks(const Value& x, std::uint64_t chunk_size) {
    if (!x.is_tensor()) return std::vector<Value>{x};
    const Tensor& t = x.as_tensor();
    // Rows are cut whatever their width: rows without columns ([[], [], []])
    // are rows all the same, and a filter counts them. A tensor without rows
    // (shape [0] or [0, 0], or neither shape nor values) goes whole.
    const bool no_rows = t.shape.empty() ? t.values.empty() : t.shape[0] == 0;
    if (no_rows) return std::vector<Value>{x};
    if (chunk_size == 0) return other("chunk_size must be at least 1 to stream a tensor");
    if (t.shape.empty()) return other("cannot cut a tensor without a shape into chunks");
    const std::uint64_t rows = t.shape[0];
    std::uint64_t width = 1;
    for (std::size_t i = 1; i < t.shape.size(); ++i) {
        if (t.shape[i] != 0 && width > UINT64_MAX / t.shape[i]) return other("tensor shape is too large to stream");
        width *= t.shape[i];
    }
    if (width != 0 && rows > t.values.size() / width) {
        return other("tensor has fewer values than its shape needs: cannot cut it into chunks");
    }
    std::vector<Value> chunks;
    chunks.reserve(static_cast<std::size_t>(rows / chunk_size + 1));
    for (std::uint64_t start = 0; start < rows; start += chunk_size) {
        const std::uint64_t end = std::min(rows, start + std::min(chunk_size, rows - start));
        std::vector<std::uint64_t> shape = t.shape;
        shape[0] = end - start;
        std::vector<double> values(t.values.begin() + static_cast<std::ptrdiff_t>(start * width),
                                   t.values.begin() + static_cast<std::ptrdiff_t>(end * width));
        chunks.push_back(Value::tensor(std::move(values), std::move(shape)));
    }
    return chunks;
}

Result<StreamResult> stream_on_worker(const WorkerEntry& worker, const SerializedPlan& plan,
                                     const std::vector<Value>& chunks, const WorkerCallOptions& options,
                                     const StreamOutputSeen& seen) {
    const std::string& stream_id = plan.plan_id;
    VORN_TRY(WsClient ws, WsClient::connect(ws_url(worker.address, worker.token), options.ws));
    VORN_CHECK(send_step(ws, StreamMessage{StreamMessage::StreamBegin{stream_id, stream_id, chunks.size(), plan}},
                         kWsSendPrefix, worker));

    // Every way out ends the stream on the worker, so that it never holds the
    // stream's children until its idle expiry: a failure sends StreamEnd on
    // its way out (best effort, its answer not awaited).
    bool ended = false;
    struct EndOnExit {
        WsClient& ws;
        const std::string& stream_id;
        bool& ended;
        ~EndOnExit() {
            if (!ended) (void)send(ws, StreamMessage{StreamMessage::StreamEnd{stream_id}}, "WS send end: ");
        }
    } end_on_exit{ws, stream_id, ended};

    std::optional<PlanResult> result;
    ChunkOutputs outputs{stream_id, seen, {}};
    for (std::size_t i = 0; i < chunks.size() && !result; ++i) {
        VORN_CHECK(send_step(ws, StreamMessage{StreamMessage::ChunkData{stream_id, i, chunks[i]}}, "WS send chunk: ",
                             worker));
        result = drain(ws, outputs);
    }
    if (!result) {
        ended = true;
        VORN_CHECK(send_step(ws, StreamMessage{StreamMessage::StreamEnd{stream_id}}, "WS send end: ", worker));
        while (!result) {
            auto item = ws.read();
            if (!item && ws.interrupted()) return other(std::string(kCallInterrupted));
            if (!item) return refused_or(VornError::other(std::string(kStreamClosedWithoutResult)), ws, worker);
            if (item->kind == WsItem::Kind::Silent) return other(std::string(kStreamErrorPrefix) + item->data);
            result = completion(*item, outputs);
        }
    }
    if (!ended) {
        ended = true;
        (void)send(ws, StreamMessage{StreamMessage::StreamEnd{stream_id}}, "WS send end: ");
    }
    ws.drop();
    if (const auto* failed = result->as_failed()) {
        return other(std::string(kStreamErrorPrefix) + worker_text(failed->error, worker.token));
    }
    VORN_TRY(Value last, resolve_output(result->as_success()->output, worker.address, worker.token, options.http));
    if (!last.is_empty() && outputs.arrived_in_order && seen) seen(last);
    std::vector<Value> all = std::move(outputs).in_order();
    if (!last.is_empty()) all.push_back(std::move(last));
    return join_stream_outputs(std::move(all));
}

}  // namespace vorn::client
