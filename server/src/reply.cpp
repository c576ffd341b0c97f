/*
 * Shrinks the payload first, so that the reservation is resized to the capacity the reply really
 * holds.
 */
#include "vorn/server/reply.hpp"

#include <utility>

namespace vorn::server {

Reply answer_in_room(bool binary, std::string payload, MemoryBudget::Reservation room) {
    payload.shrink_to_fit();
    (void)room.resize(payload.capacity());
    return Reply{binary, std::move(payload), std::move(room)};
}

}  // namespace vorn::server
