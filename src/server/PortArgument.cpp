#include "server/PortArgument.h"

#include <charconv>

namespace hubrik {

std::optional<std::uint16_t> parsePortArgument(std::string_view text) noexcept {
    // from_chars alone would take a leading "-"; a port has no sign.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint16_t port = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, port);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return port;
}

}  // namespace hubrik
