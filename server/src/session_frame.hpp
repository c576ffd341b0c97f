// Frame: one message of a WebSocket session, from the moment it was read
// whole until its turn has come and gone, with the stage it is at and what
// it owns at that stage (see the session's own account in ws_session.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "incoming_message.hpp"
#include "message_admission.hpp"
#include "vorn/server/accepted_work.hpp"
#include "vorn/server/cancel_token.hpp"
#include "vorn/server/frame_actions.hpp"
#include "vorn/server/memory_budget.hpp"

namespace vorn::server::detail {

// A frame decoded: what it asks for, or why not.
struct Decoded {
    std::optional<FrameAction> action;
    std::string failure;  // decoding threw
    // What its decoded form holds until its work is done.
    MemoryBudget::Reservation held;
};

// One message of the connection, from the moment it was read whole until its
// turn has come and gone. Its stage holds what the frame owns at that stage;
// a stage whose job runs elsewhere (admitting, decoding) holds nothing, since
// the job owns it until its completion.
struct Frame {
    // Its room is being set aside (or its wait ended: its bytes are read back).
    struct Admitting {};
    // In the budget's line, its bytes on disk, holding nothing of the budget.
    struct WaitingForRoom {
        IncomingMessage message;
        std::uint64_t need = 0;
        // False: `need` is the room of its bytes, for reading them to
        // estimate what decoding them builds.
        bool estimated = true;
        MemoryBudget::Place place;
    };
    // Admitted: its bytes, and what it holds for them and for decoding them.
    struct Kept {
        AdmittedMessage message;
    };
    struct Decoding {};
    // Its work (or its immediate replies), not begun yet.
    using Ready = Decoded;
    // Its work is under way with this token; what it holds went with it
    // (what a plan or stream message holds until it starts, shared with it,
    // in `accepted`).
    struct Running {
        std::shared_ptr<CancelToken> cancel;
        std::shared_ptr<AcceptedWork> accepted;
    };
    using Stage = std::variant<Admitting, WaitingForRoom, Kept, Decoding, Ready, Running>;

    std::uint64_t number = 0;  // in arrival order
    bool binary = false;
    std::uint64_t bytes = 0;  // its size as read
    // A stream's chunk, announced to its stream's child ahead of its turn (or
    // at it; one that could not be then holds back those after it until it
    // has run).
    bool chunk = false;
    bool announced = false;
    // When it first waited for room: one wait, though it may line up twice.
    std::optional<std::chrono::steady_clock::time_point> waiting_since;
    Stage stage;

    template <class S>
    S* as() {
        return std::get_if<S>(&stage);
    }
    template <class S>
    bool is() const {
        return std::holds_alternative<S>(stage);
    }
};

}  // namespace vorn::server::detail
