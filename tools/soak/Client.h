// File: tools/soak/Client.h
// One soak client: one connection, from connect to its end, and what the driver remembers
// about it. A slot reconnects as a new client (with a new serial) after the old one ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "soak/Connection.h"
#include "soak/Ledger.h"
#include "soak/Mischief.h"

namespace hubrik::soak {

/// What the client was connected to do.
enum class Plan {
    kJoin,           ///< handshake, talk, misbehave, leave
    kRefused,        ///< a handshake the server must refuse
    kLeaveUnjoined,  ///< go again before any handshake
    kObserver,       ///< the witness: joins first, sees every arrival and departure, never
                     ///< misbehaves
    kProbe,          ///< the end check of an empty registry
};

enum class Stage {
    kConnecting,
    kConnected,  ///< connected, first line not sent yet
    kJoining,    ///< handshake sent; waiting for its arrival to be seen and for its list
    kLive,
    kLeaving,    ///< began to leave, or was dropped; waiting for its farewell and its end
    kRefusing,   ///< refused handshake sent; waiting for the server to end it
    kDone,
};

/// How a client leaves.
enum class Exit {
    kNone,
    kClean,      ///< "CD"
    kHalfClose,
    kReset,
    kOverLong,
    kGarbage,
    kStuck,
    kDropped,    ///< the server dropped it without cause
};

struct Client {
    Serial serial = 0;
    std::size_t slot = 0;
    Plan plan = Plan::kJoin;
    Stage stage = Stage::kConnecting;
    Connection connection;
    std::uint32_t watching = 0;  ///< the epoll events registered
    bool fragile = false;        ///< small receive buffer: fills fast when it stops reading
    std::string id;              ///< once some client has seen it arrive, or listed
    std::string handshakeBody;   ///< of its "CC2" line
    const Refusal* refusal = nullptr;
    Clock::time_point since;       ///< when the current stage began
    Clock::time_point connectedAt;  ///< when it started connecting
    Clock::time_point doneAt;       ///< when it was done with
    Clock::time_point nextAction;  ///< when it next does something

    // Joining: who must be in its list, and who must not.
    bool listSeen = false;
    std::string list;
    std::vector<std::string> owedInList;   ///< ids of members when the handshake went out
    std::vector<std::string> barredFromList;  ///< ids whose holders were gone for certain

    bool noticeSeen = false;

    // Sending. The server keeps the type and destination of the client's last line for a
    // line without them, so the soak keeps them too.
    std::uint64_t seq = 0;
    std::string lastType;
    std::string lastDest;

    // Reading.
    Clock::time_point pausedUntil{};
    bool stuck = false;

    // Leaving.
    Exit exit = Exit::kNone;
    bool lossy = false;      ///< lines it sent last may have been thrown away unread
    bool chaotic = false;    ///< sent garbage: lines from it are not checked
    bool farewellSeen = false;
    bool ended = false;      ///< the connection is over, by the server's doing or ours
    bool halfCloseWhenSent = false;
    bool resetWhenSent = false;
    bool certainlyGone = false;  ///< the server closed it after deregistering it

    /// Whether the soak waits for the server to end this client's connection. A stuck client
    /// never reads again, so it cannot see the end; its farewell is the proof it was dropped.
    [[nodiscard]] bool serverEnds() const noexcept {
        return exit == Exit::kClean || exit == Exit::kHalfClose || exit == Exit::kOverLong ||
               exit == Exit::kDropped;
    }
    [[nodiscard]] bool reading(Clock::time_point now) const noexcept {
        return !stuck && now >= pausedUntil;
    }
};

}  // namespace hubrik::soak
