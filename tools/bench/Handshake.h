// File: bench/Handshake.h
// The few protocol lines a benchmark client writes and recognises. Pure functions.
//
// Every bench client introduces itself under a name made of a per-run tag and its index, so
// an observer connection can learn each client's server id from the arrival broadcast
// "CC2~<id>~~~1~20~<name>" without guessing how the server numbers its clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::bench {

/// The type of every benchmark message.
inline constexpr std::string_view kBenchType = "BM";

[[nodiscard]] std::string clientName(std::string_view runTag, std::uint32_t index);
/// The index inside a name that clientName made with this tag; none for any other name.
[[nodiscard]] std::optional<std::uint32_t> clientIndexOf(std::string_view name,
                                                         std::string_view runTag) noexcept;

/// "CC2~0~1~20~<name>\n": a handshake the server accepts.
[[nodiscard]] std::string helloLine(std::string_view name);
/// "CD~0~Bye.\n": leaving on purpose.
[[nodiscard]] std::string goodbyeLine();

struct Arrival {
    std::string_view id;
    std::string_view name;  ///< the last field of the newcomer's info
};
/// The broadcast that tells the others a client has introduced itself; none for other lines.
[[nodiscard]] std::optional<Arrival> parseArrival(std::string_view line) noexcept;

/// The list of present clients that a newcomer receives after its handshake.
[[nodiscard]] bool isClientList(std::string_view line) noexcept;
/// A notice from the server itself ("SM~0~..."): for a bench client it means refusal.
[[nodiscard]] bool isServerNotice(std::string_view line) noexcept;

/// The payload of a benchmark message "BM~<from>~<payload>"; none for any other line.
[[nodiscard]] std::optional<std::string_view> benchPayload(std::string_view line) noexcept;

}  // namespace hubrik::bench
