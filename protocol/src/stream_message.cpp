#include "vorn/protocol/stream_message.hpp"

#include "vorn/protocol/wire_support.hpp"

namespace vorn {

const wire::Union<StreamMessage::Variant>& stream_message_union() {
    using U = wire::Union<StreamMessage::Variant>;
    using M = StreamMessage;
    static const U u = U::internal("StreamMessage", "type", {
        U::with_fields<M::StreamBegin>(wire::Record<M::StreamBegin>("StreamBegin", {
            wire::field("stream_id", &M::StreamBegin::stream_id),
            wire::field("plan_id", &M::StreamBegin::plan_id),
            wire::field("total_chunks", &M::StreamBegin::total_chunks),
            wire::field<protocol::BoxCodec<SerializedPlan>>("plan", &M::StreamBegin::plan),
        })),
        U::with_fields<M::ChunkData>(wire::Record<M::ChunkData>("ChunkData", {
            wire::field("stream_id", &M::ChunkData::stream_id),
            wire::field<wire::UsizeCodec>("chunk_index", &M::ChunkData::chunk_index),
            wire::field("value", &M::ChunkData::value),
        })),
        U::with_fields<M::StreamEnd>(wire::Record<M::StreamEnd>("StreamEnd", {
            wire::field("stream_id", &M::StreamEnd::stream_id),
        })),
        U::with_fields<M::ChunkResult>(wire::Record<M::ChunkResult>("ChunkResult", {
            wire::field("stream_id", &M::ChunkResult::stream_id),
            wire::field<wire::UsizeCodec>("chunk_index", &M::ChunkResult::chunk_index),
            wire::field("value", &M::ChunkResult::value),
        })),
        U::with_fields<M::StreamComplete>(wire::Record<M::StreamComplete>("StreamComplete", {
            wire::field("stream_id", &M::StreamComplete::stream_id),
            wire::field("result", &M::StreamComplete::result),
        })),
    });
    return u;
}

void StreamMessage::serialize(std::vector<std::uint8_t>& out) const {
    wire::MsgPackWriter w;
    stream_message_union().write_msgpack(w, v);
    const auto& bytes = w.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> StreamMessage::to_msgpack() const { return stream_message_union().to_msgpack(v); }

wire::WireResult<StreamMessage> StreamMessage::deserialize(std::span<const std::uint8_t> bytes) {
    WIRE_TRY(Variant v, stream_message_union().from_msgpack(bytes));
    return StreamMessage{std::move(v)};
}

}  // namespace vorn
