// StreamMessage: the record of streamed execution, one per WebSocket binary
// frame, MessagePack only. The client opens a stream with its plan, sends the
// input in chunks and closes it; the worker answers each chunk and the end.
// Tagged by "type": ["StreamEnd","s"], or a map with "type" among the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vorn/compiler/box.hpp"
#include "vorn/core/value.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/protocol/plan_result.hpp"
#include "vorn/protocol/serialized_plan.hpp"
#include "vorn/wire/errors.hpp"

namespace vorn {

struct StreamMessage {
    struct StreamBegin {
        std::string stream_id;
        std::string plan_id;
        std::optional<std::uint64_t> total_chunks;
        Box<SerializedPlan> plan;
        friend bool operator==(const StreamBegin&, const StreamBegin&) = default;
    };
    struct ChunkData {
        std::string stream_id;
        std::uint64_t chunk_index = 0;
        Value value;
        friend bool operator==(const ChunkData&, const ChunkData&) = default;
    };
    struct StreamEnd {
        std::string stream_id;
        friend bool operator==(const StreamEnd&, const StreamEnd&) = default;
    };
    struct ChunkResult {
        std::string stream_id;
        std::uint64_t chunk_index = 0;
        Value value;
        friend bool operator==(const ChunkResult&, const ChunkResult&) = default;
    };
    struct StreamComplete {
        std::string stream_id;
        PlanResult result;
        friend bool operator==(const StreamComplete&, const StreamComplete&) = default;
    };
    using Variant = std::variant<StreamBegin, ChunkData, StreamEnd, ChunkResult, StreamComplete>;

    Variant v = StreamEnd{};

    template <typename T>
    bool is() const { return std::holds_alternative<T>(v); }
    template <typename T>
    const T& as() const { return std::get<T>(v); }

    // The array form (what every sender writes), appended to `out`.
    void serialize(std::vector<std::uint8_t>& out) const;
    std::vector<std::uint8_t> to_msgpack() const;
    // From the start of one frame's bytes; bytes after the message are not examined.
    static wire::WireResult<StreamMessage> deserialize(std::span<const std::uint8_t> bytes);

    // What a message that cannot be read whole still says of itself: which
    // variant it is, the stream it names and a chunk's index (when it can
    // be read). None when not even its stream can be read. It is then that
    // stream's failure, so that no chunk or chunk output is lost without one.
    struct Addressee {
        enum class Kind : std::uint8_t { Begin, Chunk, End, ChunkResult, Complete };  // the variants' order
        Kind kind = Kind::Chunk;
        std::string stream_id;
        std::optional<std::uint64_t> chunk_index;
    };
    static std::optional<Addressee> addressee(std::span<const std::uint8_t> bytes);

    friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

const wire::Union<StreamMessage::Variant>& stream_message_union();

}  // namespace vorn
