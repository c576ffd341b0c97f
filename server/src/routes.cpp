#include "vorn/server/routes.hpp"

#include <algorithm>
#include <cstdint>
#include <future>
#include <mutex>
#include <span>

#include "vorn/core/cache_key.hpp"
#include "vorn/core/decode_estimate.hpp"
#include "vorn/core/store/data_ref_wire.hpp"
#include "vorn/core/value_json.hpp"
#include "vorn/core/value_msgpack.hpp"
#include "vorn/server/confined_read.hpp"
#include "vorn/server/kept_values.hpp"
#include "vorn/server/memory_release.hpp"
#include "vorn/server/server_log_target.hpp"
#include "vorn/server/server_state.hpp"
#include "vorn/store/stored_value.hpp"
#include "vorn/wire/debug_text.hpp"
#include "vorn/wire/json_writer.hpp"
#include "vorn/wire/log.hpp"

namespace vorn::server {

namespace {

// Bodies from this size on are hashed on a thread of their own.
constexpr std::size_t kHashAsideBytes = std::size_t{1} << 20;

RouteAnswer json_answer(std::string body) { return {200, std::string(kJsonContentType), std::move(body)}; }

// An upload's value, from MessagePack or from JSON text. A body that neither
// reads is told why by the reader it was meant for: MessagePack when its
// first byte is not ASCII (no JSON text begins so), else JSON.
wire::WireResult<Value> decode_upload(std::string_view body) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto packed = value_from_msgpack(bytes);
    if (packed || (!body.empty() && static_cast<unsigned char>(body[0]) >= 0x80)) return packed;
    return value_from_json_text(body);
}

// A body that cannot be read is its client's to mend: the reader's text
// says where, and may quote the body, so it goes out as an excerpt.
RouteAnswer upload_unreadable(const std::string& why) {
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                    "Upload refused: its body cannot be read: " + wire::log_text(why));
    return RouteAnswer{400, std::string(kTextContentType),
                       "upload refused: its body cannot be read: " +
                           wire::excerpt(why, wire::Escape::None, wire::kTextExcerptBytes)};
}

// A 500 says nothing to the client: the reason goes to the log.
RouteAnswer upload_failed(const VornError& error) {
    wire::log_event(wire::LogLevel::Error, kServerLogTarget, "Upload could not be stored: " + error.message());
    return RouteAnswer::status_only(500);
}

// A store without room is the worker's refusal, not its failure: its
// client is told why, as for memory, and when to try again if the room is
// taken by values held for now (by plans, or waiting for their readers).
RouteAnswer upload_not_stored(const StoreFailure& failure) {
    if (!failure.no_room) return upload_failed(failure.error);
    std::string why = "Upload refused: " + failure.error.message();
    if (failure.retry_after) {
        why += "; values held for now take the room: its client may retry in " +
               std::to_string(failure.retry_after->count()) + " s";
    }
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget, why);
    return RouteAnswer{507, std::string(kTextContentType), "upload refused: " + failure.error.message(),
                       failure.retry_after};
}

}  // namespace

RouteAnswer health_answer() { return {200, std::string(kTextContentType), "ok"}; }

RouteAnswer info_answer(const ServerState& state) { return json_answer(state.registration_json); }

RouteAnswer upload_memory_refused(const std::string& what, const MemoryBudget* budget) {
    const std::uint64_t capacity = budget ? budget->capacity() : 0;
    const std::uint64_t in_use = budget ? budget->in_use() : 0;
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget,
                    "Upload refused for the worker's memory: " + what + " (" + std::to_string(in_use) + " of " +
                        std::to_string(capacity) + " bytes held for uploads and messages)");
    return RouteAnswer{413, std::string(kTextContentType),
                       "upload refused: " + what + "; this worker holds at most " + std::to_string(capacity) +
                           " bytes of uploads and messages at once"};
}

RouteAnswer upload_waited_too_long(std::uint64_t needed, std::chrono::seconds waited, const MemoryBudget& budget) {
    const std::string why = "upload refused after " + std::to_string(waited.count()) +
                            " s of waiting for memory: it needs " + std::to_string(needed) + " bytes, " +
                            std::to_string(budget.free()) + " of " + std::to_string(budget.capacity()) + " are free";
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget, why);
    return RouteAnswer{503, std::string(kTextContentType), why};
}

RouteAnswer upload_no_disk(const std::string& cause) {
    const std::string why = "upload refused: no room on the worker's disk to hold it while it waits for memory (" +
                            cause + ")";
    wire::log_event(wire::LogLevel::Warn, kServerLogTarget, why);
    return RouteAnswer{507, std::string(kTextContentType), why};
}

