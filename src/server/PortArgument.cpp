/*
 * Converts the port text through parseDecimal, whose upper bound of 65535 makes the result fit 16
 * bits.
 */
#include "server/PortArgument.h"

#include "protocol/Decimal.h"

namespace hubrik {

std::optional<std::uint16_t> parsePortArgument(std::string_view text) noexcept {
    const auto port = protocol::parseDecimal(text, 0, 65535);
    if (!port) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

}  // namespace hubrik
