/*
 * Checks a socket for a hang-up or error without waiting; a failed poll counts as not gone.
 */
#include <poll.h>

#include "sessions.hpp"

namespace vorn::server::detail {

bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace vorn::server::detail
