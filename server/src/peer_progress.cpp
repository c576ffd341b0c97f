#include "peer_progress.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vorn/core/unique_fd.hpp"

namespace vorn::server::detail {

namespace {

// Whether `info`, `size` bytes of it filled in, holds `field`: a kernel
// older than the field fills less of the record.
template <typename Field>
bool holds(socklen_t size, const Field& field, const tcp_info& info) {
    const auto end = reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&info) + sizeof field;
    return size >= end;
}

// Writes an address as a socket diagnosis names it (the family its peer's
// socket is of: an IPv4 address mapped into IPv6 is IPv4's); false for one
// of another kind.
bool name_address(const sockaddr_storage& a, std::uint8_t& family, std::uint32_t (&address)[4], std::uint16_t& port) {
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        family = AF_INET;
        address[0] = v4.sin_addr.s_addr;
        port = v4.sin_port;
        return true;
    }
    if (a.ss_family != AF_INET6) return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        family = AF_INET;
        std::memcpy(&address[0], v6.sin6_addr.s6_addr + 12, 4);
    } else {
        family = AF_INET6;
        std::memcpy(address, v6.sin6_addr.s6_addr, 16);
    }
    return true;
}

// What the application at the other end of the connection has read of it,
// asked of the kernel about the peer's own socket (whose address is our
// peer's and whose peer is us): the bytes it received less those still in
// its receive queue, both from one reply. Nothing when that socket is not
// in reach. The reply is ready when the request has been sent: nothing
// here waits.
std::optional<std::uint64_t> read_by_local_peer(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t ours_size = sizeof ours, theirs_size = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr head;
        inet_diag_req_v2 body;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
    request.body.idiag_states = ~0U;
    inet_diag_sockid& id = request.body.id;
    std::uint8_t our_family = 0;
    if (!name_address(theirs, request.body.sdiag_family, id.idiag_src, id.idiag_sport) ||
        !name_address(ours, our_family, id.idiag_dst, id.idiag_dport) || our_family != request.body.sdiag_family) {
        return std::nullopt;
    }
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag.valid() || ::send(diag.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char reply[4096];
    const ssize_t n = ::recv(diag.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Not found (ENOENT): a peer on another machine, or in another namespace.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        int attributes = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
        for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
            if (a->rta_type != INET_DIAG_INFO) continue;
            tcp_info info{};
            const auto size = static_cast<socklen_t>(std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
            std::memcpy(&info, RTA_DATA(a), size);
            if (!holds(size, info.tcpi_bytes_received, info)) return std::nullopt;
            return info.tcpi_bytes_received - std::min<std::uint64_t>(msg->idiag_rqueue, info.tcpi_bytes_received);
        }
        break;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> bytes_taken_by_peer(int fd) {
    if (auto read = read_by_local_peer(fd)) return read;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    if (!holds(size, info.tcpi_bytes_acked, info)) return std::nullopt;
    return info.tcpi_bytes_acked;
}

}  // namespace vorn::server::detail
