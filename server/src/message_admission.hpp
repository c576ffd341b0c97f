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
    // decoding them builds).
    IncomingMessage waiting;
    std::uint64_t need = 0;
    // Refused: the close frame's code and reason.
    boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal;
    std::string reason;
};

// What a message needs beside its bytes, and whether it is admitted now.
Admission admit_message(IncomingMessage message, MemoryBudget& budget);
// A message whose wait is over: `held` holds what it needs in all; its
// bytes are read back.
Admission admit_waited(IncomingMessage message, MemoryBudget::Reservation held);

// The reason of a message refused after its wait.
std::string message_waited_reason(std::uint64_t needed, std::chrono::seconds waited, const MemoryBudget& budget);
inline constexpr std::string_view kBadTextReason = "a text message that is not valid UTF-8";

}  // namespace vorn::server::detail
