// File: tools/soak/Ledger.h
// What every client is owed by the server, and what it got. Pure bookkeeping: the driver tells
// it who is a member, what each client sent and what each received; it finds the losses.
//
// What can be asserted, and why. The server delivers on the sender's thread, so no client can
// observe the moment another client enters or leaves the registry; the soak only knows what
// causality gives it. Its driver is one thread, so anything it has seen happened before
// anything it does next.
//
// - A member is a client whose arrival some client has seen (so the server had registered it
//   before routing that arrival) and which has not begun to leave. A line any client sends from
//   then on is routed after the member was registered, so the member is owed it: every
//   broadcast, and every line addressed to it. It must get each whole, once, and in the order
//   its sender sent them.
// - A client that is not yet a member (it is joining) may or may not get the lines others send
//   meanwhile; whatever it gets must still come whole, once and in order.
// - A client that has begun to leave (by its own doing, or dropped by the server) may miss any
//   line from then on: the server may have removed it, or broken its connection, before the
//   line was routed. Nothing is owed to it any more.
// - A sender's farewell ("CD") is the last line from it that anybody gets, because its own
//   thread routes it after all its other lines. A sender that left cleanly (its "CD", a closed
//   sending side, a line over the limit) had every line it sent read by the server first, so a
//   member must get all of them before the farewell. A sender that vanished (reset, stuck,
//   garbage) may have had its last lines thrown away unread: lines still owed from it when its
//   farewell comes are forgiven.
// - Each member that was a member when a client began to leave is owed that client's farewell;
//   each member that was a member when a newcomer sent its handshake is owed the newcomer's
//   arrival, before any other line from it.
// - A line a member was owed is lost when a later line of the same sender arrives first, when
//   the sender's farewell arrives first (clean senders), or when it is still missing after the
//   patience.
//
// Owner thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "soak/Stamp.h"
#include "soak/Violations.h"

namespace hubrik::soak {

using Serial = std::uint64_t;
using Clock = std::chrono::steady_clock;

class Ledger {
public:
    explicit Ledger(Violations& violations) : violations_(violations) {}

    /// How violations name a client; by default "client #serial".
    void nameClientsWith(std::function<std::string(Serial)> namer) { namer_ = std::move(namer); }

    /// `client` is registered for certain and not leaving: owed every line sent from now on.
    void admit(Serial client);
    /// `client` has begun to leave or was dropped: nothing is owed to it any more.
    void release(Serial client);
    /// `client` is gone for good: its records as a recipient go too.
    void forget(Serial client);
    /// Drops what anybody got from `sender`, long gone: nothing more can come from it.
    void forgetSender(Serial sender);
    [[nodiscard]] bool isMember(Serial client) const { return memberSet_.contains(client); }
    [[nodiscard]] const std::vector<Serial>& members() const noexcept { return members_; }

    /// `sender` sent its line `seq`, aimed as `aim` (at `target` for direct lines).
    void sent(Serial sender, std::uint64_t seq, Aim aim, Serial target, Clock::time_point now);
    /// `newcomer` sent its handshake: every member is owed its arrival.
    void expectArrival(Serial newcomer, Clock::time_point now);
    /// `leaver` began to leave (and was released): every member is owed its farewell.
    void expectFarewell(Serial leaver, Clock::time_point now);

    void gotLine(Serial recipient, Serial sender, std::uint64_t seq);
    void gotArrival(Serial recipient, Serial newcomer);
    /// `lossy`: the leaver vanished, so lines still owed from it are forgiven.
    void gotFarewell(Serial recipient, Serial leaver, bool lossy);

    /// Whether `recipient` has had `leaver`'s farewell.
    [[nodiscard]] bool hasFarewell(Serial recipient, Serial leaver) const;

    /// Reports whatever has been owed for longer than `patience` and stops waiting for it.
    void reportOverdue(Clock::time_point now, Clock::duration patience);

    /// Lines owed right now over all members: the server's backlog as far as the soak knows.
    [[nodiscard]] std::size_t owedLines() const noexcept { return owedLines_; }
    /// Nothing owed at all: no line, arrival or farewell.
    [[nodiscard]] bool settled() const noexcept {
        return owedLines_ == 0 && owedArrivals_ == 0 && owedFarewells_ == 0;
    }
    /// Stamped lines received by anyone and checked.
    [[nodiscard]] std::uint64_t linesChecked() const noexcept { return checked_; }

private:
    struct Owed {
        std::uint64_t seq;
        Clock::time_point since;
    };
    /// What one recipient is owed by, and got from, one sender.
    struct Track {
        std::vector<Owed> lines;  ///< owed lines from `head` on, oldest first
        std::size_t head = 0;
        std::uint64_t lastSeq = 0;
        Clock::time_point arrivalSince;
        Clock::time_point farewellSince;
        bool arrivalOwed = false;
        bool arrivalSeen = false;
        bool farewellOwed = false;
        bool farewellSeen = false;

        [[nodiscard]] std::size_t owed() const noexcept { return lines.size() - head; }
    };

    void owe(Serial recipient, Serial sender, std::uint64_t seq, Clock::time_point now);
    /// Drops the first `count` owed lines of `track`.
    void drop(Track& track, std::size_t count);
    void clearOwed(Track& track);

    [[nodiscard]] std::string pair(Serial recipient, Serial sender) const;

    Violations& violations_;
    std::function<std::string(Serial)> namer_;
    std::vector<Serial> members_;
    std::unordered_set<Serial> memberSet_;
    /// recipient -> sender -> track
    std::unordered_map<Serial, std::unordered_map<Serial, Track>> tracks_;
    std::size_t owedLines_ = 0;
    std::size_t owedArrivals_ = 0;
    std::size_t owedFarewells_ = 0;
    std::uint64_t checked_ = 0;
};

}  // namespace hubrik::soak
