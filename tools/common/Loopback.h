// File: common/Loopback.h
// The only addresses hubrik-bench and hubrik-soak will talk to. A load generator aimed at
// someone else's machine is a denial-of-service tool, so anything but this host's loopback is
// refused.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace hubrik::tools {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

/// 127.0.0.1 or ::1 (in any spelling inet_pton accepts) with this port; anything else is none.
[[nodiscard]] std::optional<SocketAddress> loopbackAddress(std::string_view host,
                                                           std::uint16_t port) noexcept;

}  // namespace hubrik::tools
