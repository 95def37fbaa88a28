// File: cli/Roster.h
// The clients we have reason to believe are connected, and what we know of each, learnt from
// the traffic: the client list the server sends a newcomer, then arrivals, departures and the
// info and status updates that reach us.
// The server tells a sender nothing when a message is addressed to nobody (and drops the
// sender for it), so the interactive client checks "/to" against this first. It can lag
// behind the server (a client that connects after us is unknown until it introduces itself,
// and our own id is never announced to us), so "/raw" still goes anywhere.
// Bound: at most one entry per id (ids stop at 32766), each holding texts that arrived in
// lines the connection already bounds.
// Not thread-safe: one owner.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::cli {

class Roster {
public:
    struct Member {
        std::string info;    ///< "major~minor~name" after a handshake; empty when unknown
        std::string status;  ///< as the server keeps it: "~~~" when none is set
        bool operator==(const Member&) const = default;
    };
    using Members = std::map<std::string, Member, std::less<>>;

    /// Learns from one received line: the server's client list replaces what we knew, an
    /// arrival or any other message adds its sender, a departure removes it, and PC, QC and
    /// QD change the sender's info or status.
    void observe(std::string_view line);

    [[nodiscard]] bool contains(std::string_view id) const;

    /// The client's name from its info, if we know one.
    [[nodiscard]] std::optional<std::string> nameOf(std::string_view id) const;

    /// Everyone we know of, keyed by id text.
    [[nodiscard]] const Members& members() const noexcept { return members_; }

    /// Our own id as far as it can be told: the server lists everyone but the newcomer and
    /// hands out ids in increasing order as clients connect, so it is most likely the one
    /// after the highest id in the first client list. None before any list has arrived.
    [[nodiscard]] const std::optional<std::string>& likelyOwnId() const noexcept {
        return likelyOwnId_;
    }

    /// The lobby as a table (ID, NAME, VERSION, STATUS), ordered by id.
    [[nodiscard]] std::string table() const;

private:
    Members members_;
    std::optional<std::string> likelyOwnId_;
};

}  // namespace hubrik::cli
