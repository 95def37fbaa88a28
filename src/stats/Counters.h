// File: stats/Counters.h
// Running totals an operator can ask for (SIGUSR1) without a stats port. Counting is cheap
// enough for the hot path: each thread adds to its own shard, and only a report sums them.
#pragma once

#include <cstdint>
#include <string>

namespace hubrik::counters {

enum class Counter : unsigned {
    kAccepted,             ///< connections accepted
    kRefused,              ///< connections turned away: no free id, bad handshake, old version
    kLinesIn,              ///< lines received from clients
    kLinesOut,             ///< lines written whole to clients
    kBytesIn,              ///< bytes of received lines, terminators excluded
    kBytesOut,             ///< bytes of lines written to clients
    kSendFailures,         ///< writes that failed or timed out
    kLongLines,            ///< clients ended for an over-long line
    kUnknownDestinations,  ///< lines dropped for a destination nobody holds
    kCount
};

/// Any thread, lock-free.
void add(Counter counter, std::uint64_t amount = 1) noexcept;

[[nodiscard]] std::uint64_t total(Counter counter) noexcept;

/// Connected clients now and at their peak; kept by the registry. Any thread.
void clientsChanged(std::size_t clientsNow) noexcept;
[[nodiscard]] std::uint64_t clientsNow() noexcept;
[[nodiscard]] std::uint64_t peakClients() noexcept;

/// One console line with every count, for instance
/// "Stats: clients=3 peak=5 accepted=9 refused=1 lines_in=...".
[[nodiscard]] std::string summaryLine();

}  // namespace hubrik::counters
