// Admission of a WebSocket message read whole: what decoding it will build is
// estimated from its bytes and set aside in the worker's memory budget, with
// room for its bytes, before the session keeps it. A message whose needs pass
// what the budget holds in all is refused; one that fits the budget alone
// but not now waits for room in line, its bytes set aside on disk so that
// it holds nothing while it waits. Runs on any thread: it touches only the
// message and the budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/websocket/rfc6455.hpp>

#include "incoming_message.hpp"
#include "vorn/server/memory_budget.hpp"

namespace vorn::server::detail {

// A message the session keeps: its bytes, and what it holds for them and
// for decoding them.
struct AdmittedMessage {
    bool binary = false;
    std::string bytes;
    MemoryBudget::Reservation held;
    // The part of `held` that is the room of `bytes`, given back once they
    // are decoded.
    std::uint64_t bytes_room = 0;
};

struct Admission {
    enum class Outcome : std::uint8_t { Admitted, Wait, Refused };
    Outcome outcome = Outcome::Refused;
    AdmittedMessage admitted;
    // Wait: the message, its bytes on disk, holding nothing; and what it
    // needs in all once its turn comes (its bytes read back and what
    // decoding them builds), or, not `estimated` yet, the room its bytes
    // take while they are read for its estimate.
    IncomingMessage waiting;
    std::uint64_t need = 0;
    bool estimated = true;
    // Refused: the close frame's code and reason.
    boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal;
    std::string reason;
};

// What a message needs beside its bytes, and whether it is admitted now. A
// message set aside on disk is estimated with room for its bytes held, as
// reading them there maps them into memory: it waits for that room first.
Admission admit_message(IncomingMessage message, MemoryBudget& budget);
// A message on disk whose wait for the room of its bytes is over: `held`
// holds that room, kept while it is estimated. Once its turn has come,
// `served` lets it take the rest at once if the budget has it.
Admission admit_spilled(IncomingMessage message, MemoryBudget::Reservation held, bool served);
// A message whose wait is over: `held` holds what it needs in all; its
// bytes are read back.
Admission admit_waited(IncomingMessage message, MemoryBudget::Reservation held);

// The reason of a message refused after its wait.
std::string message_waited_reason(std::uint64_t needed, std::chrono::seconds waited, const MemoryBudget& budget);
inline constexpr std::string_view kBadTextReason = "a text message that is not valid UTF-8";

}  // namespace vorn::server::detail
