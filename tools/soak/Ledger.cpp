/*
 * Keeps, for each pair of recipient and sender, what the recipient is still owed (lines, an
 * arrival, a farewell) and checks what really comes against it. Calls about what was sent or
 * announced open debts for the current members; calls about what was received settle them and
 * record a violation for anything lost, repeated or out of order. Debts older than the patience
 * are reported and written off. The running totals of open debts must change with the tracks, so
 * that they are zero exactly when nothing is owed.
 */
#include "soak/Ledger.h"

#include <algorithm>
#include <string>

namespace hubrik::soak {

std::string Ledger::pair(Serial recipient, Serial sender) const {
    const auto name = [this](Serial client) {
        return namer_ ? namer_(client) : "client #" + std::to_string(client);
    };
    return name(recipient) + " from " + name(sender);
}

// A second admission is ignored, since a duplicate in members_ would be owed every broadcast
// twice.
void Ledger::admit(Serial client) {
    if (memberSet_.insert(client).second) {
        members_.push_back(client);
    }
}

// Forgives what the client was owed but keeps its tracks, so the seen flags and last sequence
// numbers still serve to judge what it reads later. What others are owed from it stays open.
void Ledger::release(Serial client) {
    if (memberSet_.erase(client) > 0) {
        // The find cannot miss, because members_ and memberSet_ always hold the same clients.
        members_.erase(std::find(members_.begin(), members_.end(), client));
    }
    const auto found = tracks_.find(client);
    if (found == tracks_.end()) {
        return;
    }
    for (auto& [sender, track] : found->second) {
        clearOwed(track);
    }
}

// Releasing first lowers the totals; erasing the tracks alone would leave them counting debts
// nobody can settle.
void Ledger::forget(Serial client) {
    release(client);
    tracks_.erase(client);
}

void Ledger::forgetSender(Serial sender) {
    for (auto& [recipient, senders] : tracks_) {
        const auto found = senders.find(sender);
        if (found != senders.end()) {
            clearOwed(found->second);
            senders.erase(found);
        }
    }
}

// Appends at the back, so sequence numbers and times must not fall within a pair: gotLine and
// reportOverdue both stop at the first entry that doesn't match.
void Ledger::owe(Serial recipient, Serial sender, std::uint64_t seq, Clock::time_point now) {
    tracks_[recipient][sender].lines.push_back(Owed{seq, now});
    ++owedLines_;
}

// Takes count lines off the front by moving head; count must not exceed track.owed().
void Ledger::drop(Track& track, std::size_t count) {
    track.head += count;
    owedLines_ -= count;
    if (track.head == track.lines.size()) {
        track.lines.clear();
        // Settled entries are erased only once they make up at least half of the vector, which
        // keeps the copying cheap: with 200 lines that happens at head 100, not at 64.
        track.head = 0;
    } else if (track.head >= 64 && track.head * 2 >= track.lines.size()) {
        track.lines.erase(track.lines.begin(),
                          track.lines.begin() + static_cast<std::ptrdiff_t>(track.head));
        track.head = 0;
    }
}

void Ledger::clearOwed(Track& track) {
    drop(track, track.owed());
    if (track.arrivalOwed) {
        track.arrivalOwed = false;
        --owedArrivals_;
    }
    if (track.farewellOwed) {
        track.farewellOwed = false;
        --owedFarewells_;
    }
}

void Ledger::sent(Serial sender, std::uint64_t seq, Aim aim, Serial target,
                  Clock::time_point now) {
    switch (aim) {
    case Aim::kBroadcast:
        for (const Serial member : members_) {
            if (member != sender) {
                owe(member, sender, seq, now);
            }
        }
        break;
    case Aim::kDirect:
    case Aim::kFlood:
        // A target that is no longer a member is owed nothing, so a line to it can't be reported
        // lost.
        if (isMember(target)) {
            owe(target, sender, seq, now);
        }
        break;
    case Aim::kSelf:
        if (isMember(sender)) {
            owe(sender, sender, seq, now);
        }
        break;
    case Aim::kDeparted:
    case Aim::kNonsense:
        break;
    }
}

void Ledger::expectArrival(Serial newcomer, Clock::time_point now) {
    for (const Serial member : members_) {
        if (member == newcomer) {
            continue;
        }
        Track& track = tracks_[member][newcomer];
        // The arrival may have been read before this call; arrivalSeen then keeps a debt from
        // opening that nothing would settle.
        if (!track.arrivalOwed && !track.arrivalSeen) {
            track.arrivalOwed = true;
            track.arrivalSince = now;
            ++owedArrivals_;
        }
    }
}

void Ledger::expectFarewell(Serial leaver, Clock::time_point now) {
    for (const Serial member : members_) {
        if (member == leaver) {
            continue;
        }
        Track& track = tracks_[member][leaver];
        if (!track.farewellOwed && !track.farewellSeen) {
            track.farewellOwed = true;
            track.farewellSince = now;
            ++owedFarewells_;
        }
    }
}

void Ledger::gotLine(Serial recipient, Serial sender, std::uint64_t seq) {
    ++checked_;
    Track& track = tracks_[recipient][sender];
    if (track.farewellSeen) {
        violations_.add(Violation::kLineAfterFarewell, pair(recipient, sender) + ", line " +
                                                           std::to_string(seq));
        return;
    }
    // Recorded without returning, so the line still settles its own debt below.
    if (track.arrivalOwed) {
        violations_.add(Violation::kRepeatedOrReordered,
                        pair(recipient, sender) + ": line " + std::to_string(seq) +
                            " before the sender's arrival");
    }
    if (seq <= track.lastSeq) {
        violations_.add(Violation::kRepeatedOrReordered,
                        pair(recipient, sender) + ": line " + std::to_string(seq) +
                            " after line " + std::to_string(track.lastSeq));
        return;
    }
    track.lastSeq = seq;
    std::size_t skipped = 0;
    // Lines come in order within a pair, so older ones still owed are lost. With 5, 6 and 8 owed,
    // the arrival of 8 skips two, names 5 in the report and leaves 8 to be settled below.
    while (skipped < track.owed() && track.lines[track.head + skipped].seq < seq) {
        ++skipped;
    }
    if (skipped > 0) {
        violations_.add(Violation::kLostLine,
                        pair(recipient, sender) + ": line " + std::to_string(seq) +
                            " came, but not line " +
                            std::to_string(track.lines[track.head].seq) + " before it",
                        skipped);
        drop(track, skipped);
    }
    // The line may have no debt, for instance when reportOverdue has already written it off; it
    // then passes without a second violation.
    if (track.owed() > 0 && track.lines[track.head].seq == seq) {
        drop(track, 1);
    }
}

void Ledger::gotArrival(Serial recipient, Serial newcomer) {
    Track& track = tracks_[recipient][newcomer];
    if (track.arrivalSeen) {
        violations_.add(Violation::kArrivalTwice, pair(recipient, newcomer));
        return;
    }
    track.arrivalSeen = true;
    if (track.arrivalOwed) {
        track.arrivalOwed = false;
        --owedArrivals_;
    }
}

// A farewell must be the last thing from its sender, so lines still owed are lost. With lossy set
// they are written off without a violation.
void Ledger::gotFarewell(Serial recipient, Serial leaver, bool lossy) {
    Track& track = tracks_[recipient][leaver];
    if (track.farewellSeen) {
        violations_.add(Violation::kFarewellTwice, pair(recipient, leaver));
        return;
    }
    track.farewellSeen = true;
    if (track.farewellOwed) {
        track.farewellOwed = false;
        --owedFarewells_;
    }
    if (track.owed() > 0 && !lossy) {
        violations_.add(Violation::kLostLine,
                        pair(recipient, leaver) + ": the farewell came before line " +
                            std::to_string(track.lines[track.head].seq),
                        track.owed());
    }
    drop(track, track.owed());
}

// Looks up with find, as operator[] would create empty tracks and can't be used in a const method.
bool Ledger::hasFarewell(Serial recipient, Serial leaver) const {
    const auto senders = tracks_.find(recipient);
    if (senders == tracks_.end()) {
        return false;
    }
    const auto track = senders->second.find(leaver);
    return track != senders->second.end() && track->second.farewellSeen;
}

// Writes off each debt it reports, so the next call doesn't report it again. The seen flags stay
// unset, so an arrival or farewell that comes later is still accepted once.
void Ledger::reportOverdue(Clock::time_point now, Clock::duration patience) {
    const auto limit = now - patience;
    for (auto& [recipient, senders] : tracks_) {
        for (auto& [sender, track] : senders) {
            std::size_t late = 0;
            // The oldest line is at the front, so the count can stop at the first one young
            // enough. One exactly as old as the patience is not yet late.
            while (late < track.owed() && track.lines[track.head + late].since < limit) {
                ++late;
            }
            if (late > 0) {
                violations_.add(Violation::kLostLine,
                                pair(recipient, sender) + ": line " +
                                    std::to_string(track.lines[track.head].seq) +
                                    " not delivered within the patience",
                                late);
                drop(track, late);
            }
            if (track.arrivalOwed && track.arrivalSince < limit) {
                violations_.add(Violation::kArrivalMissing, pair(recipient, sender));
                track.arrivalOwed = false;
                --owedArrivals_;
            }
            if (track.farewellOwed && track.farewellSince < limit) {
                violations_.add(Violation::kFarewellMissing, pair(recipient, sender));
                track.farewellOwed = false;
                --owedFarewells_;
            }
        }
    }
}

}  // namespace hubrik::soak
