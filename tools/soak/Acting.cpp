// What live clients do: talk in every form the protocol allows, misbehave, and leave.
#include <algorithm>
#include <array>
#include <utility>

#include "soak/Driver.h"

namespace hubrik::soak {

namespace {

using std::chrono::milliseconds;

/// The protocol's limit on one incoming line, terminator excluded.
constexpr std::size_t kLineLimit = 65536;

/// Types the server routes without acting on them, lower case and its own types included.
constexpr std::array<std::string_view, 9> kOrdinaryTypes{"M",  "GAME", "chat", "x", "SM",
                                                         "CL", "NO",   "cc2",  "Cd"};

/// What a live client does next.
enum class Action {
    kBroadcast,
    kDirect,
    kSelf,
    kBinary,
    kCarried,
    kStatus,
    kToDeparted,
    kToNonsense,
    kExactLimit,
    kPause,
    kLeave,
};

/// How often a live client does what, relative to each other.
constexpr std::array<std::pair<Action, double>, 11> kActionWeights{{
    {Action::kBroadcast, 30},
    {Action::kDirect, 15},
    {Action::kSelf, 8},
    {Action::kBinary, 4},
    {Action::kCarried, 5},
    {Action::kStatus, 5},
    {Action::kToDeparted, 2},
    {Action::kToNonsense, 2},
    {Action::kExactLimit, 0.2},
    {Action::kPause, 3},
    {Action::kLeave, 3.3},
}};

/// How a leaving client goes, relative to each other. A stuck client may pause instead.
constexpr std::array<std::pair<Exit, double>, 6> kExitWeights{{
    {Exit::kClean, 1.2},
    {Exit::kHalfClose, 0.6},
    {Exit::kReset, 0.6},
    {Exit::kOverLong, 0.3},
    {Exit::kGarbage, 0.3},
    {Exit::kStuck, 0.3},
}};

constexpr std::array<std::pair<std::string_view, double>, 3> kTerminatorWeights{{
    {"\n", 6},
    {"\r\n", 3},
    {"\r", 2},
}};

}  // namespace

std::string Driver::payload(std::size_t length, bool tildes) {
    return random_.printable(length, tildes);
}

void Driver::sendLine(Client& client, std::string line, Clock::time_point now) {
    line += random_.weighted(kTerminatorWeights);
    if (random_.chance(0.06) && line.size() > 1) {
        // In pieces, over several rounds of the loop: the server must put them back together
        // wherever the cuts fall, between a CR and its LF too.
        ++totals_.faults[static_cast<std::size_t>(Fault::kFragmented)];
        std::size_t start = 0;
        const std::size_t cuts = random_.between(1, 3);
        for (std::size_t i = 0; i < cuts && start + 1 < line.size(); ++i) {
            const std::size_t cut = random_.between(start + 1, line.size() - 1);
            client.connection.queue(line.substr(start, cut - start), true);
            start = cut;
        }
        client.connection.queue(line.substr(start), true);
    } else {
        client.connection.queue(std::move(line));
    }
    watch(client, now);
}

void Driver::sendStamped(Client& client, const std::string& type, const std::string& dest,
                         Aim aim, Serial target, std::string_view text, bool carried,
                         Clock::time_point now) {
    const Stamp stamp{aim, client.serial, ++client.seq, target};
    const std::string body = stampBody(type, stamp, text);
    std::string line;
    if (carried && type == client.lastType) {
        line = body;  // type and destination carried over
    } else if (carried) {
        line = type + "~" + body;  // destination carried over
    } else {
        line = type + "~" + dest + "~" + body;
    }
    client.lastType = type;
    client.lastDest = dest;
    ledger_.sent(client.serial, stamp.seq, aim, target, now);
    ++totals_.linesSent;
    totals_.carriedOver += carried ? 1 : 0;
    sendLine(client, std::move(line), now);
}

void Driver::act(Client& client, Clock::time_point now) {
    // The server's backlog, as far as the soak can tell: hold back while it is large, so a
    // slow (sanitized) server is driven hard but not buried.
    if (ledger_.owedLines() > backlogLimit_ || client.connection.outputBytes() > 256 * 1024) {
        client.nextAction = now + milliseconds(20);
        return;
    }
    client.nextAction = now + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(random_.exponential(meanGapSeconds_)));
    const std::vector<Serial>& members = ledger_.members();
    const auto otherMember = [&]() -> Client* {
        if (members.size() < 2) {
            return nullptr;
        }
        for (int attempt = 0; attempt < 4; ++attempt) {
            Client* other = find(members[random_.between(0, members.size() - 1)]);
            if (other != nullptr && other != &client) {
                return other;
            }
        }
        return nullptr;
    };
    const std::string type(random_.pick(kOrdinaryTypes));
    const auto shortText = [this] {
        return payload(random_.chance(0.05) ? random_.between(200, 8000) : random_.between(0, 120),
                       true);
    };

