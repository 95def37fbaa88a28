/*
 * Asks the kernel for the remote end of a connected descriptor and turns the binary address into
 * text and a host-order port. A failed lookup, another address family and a failed allocation all
 * end in the same empty address with port 0.
 */
#include "net/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace hubrik::net {

PeerAddress peerAddressOf(int fd) noexcept {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        return {};
    }
    std::array<char, INET6_ADDRSTRLEN> text{};
    try {
        if (storage.ss_family == AF_INET) {
            const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
            (void)::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
            return {text.data(), ntohs(v4.sin_port)};
        }
        if (storage.ss_family == AF_INET6) {
            const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
            if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
                in_addr v4{};
                // A mapped address is ten zero bytes, two 0xFF bytes, then the IPv4 address in
                // bytes 12 to 15, already in the network order inet_ntop expects.
                std::memcpy(&v4, &v6.sin6_addr.s6_addr[12], sizeof v4);
                (void)::inet_ntop(AF_INET, &v4, text.data(), text.size());
            } else {
                (void)::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
            }
            return {text.data(), ntohs(v6.sin6_port)};
        }
    } catch (...) {
        // Out of memory for a short string: the address stays unknown.
    }
    return {};
}

}  // namespace hubrik::net
