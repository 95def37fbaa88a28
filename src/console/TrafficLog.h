// File: console/TrafficLog.h
// How much of the relayed traffic the console shows. At full volume every line read is logged
// once ("(INCOMING)") and once more for every client it is sent to ("(REFLECT)"): a broadcast
// to a lobby of hundreds costs hundreds of console lines, and the console, not the network,
// is then what bounds the relay. The code that builds a traffic line asks trafficLog() first,
// so a lighter mode skips the building, not only the writing.
//
// Threads: the mode is one relaxed atomic. The entry point sets it before client threads
// start; it may be changed at any time later, and a line built meanwhile follows whichever
// mode its builder read (each line is whole either way).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::console {

enum class TrafficLog : std::uint8_t {
    kAll,      ///< every line read, and every line sent once per recipient
    kSummary,  ///< every line read; every line sent once, with its number of recipients
    kNone,     ///< no traffic lines at all
};

/// "all", "summary" or "none"; nothing for any other text.
[[nodiscard]] std::optional<TrafficLog> parseTrafficLog(std::string_view text) noexcept;

/// Any thread.
void setTrafficLog(TrafficLog mode) noexcept;
[[nodiscard]] TrafficLog trafficLog() noexcept;

/// Appends " (to 1 client)" or " (to N clients)": the end of a summary's "(REFLECT)" line.
void appendRecipientCount(std::string& line, std::size_t recipients);

/// Prints the "(REFLECT)" line `line` of a line sent to `recipients` clients as the mode
/// says: once per recipient, or once with their count; nothing for none recipients, and
/// nothing under kNone (where callers should not have built it at all).
void printReflected(std::string_view line, std::size_t recipients);

}  // namespace hubrik::console
