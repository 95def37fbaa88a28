// File: server/PortArgument.h
// The command line's one positional argument: the TCP port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hubrik {

inline constexpr std::uint16_t kDefaultPort = 5500;

/// A decimal integer from 0 to 65535 (0: any free port). Anything else is none.
[[nodiscard]] std::optional<std::uint16_t> parsePortArgument(std::string_view text) noexcept;

}  // namespace hubrik
