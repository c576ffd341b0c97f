/*
 * Decides what becomes of a message read whole: kept with a reservation for its bytes and its
 * decoding, sent to wait with its bytes on disk, or refused with a close code. One still in memory
 * is estimated directly; a spilled one first needs room for its bytes, is estimated through a
 * mapping of its file, and is read back once the full need is held. The reservation passes along
 * these steps and is given up when the message must wait.
 */
#include "message_admission.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "frame_gate.hpp"
#include "vorn/protocol/message_estimate.hpp"
#include "vorn/wire/utf8.hpp"

namespace vorn::server::detail {

namespace websocket = boost::beast::websocket;

namespace {

Admission refused(websocket::close_code code, std::string reason) {
    Admission a;
    a.outcome = Admission::Outcome::Refused;
    a.code = code;
    a.reason = std::move(reason);
    return a;
}

Admission admitted(bool binary, std::string bytes, MemoryBudget::Reservation held, std::uint64_t room) {
    Admission a;
    a.outcome = Admission::Outcome::Admitted;
    a.admitted = AdmittedMessage{binary, std::move(bytes), std::move(held), room};
    return a;
}

Admission no_disk(const VornError& error) {
    return refused(websocket::close_code::try_again_later,
                   "message refused: it must wait for memory and there is no room to set it aside (" +
                       error.message() + ")");
}

// The refusal of a text message that is not UTF-8: the WebSocket stream
// never saw the text (it read a stand-in), so the check it makes is made here.
std::optional<Admission> refused_text(bool binary, std::string_view bytes) {
    if (binary || wire::is_valid_utf8(bytes)) return std::nullopt;
    return refused(websocket::close_code::bad_payload, std::string(kBadTextReason));
}

// The text and the decoded form are summed because both are charged on top of the message's own
// bytes.
std::uint64_t decoding_of(bool binary, std::string_view bytes) {
    const auto estimate = binary ? estimate_stream_message(bytes) : estimate_control_message(bytes);
    return estimate.decoding + estimate.text;
}

Admission waiting(IncomingMessage m, std::uint64_t need, bool estimated) {
    Admission a;
    a.outcome = Admission::Outcome::Wait;
    a.waiting = std::move(m);
    a.need = need;
    a.estimated = estimated;
    return a;
}

}  // namespace

// The free figure is read as the text is built, so it shows the budget at the refusal, not when
// the wait began.
std::string message_waited_reason(std::uint64_t needed, std::chrono::seconds waited, const MemoryBudget& budget) {
    return "message refused after " + std::to_string(waited.count()) + " s of waiting for memory: it needs " +
           std::to_string(needed) + " bytes, " + std::to_string(budget.free()) + " of " +
           std::to_string(budget.capacity()) + " are free";
}

Admission admit_message(IncomingMessage m, MemoryBudget& budget) {
    if (m.spilled) {
        MemoryBudget::Reservation held = budget.open();
        const std::uint64_t size = m.size;
        // If this room is not to be had, the wait is for the bytes alone; a second wait may follow
        // once the decoding is known.
        if (held.grow_in_turn(size)) return admit_spilled(std::move(m), std::move(held), false);
        return waiting(std::move(m), size, false);
    }
    const std::string_view bytes = m.bytes;
    if (auto refusal = refused_text(m.binary, bytes)) return std::move(*refusal);
    const std::uint64_t decoding = decoding_of(m.binary, bytes);
    // Once its turn comes its bytes are in memory again, at their size.
    const std::uint64_t need = m.size + decoding;
    // With 10 MB of bytes and 30 MB of decoding the need is 40 MB: a 32 MB budget could never
    // grant it, so waiting would be pointless. A need equal to the capacity may still wait.
    if (need > budget.capacity()) {
        return refused(websocket::close_code::too_big, message_never_fits_reason(need, budget.capacity()));
    }
    // Read before the reservation grows, as afterwards it would count the decoding too.
    const std::uint64_t room = m.held.bytes();
    if (m.held.grow_in_turn(decoding)) return admitted(m.binary, std::move(m.bytes), std::move(m.held), room);
    // It waits with nothing held: its bytes go to disk.
    auto file = SpillFile::holding(m.bytes);
    if (!file) return no_disk(file.error());
    m.spilled = std::move(*file);
    // The swap frees the buffer, which clearing could keep, and comes before the release so that
    // the budget does not offer memory still in use. The view taken above dangles from here on.
    std::string().swap(m.bytes);
    m.held.release();
    return waiting(std::move(m), need, true);
}

Admission admit_spilled(IncomingMessage m, MemoryBudget::Reservation held, bool served) {
    std::uint64_t decoding = 0;
    {
        // The mapping lasts only for this block; just the decoding figure outlives it.
        SpillFile::View mapped;
        auto view = body_bytes(m.bytes, m.spilled, mapped);
        if (!view) return no_disk(view.error());
        if (auto refusal = refused_text(m.binary, *view)) return std::move(*refusal);
        decoding = decoding_of(m.binary, *view);
    }
    const std::uint64_t need = m.size + decoding;
    MemoryBudget& budget = *held.budget();
    if (need > budget.capacity()) {
        return refused(websocket::close_code::too_big, message_never_fits_reason(need, budget.capacity()));
    }
    // Its bytes' room goes on to hold them read back. One just served was
    // first in line: it takes the rest at once when the budget has it.
    if (served ? held.grow(decoding) : held.grow_in_turn(decoding)) return admit_waited(std::move(m), std::move(held));
    // The bytes' room is let go as this returns, so the next wait is for the whole need.
    return waiting(std::move(m), need, true);
}

Admission admit_waited(IncomingMessage m, MemoryBudget::Reservation held) {
    auto bytes = m.spilled->read_all();
    if (!bytes) {
        return refused(websocket::close_code::try_again_later,
                       "message refused: its bytes set aside could not be read back (" + bytes.error().message() +
                           ")");
    }
    // The message's size is the share of the reservation given back after decoding; the rest
    // covers what decoding builds.
    return admitted(m.binary, std::move(*bytes), std::move(held), m.size);
}

}  // namespace vorn::server::detail
