// How far a connection's peer has taken what was sent to it, read from the
// kernel's own counts, for a writer that must tell a slow client from one
// that takes nothing at all. Kept apart from the sessions' headers: the
// kernel's TCP header and the C library's cannot meet in one file.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::server::detail {

// A count that grows as the connection's peer takes what was sent to it, or
// nothing where the kernel does not say. Its worth is in its changes: any
// change is the peer taking something.
//
// Where the peer's socket is within reach (a client on this machine, in the
// same network namespace) it is what the peer's application has read: its
// system reopens a full receive window only once it has much room free (64
// KiB on the loopback), so what it acknowledges stands still for a minute
// while a reader takes a KiB a second. Elsewhere it is the bytes the peer's
// system has acknowledged.
std::optional<std::uint64_t> bytes_taken_by_peer(int fd);

}  // namespace vorn::server::detail
