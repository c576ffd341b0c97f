/*
 * Encodes and decodes the messages of a stream through one tagged union, and can tell whom a
 * message concerns without decoding its value. serialize and to_msgpack write the union;
 * deserialize reads it, then also refuses a chunk whose tensor is not filled by its values.
 * addressee takes the raw bytes separately and walks them with a bare MsgPackReader, giving the
 * kind, the stream id and, for the chunk kinds, the index. That walk repeats the union's tag
 * names, variant order and field order by hand, so a change to the union must be matched there.
 */
#include "vorn/protocol/stream_message.hpp"

#include "vorn/core/tensor_fill.hpp"
#include "vorn/protocol/wire_support.hpp"
#include "vorn/wire/msgpack_reader.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn {

const wire::Union<StreamMessage::Variant>& stream_message_union() {
    using U = wire::Union<StreamMessage::Variant>;
    using M = StreamMessage;
    // Order matters in two ways: variant_named turns a numeric tag into a Kind by position, so 1
    // has to mean ChunkData, and addressee expects stream_id first and chunk_index second in the
    // array form.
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
    // Appends, so whatever the caller already has in out stays in front of the message.
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> StreamMessage::to_msgpack() const { return stream_message_union().to_msgpack(v); }

namespace {

// A chunk's (or its output's) tensor that its values do not fill cannot be
// read as one: refused as the message's reader refuses any other value it
// cannot read, so that its refusal names the chunk.
const Value* chunk_value(const StreamMessage::Variant& v) {
    if (const auto* c = std::get_if<StreamMessage::ChunkData>(&v)) return &c->value;
    if (const auto* r = std::get_if<StreamMessage::ChunkResult>(&v)) return &r->value;
    return nullptr;
}

}  // namespace

wire::WireResult<StreamMessage> StreamMessage::deserialize(std::span<const std::uint8_t> bytes) {
    WIRE_TRY(Variant v, stream_message_union().from_msgpack(bytes));
    // The null test comes first, since variants other than the two chunk kinds give no value to
    // look at.
    if (const Value* value = chunk_value(v); value && value->is_tensor()) {
        if (auto why = unfilled_shape(value->as_tensor())) return std::unexpected(wire::custom_error(*why));
    }
    return StreamMessage{std::move(v)};
}

namespace {

using Item = wire::MsgPackItem::Kind;
using Kind = StreamMessage::Addressee::Kind;

// The variant a tag names: by its name, or by its index as the union reads
// a top-level tag.
std::optional<Kind> variant_named(const wire::MsgPackItem& tag) {
    if (tag.kind == Item::Str || tag.kind == Item::Bin) {
        if (tag.bytes == "StreamBegin") return Kind::Begin;
        if (tag.bytes == "ChunkData") return Kind::Chunk;
        if (tag.bytes == "StreamEnd") return Kind::End;
        if (tag.bytes == "ChunkResult") return Kind::ChunkResult;
        if (tag.bytes == "StreamComplete") return Kind::Complete;
        return std::nullopt;
    }
    // The bound keeps the cast within the enumerators: a larger index, or a tag of another item
    // kind, names no variant.
    if (tag.kind == Item::Unsigned && tag.u <= static_cast<std::uint64_t>(Kind::Complete)) {
        return static_cast<Kind>(tag.u);
    }
    return std::nullopt;
}

bool has_index(Kind kind) { return kind == Kind::Chunk || kind == Kind::ChunkResult; }

// A stream id as the record's reader takes one: a str of UTF-8.
std::optional<std::string> stream_id_of(const wire::MsgPackItem& item) {
    if (item.kind != Item::Str || !wire::is_valid_utf8(item.bytes)) return std::nullopt;
    return std::string(item.bytes);
}

std::optional<std::uint64_t> index_of(const wire::MsgPackItem& item) {
    if (item.kind != Item::Unsigned) return std::nullopt;
    return item.u;
}

bool is_container(const wire::MsgPackItem& item) { return item.kind == Item::Array || item.kind == Item::Map; }

}  // namespace

std::optional<StreamMessage::Addressee> StreamMessage::addressee(std::span<const std::uint8_t> bytes) {
    // Item by item, skipping all but the tag, the stream id and a chunk's
    // index: the value that could not be read is never decoded again.
    wire::MsgPackReader r(bytes);
    auto head = r.next();
    if (!head) return std::nullopt;
    std::optional<Kind> kind;
    std::optional<std::string> stream_id;
    std::optional<std::uint64_t> chunk_index;
    if (head->kind == Item::Array) {
        // [tag, stream_id, ...], a chunk's index after its stream id.
        auto tag = r.next();
        // A container as the tag would leave its own elements next in the reader, so the place of
        // the stream id would be lost.
        if (head->count < 2 || !tag || is_container(*tag)) return std::nullopt;
        kind = variant_named(*tag);
        auto id = r.next();
        if (!id) return std::nullopt;
        stream_id = stream_id_of(*id);
        // A missing or non-unsigned index leaves chunk_index empty without losing the addressee. A
        // container read as the id has already left stream_id empty, so whatever is read here is
        // then discarded.
        if (kind && has_index(*kind) && head->count >= 3) {
            if (auto index = r.next()) chunk_index = index_of(*index);
        }
    } else if (head->kind == Item::Map) {
        for (std::uint64_t i = 0; i < head->count; ++i) {
            auto key = r.next();
            // Leaving the loop keeps what was found so far: with type and stream_id ahead of a
            // cut-off value, the addressee is still returned.
            if (!key || is_container(*key)) break;
            const bool named = key->kind == Item::Str || key->kind == Item::Bin;
            // A key that is no text gets the empty name, which matches none of the three, so its
            // value is skipped.
            const std::string_view name = named ? key->bytes : std::string_view();
            if (name != "type" && name != "stream_id" && name != "chunk_index") {
                if (!r.skip()) break;
                continue;
            }
            auto value = r.next();
            if (!value || is_container(*value)) break;
            // A repeated key overwrites the earlier finding, even with nothing when its later
            // value cannot be used.
            if (name == "type") kind = variant_named(*value);
            if (name == "stream_id") stream_id = stream_id_of(*value);
            if (name == "chunk_index") chunk_index = index_of(*value);
        }
    }
    if (!kind || !stream_id) return std::nullopt;
    Addressee a{*kind, std::move(*stream_id), std::nullopt};
    // Dropped for the other kinds only here, because a map may give chunk_index before type.
    if (has_index(a.kind)) a.chunk_index = chunk_index;
    return a;
}

}  // namespace vorn
