// File: protocol/Decimal.h
// Numbers as operators and scripts type them: decimal digits only. "010" is ten, never eight;
// "0x10", "+5", " 5" and "5s" are refused rather than guessed at.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hubrik::protocol {

/// A whole number from `min` to `max` written in decimal digits only: no sign, space, prefix
/// or anything after. Anything else is none.
[[nodiscard]] inline std::optional<std::uint64_t> parseDecimal(std::string_view text,
                                                               std::uint64_t min,
                                                               std::uint64_t max) noexcept {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace hubrik::protocol
