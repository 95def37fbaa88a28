// File: bench/Payload.h
// The body of every benchmark message: who sent it, its place in that publisher's sequence
// and when it was written, so the receiving side can count losses, spot reordering and
// measure latency without any reply from the server.
//
// Layout, lower-case hex, fixed width: publisher (4) sequence (8) send time in ns (16), then
// '.' up to the payload size. Hex keeps the body free of the protocol's separators.
//
// Example:
//   std::string body(64, '\0');
//   encodePayload(body, Stamp{3, 41, monotonicNs()});
//   decodePayload(body)->sequence == 41
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hubrik::bench {

inline constexpr std::size_t kStampBytes = 28;

struct Stamp {
    std::uint32_t publisher = 0;  ///< below 0x10000
    std::uint32_t sequence = 0;
    std::uint64_t sentNs = 0;     ///< CLOCK_MONOTONIC

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

/// Fills all of `out` (at least kStampBytes): the stamp, then padding.
void encodePayload(std::span<char> out, const Stamp& stamp) noexcept;

/// Rewrites sequence and send time of a payload that encodePayload wrote: the hot path
/// copies one template per publisher and touches only these 24 bytes.
void restamp(char* payload, std::uint32_t sequence, std::uint64_t sentNs) noexcept;

/// The stamp at the front of a payload; none when it is too short or not our hex.
[[nodiscard]] std::optional<Stamp> decodePayload(std::string_view payload) noexcept;

}  // namespace hubrik::bench