    if (&client == observer_) {
        // The witness only proves the server still answers: a line to itself now and then.
        sendStamped(client, "Y", client.id, Aim::kSelf, client.serial, payload(16, false), false,
                    now);
        ++totals_.selfLines;
        return;
    }

    switch (random_.weighted(kActionWeights)) {
    case Action::kBroadcast:
        sendStamped(client, type, "0", Aim::kBroadcast, 0, shortText(), false, now);
        ++totals_.broadcasts;
        break;
    case Action::kDirect:
        if (Client* other = otherMember()) {
            sendStamped(client, type, other->id, Aim::kDirect, other->serial, shortText(), false,
                        now);
            ++totals_.directLines;
        }
        break;
    case Action::kSelf:
        sendStamped(client, type, client.id, Aim::kSelf, client.serial, shortText(), false, now);
        ++totals_.selfLines;
        break;
    case Action::kBinary:
        // Bodies are bytes: every value but the terminators, "~" and NUL included.
        sendStamped(client, type, "0", Aim::kBroadcast, 0, random_.binary(random_.between(1, 300)),
                    false, now);
        ++totals_.binaryLines;
        break;
    case Action::kCarried: {
        // A line without a destination, or without any field, goes where the last one went.
        if (!isOrdinary(client.lastType)) {
            break;
        }
        Aim aim = Aim::kBroadcast;
        Serial target = 0;
        if (client.lastDest == client.id) {
            aim = Aim::kSelf;
            target = client.serial;
        } else if (client.lastDest != "0") {
            Client* holder = latestHolder(client.lastDest);
            if (holder == nullptr || !ledger_.isMember(holder->serial)) {
                break;
            }
            aim = Aim::kDirect;
            target = holder->serial;
        }
        const std::string carriedType = random_.chance(0.5) ? client.lastType : type;
        sendStamped(client, carriedType, client.lastDest, aim, target,
                    payload(random_.between(0, 100), false), true, now);
        aim == Aim::kBroadcast ? ++totals_.broadcasts
                               : aim == Aim::kSelf ? ++totals_.selfLines : ++totals_.directLines;
        break;
    }
    case Action::kStatus: {
        static constexpr std::array<std::string_view, 3> kTypes{"QC", "QD", "PC"};
        const std::string statusType(random_.pick(kTypes));
        // Status and info show in newcomers' lists, which the soak searches by "|id~": texts
        // without "|" keep that search sure.
        std::string text = payload(random_.between(0, 40), true);
        std::replace(text.begin(), text.end(), '|', '/');
        sendStamped(client, statusType, "0", Aim::kBroadcast, 0, text, false, now);
        ++totals_.statusLines;
        break;
    }
    case Action::kToDeparted:
        if (!departedIds_.empty()) {
            const std::string id = departedIds_[random_.between(0, departedIds_.size() - 1)];
            const Client* former = latestHolder(id);
            sendStamped(client, type, id, Aim::kDeparted, former != nullptr ? former->serial : 0,
                        shortText(), false, now);
            ++totals_.faults[static_cast<std::size_t>(Fault::kToDeparted)];
        }
        break;
    case Action::kToNonsense: {
        const Client* other = otherMember();
        sendStamped(client, type, pickNonsenseId(random_, other != nullptr ? other->id : ""),
                    Aim::kNonsense, 0, shortText(), false, now);
        ++totals_.faults[static_cast<std::size_t>(Fault::kToNonsense)];
        break;
    }
    case Action::kExactLimit: {
        // A line of exactly the limit comes back whole; one byte more would end the sender.
        const std::string head = type + "~" + client.id + "~";
        const Stamp probe{Aim::kSelf, client.serial, client.seq + 1, client.serial};
        std::size_t length = kLineLimit - head.size() - stampOverhead(probe, 60000);
        length = kLineLimit - head.size() - stampOverhead(probe, length);
        sendStamped(client, type, client.id, Aim::kSelf, client.serial, payload(length, true),
                    false, now);
        ++totals_.faults[static_cast<std::size_t>(Fault::kExactLimit)];
        ++totals_.selfLines;
        break;
    }
    case Action::kPause:
        // Shorter than the send timeout, so the server must wait for this client, not drop it.
        client.pausedUntil = now + milliseconds(random_.between(200, 2500));
        ++totals_.faults[static_cast<std::size_t>(Fault::kPause)];
        watch(client, now);
        break;
    case Action::kLeave:
        leaveSomehow(client, now);
        break;
    }
}

