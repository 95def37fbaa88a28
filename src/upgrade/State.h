// File: upgrade/State.h
// What a running server hands to the binary that replaces it (admin `upgrade`): the sockets
// it listens on, every client with what the server knows of it and what is still on its way
// to it, and the process-wide state (ids, counters, bans, the limits in force).
//
// The encoding is private to the server and its next version: a magic, a format version,
// then fields in a fixed order, numbers as 8-byte little-endian, texts as a length and the
// bytes. A server refuses a state whose magic or version it does not know, and any state
// that ends early, has bytes left over or says a text is longer than what follows: decode
// throws StateError and nothing of the state is used. Descriptor numbers are those the
// state's receiver inherited; they are not checked here.
//
// Plain values and pure functions: any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hubrik::upgrade {

/// The state cannot be used; what() says why, fit for the console.
class StateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kStateMagic = "HUBRIKST";
inline constexpr std::uint64_t kStateFormat = 1;

/// One connected client.
struct ClientState {
    std::int64_t fd = -1;
    std::string cid;
    std::string info;
    std::string status;
    std::int64_t versionMajor = 0;
    std::int64_t versionMinor = 0;
    bool handshaken = false;  ///< past its handshake (else its deadline still runs)
    bool admitted = false;    ///< in the audience (quiet newcomers)
    /// Input read from the client and not yet routed: whole lines not yet handled, then the
    /// unfinished bytes of its current line.
    std::string input;
    bool swallowLf = false;   ///< the last terminator read was a CR
    std::string msgType;      ///< carried over to lines that do not state theirs
    std::string toCID;
    /// Steady-clock times (the clock is the machine's, shared by both processes), ns.
    std::int64_t acceptedAtNs = 0;
    std::int64_t handshakeTimeoutSeconds = 0;
    std::int64_t lineRate = 0;         ///< the connection's terms; 0: none
    std::int64_t lineRateFullAtNs = 0; ///< with a line rate: when its bucket is full again
    std::int64_t connectedSinceNs = 0; ///< system clock, ns since the epoch
    std::uint64_t linesIn = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t linesOut = 0;
    std::uint64_t bytesOut = 0;
    /// Bytes queued for the client and not yet written (a partly written line's remainder
    /// first), and how many lines end in them.
    std::string output;
    std::uint64_t outputLines = 0;
    std::int64_t outputQueuedAtNs = 0;  ///< steady clock: when the oldest of them was queued
    /// Stream offsets (from the connection's first byte out) and the steady-clock times the
    /// bytes up to them were queued, for the bytes written but not yet acknowledged: the
    /// send timeout goes on counting from there.
    std::vector<std::pair<std::uint64_t, std::int64_t>> unacknowledged;
    friend bool operator==(const ClientState&, const ClientState&) = default;
};

/// A ban set on the admin socket, as bans::list() gives it (times in ns since the epoch).
struct BanState {
    std::string network;
    std::optional<std::int64_t> expiresNs;
    std::uint64_t setBy = 0;
    std::int64_t setAtNs = 0;
    std::string reason;
    friend bool operator==(const BanState&, const BanState&) = default;
};

struct ServerState {
    std::string fromVersion;  ///< the handing server's version
    std::int64_t listenerFd = -1;
    std::uint64_t listenerPort = 0;
    bool dualStack = false;
    std::int64_t monitorFd = -1;  ///< -1: no monitor
    std::int64_t adminFd = -1;    ///< -1: no admin socket
    std::uint64_t nextId = 1;
    std::vector<std::uint64_t> counters;  ///< counters::Counter order
    std::uint64_t peakClients = 0;
    /// The live limits, LiveLimits' names to values as `set` takes them.
    std::vector<std::pair<std::string, std::string>> limits;
    bool draining = false;          ///< admin `drain` under way
    std::int64_t drainUntilNs = 0;  ///< its deadline, steady clock; 0: when the last has left
    bool bansFromAdmin = false;  ///< no ban file: the bans below are all there are
    std::vector<BanState> bans;
    std::vector<ClientState> clients;
    friend bool operator==(const ServerState&, const ServerState&) = default;
};

[[nodiscard]] std::string encode(const ServerState& state);
/// Throws StateError.
[[nodiscard]] ServerState decode(std::string_view bytes);

}  // namespace hubrik::upgrade