UploadAdmission upload_answer(ServerState& state, UploadBytes body, MemoryBudget::Reservation held) {
    UploadAdmission out;
    SpillFile::View mapped;
    auto view = body_bytes(body.bytes, body.spilled, mapped);
    if (!view) {
        out.answer = upload_failed(view.error());
        return out;
    }
    const std::string_view bytes = *view;
    // What decoding builds and the stored text take are set aside before
    // anything is built: a body that decodes to many times its size (small
    // integers, say) waits for that much room, or is refused when the whole
    // budget could never hold it. A body in memory is held beside what
    // decoding builds, then the value beside its text; one on disk is read
    // where it lies.
    const DecodeEstimate estimate = estimate_value_decode(bytes);
    const std::uint64_t kept = body.spilled ? 0 : bytes.size();
    const std::uint64_t need = estimate.decoding + std::max<std::uint64_t>(kept, estimate.text);
    const MemoryBudget* budget = held.budget();
    if (!budget || need > budget->capacity()) {
        out.answer = upload_memory_refused("storing it needs " + std::to_string(need) + " bytes of memory", budget);
        return out;
    }
    const std::uint64_t room = held.bytes();
    if (need <= room || held.grow_in_turn(need - room)) {
        mapped = {};
        out.answer = store_upload(state, std::move(body), std::move(held), estimate.text);
        return out;
    }
    if (!body.spilled) {
        auto file = SpillFile::holding(body.bytes);
        if (!file) {
            out.answer = upload_no_disk(file.error().message());
            return out;
        }
        body.spilled = std::move(*file);
        std::string().swap(body.bytes);
        held.release();
    }
    out.body = std::move(body);
    out.need = estimate.decoding + estimate.text;
    out.text_bytes = estimate.text;
    return out;
}

RouteAnswer store_upload(ServerState& state, UploadBytes body, MemoryBudget::Reservation held,
                         std::uint64_t text_bytes) {
    SpillFile::View mapped;
    auto view = body_bytes(body.bytes, body.spilled, mapped);
    if (!view) return upload_failed(view.error());
    std::string_view bytes = *view;
    // The key, the hash of a large body, is worked out beside the decoding
    // and encoding, which do not need it; without a thread it comes after.
    std::future<CacheKey> key_aside;
    if (bytes.size() >= kHashAsideBytes) {
        try {
            key_aside = std::async(std::launch::async, [bytes] { return CacheKey::hash_data(bytes); });
        } catch (...) {
        }
    }
    auto value = decode_upload(bytes);
    // The hashing thread reads the body until it is done.
    const auto key = key_aside.valid() ? key_aside.get() : CacheKey::hash_data(bytes);
    if (!value) return upload_unreadable(value.error().message());
    // The body, the value and the stored text would otherwise be held
    // together: at 20 bytes a float as text, that is five times the floats.
    const std::size_t body_bytes = bytes.size();
    bytes = {};
    mapped = {};
    body = {};
    // From here the value and its stored text are held: what more was set
    // aside goes back for others.
    const std::uint64_t storing = held_bytes(*value) + text_bytes;
    if (storing < held.bytes()) held.resize(storing);
    // Encoded once: this text is the file, which "/download" sends as it is.
    auto text = store::encode_stored_value(*value);
    if (!text) return upload_failed(text.error());
    // The value the store keeps for its plan keeps this room while it is kept.
    auto ref = state.uploads.store(*state.local_store, key, std::move(*text), std::move(*value),
                                   kept_room(std::move(held)));
    if (!ref) return upload_not_stored(ref.error());
    wire::log_event(wire::LogLevel::Info, kServerLogTarget,
                      "Uploaded " + std::to_string(body_bytes) + " bytes \u2192 " + ref->debug());
    release_free_memory();
    return json_answer(wire::to_text(data_ref_to_json_document(*ref)));
}

std::optional<RouteAnswer> upload_refused_for_now(ServerState& state, std::uint64_t length) {
    auto room = state.uploads.room_for(*state.local_store, length);
    if (room) return std::nullopt;
    return upload_not_stored(room.error());
}

RouteAnswer download_answer(ServerState& state, std::string_view ref_text) {
    auto ref = data_ref_from_json_text(ref_text);
    if (!ref) return RouteAnswer::status_only(400);
    // The store holds only the compact texts of values, each written whole
    // by this worker (temporary file and rename), so the file is the answer
    // as it is, without decoding and encoding it again.
    // The directory judged as for a write: a link or another user's
    // directory in its place is refused, and the reason logged.
    auto dir = state.local_store->open_dir();
    if (!dir) {
        wire::log_event(wire::LogLevel::Error, kServerLogTarget,
                          "Download could not be served: " + dir.error().message());
        return RouteAnswer::status_only(404);
    }
    auto text = read_confined_text(dir->get(), state.local_store->base_dir(), *ref);
    if (!text || !has_stored_value_shape(*text)) return RouteAnswer::status_only(404);
    // Read whole: an output kept for this download may make room now.
    state.uploads.downloaded(*state.local_store, *ref);
    return json_answer(std::move(*text));
}

}  // namespace vorn::server