void Driver::leaveSomehow(Client& client, Clock::time_point now) {
    switch (random_.weighted(kExitWeights)) {
    case Exit::kClean: {
        const std::string dest = random_.chance(0.8) ? "0" : std::to_string(random_.between(1, 999));
        sendLine(client, "CD~" + dest + "~bye-" + std::to_string(client.serial), now);
        beginLeave(client, Exit::kClean, now);
        break;
    }
    case Exit::kHalfClose:
        // Everything sent before the FIN is read and delivered before the farewell.
        client.halfCloseWhenSent = true;
        beginLeave(client, Exit::kHalfClose, now);
        break;
    case Exit::kReset:
        client.lossy = true;
        client.connection.reset();
        client.ended = true;
        client.watching = 0;
        beginLeave(client, Exit::kReset, now);
        break;
    case Exit::kOverLong: {
        // Over the limit, with or without a terminator after it: the server must end the
        // sender as soon as the byte past the limit is in.
        std::string line = "M~0~";
        line += payload(random_.between(kLineLimit + 1, 3 * kLineLimit), false);
        client.connection.queue(random_.chance(0.5) ? line + "\n" : line);
        beginLeave(client, Exit::kOverLong, now);
        break;
    }
    case Exit::kGarbage:
        client.chaotic = true;
        client.lossy = true;
        client.connection.queue(garbage(random_, random_.between(1, 2048)));
        client.resetWhenSent = true;
        beginLeave(client, Exit::kGarbage, now);
        break;
    case Exit::kNone:
    case Exit::kDropped:
        break;  // not ways to leave: never drawn
    case Exit::kStuck:
        if (!client.fragile || stuckNow_ != nullptr) {
            // Stuck clients are dropped one at a time: several at once hold every sender for
            // one send timeout each, in turn, which would drown what the soak looks for.
            client.pausedUntil = now + milliseconds(random_.between(200, 2500));
            ++totals_.faults[static_cast<std::size_t>(Fault::kPause)];
            break;
        }
        client.stuck = true;
        client.lossy = true;
        stuckNow_ = &client;
        beginLeave(client, Exit::kStuck, now);
        break;
    }
    watch(client, now);
}

void Driver::flood(Clock::time_point now) {
    // A stuck client only fills up when there is traffic for it; loopback buffers take
    // megabytes, so it gets plenty.
    if (stuckNow_ == nullptr || stuckNow_->farewellSeen || stuckNow_->id.empty()) {
        return;
    }
    const std::vector<Serial>& members = ledger_.members();
    if (members.empty()) {
        return;
    }
    Client* sender = find(members[random_.between(0, members.size() - 1)]);
    if (sender == nullptr || sender == observer_ || sender->connection.outputBytes() > 128 * 1024) {
        return;
    }
    sendStamped(*sender, "F", stuckNow_->id, Aim::kFlood, stuckNow_->serial,
                payload(60 * 1024, false), false, now);
}

}  // namespace hubrik::soak
