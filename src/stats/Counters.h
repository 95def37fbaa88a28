// File: stats/Counters.h
// Running totals an operator can ask for (SIGUSR1) without a stats port. Counting is cheap
// enough for the hot path: each thread adds to its own shard, and only a report sums them.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace hubrik::counters {

enum class Counter : unsigned {
    kAccepted,             ///< connections accepted
    kRefused,              ///< connections turned away, for any of the reasons below
    kLinesIn,              ///< lines received from clients
    kLinesOut,             ///< lines written whole to clients
    kBytesIn,              ///< bytes of received lines, terminators excluded
    kBytesOut,             ///< bytes of lines written to clients
    kSendFailures,         ///< writes that failed or timed out, for any reason below
    // Send failures by reason; each also counts in kSendFailures (use sendFailed()).
    kSendFailedPeerGone,   ///< the peer had already gone (reset, closed, unreachable)
    kSendFailedTimeout,    ///< the client did not take its lines within the send timeout
    kSendFailedOther,      ///< any other failure: a fault of ours or of the system
    kLongLines,            ///< clients ended for an over-long line
    kUnknownDestinations,  ///< lines dropped for a destination nobody holds
    kThrottled,            ///< times a client's input was held back by the line rate
    // Refusals by reason; each also counts in kRefused (use refused()).
    kRefusedNoFreeId,      ///< every id was held
    kRefusedClientLimit,   ///< --max-clients reached, on arrival or at the handshake
    kRefusedPerAddress,    ///< --max-per-address reached for the connection's address
    kRefusedVersion,       ///< the client's version is too old (or unreadable)
    kRefusedHandshake,     ///< the first line was no handshake, or did not come in time
    kRefusedWaiting,       ///< --max-waiting or --max-waiting-per-address reached
    kRefusedProxyHeader,   ///< a trusted balancer's connection without a well-formed header
    kRefusedBanned,        ///< the connection's address is banned
    kRefusedDraining,      ///< the server is draining
    // Operators' actions on the admin socket.
    kKicks,                ///< clients disconnected by kick or by a ban
    kBansSet,              ///< bans set (a replaced one counts again)
    kCount
};

/// Counts a refused connection under its reason and in the total. Any thread, lock-free.
void refused(Counter reason) noexcept;

/// The reason a failed write to a client is counted under: std::errc::timed_out is the
/// writer's own send timeout; the errors of a connection its peer has ended (EPIPE,
/// ECONNRESET and the like) are an ordinary departure; anything else is kSendFailedOther.
[[nodiscard]] Counter sendFailureReason(std::error_code why) noexcept;

/// Counts a failed write to a client under its reason and in the total. Any thread,
/// lock-free.
void sendFailed(std::error_code why) noexcept;

/// Any thread, lock-free.
void add(Counter counter, std::uint64_t amount = 1) noexcept;

[[nodiscard]] std::uint64_t total(Counter counter) noexcept;

/// Connected clients now and at their peak; kept by the registry. Any thread.
void clientsChanged(std::size_t clientsNow) noexcept;
[[nodiscard]] std::uint64_t clientsNow() noexcept;
[[nodiscard]] std::uint64_t peakClients() noexcept;

/// One console line with every count, for instance
/// "Stats: clients=3 peak=5 accepted=9 refused=1 lines_in=... throttled=0"; the refusals
/// by reason are left to the monitoring endpoint.
[[nodiscard]] std::string summaryLine();

}  // namespace hubrik::counters
