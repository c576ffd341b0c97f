// How far a connection's peer has taken what was sent to it, read from the
// kernel's own count, for a writer that must tell a slow client from one
// that takes nothing at all. Kept apart from the sessions' headers: the
// kernel's TCP header and the C library's cannot meet in one file.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::server::detail {

// The bytes of the connection's stream its peer has acknowledged so far, or
// nothing where the kernel does not say.
std::optional<std::uint64_t> bytes_taken_by_peer(int fd);

}  // namespace vorn::server::detail
