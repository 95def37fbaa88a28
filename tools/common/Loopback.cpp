/*
 * Turns a numeric host text and a port into a socket address, trying IPv4 first and then IPv6.
 * Names are not resolved, so "localhost" gives none.
 */
#include "common/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace hubrik::tools {

std::optional<SocketAddress> loopbackAddress(std::string_view host, std::uint16_t port) noexcept {
    // inet_pton wants a terminated string; anything longer than an address is refused anyway.
    if (host.size() >= INET6_ADDRSTRLEN) {
        return std::nullopt;
    }
    // copy() adds no terminator; the zeroed array supplies it, as the check above leaves at least
    // one byte free.
    char text[INET6_ADDRSTRLEN] = {};
    host.copy(text, host.size());

    SocketAddress address;
    in_addr v4{};
    if (::inet_pton(AF_INET, text, &v4) == 1) {
        if (v4.s_addr != htonl(INADDR_LOOPBACK)) {
            return std::nullopt;
        }
        auto* const in = reinterpret_cast<sockaddr_in*>(&address.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr = v4;
        address.length = sizeof(sockaddr_in);
        return address;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text, &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
            return std::nullopt;
        }
        auto* const in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = v6;
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

}  // namespace hubrik::tools
