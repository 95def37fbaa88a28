// What clients receive, and what it must be.
#include <sys/epoll.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "protocol/Line.h"
#include "soak/Driver.h"

namespace hubrik::soak {

namespace {

/// The serial at the end of a handshake body ("...soak-<serial>"), or 0.
Serial serialOfName(std::string_view text) {
    // The last "soak-" is taken, so the same text earlier in a body does no harm.
    const auto at = text.rfind("soak-");
    if (at == std::string_view::npos) {
        return 0;
    }
    const std::string_view digits = text.substr(at + 5);
    Serial serial = 0;
    // The digits must run to the very end of the text: "soak-42" gives 42, while "soak-",
    // "soak-42x" and a number too large for Serial all give 0, the same answer as for no name at
    // all.
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
    if (error != std::errc{} || stop != digits.data() + digits.size()) {
        return 0;
    }
    return serial;
}

// Makes a received line fit for a report: at most its first 100 bytes, with "?" for each byte
// outside printable ASCII, so control characters cannot break the output. A line of 150 bytes
// comes back as 100 characters and "...".
std::string excerpt(std::string_view line) {
    std::string text;
    for (const char c : line.substr(0, 100)) {
        // Bytes from 0x80 up fail one of the two comparisons whether char is signed (they are
        // negative) or unsigned (they exceed 0x7E).
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return line.size() > 100 ? text + "..." : text;
}

}  // namespace

// Reads what has arrived, hands each complete line to takeLine, and only then acts on the
// connection's end, so lines that came in together with the close are still checked and counted.
void Driver::receive(Client& client, Clock::time_point now) {
    const Connection::Input input = client.connection.receive(1024 * 1024);
    try {
        while (const auto line = client.connection.nextLine()) {
            takeLine(client, *line, now);
            // Handling a line can bring the client to its last stage; the lines still buffered and
            // the state of the input then no longer concern it.
            if (client.stage == Stage::kDone) {
                return;
            }
        }
    } catch (const protocol::LineTooLong&) {
        violations_.add(Violation::kDamagedLine,
                        describe(client) + " got a line longer than " +
                            std::to_string(tools::kMaxServerLineBytes >> 20) + " MiB");
        // The over-long line has ended the reading, so the client is wound up here, and the return
        // keeps ended() from being reached a second time below.
        ended(client, now);
        return;
    }
    if (input != Connection::Input::kOpen) {
        ended(client, now);
    }
}

// Winds up a connection that is over: judges what was left unread in it, closes it, and decides
// from the client's stage whether the end was due. Only an end during kConnected, kJoining or
// kLive is a violation in itself.
void Driver::ended(Client& client, Clock::time_point now) {
    std::optional<std::string_view> rest;
    try {
        rest = client.connection.takeRest();
    } catch (const protocol::LineTooLong&) {
        // takeRest() can throw for the same reason nextLine() does; the placeholder keeps `rest`
        // set, so an over-long remainder is still reported as an unterminated line.
        rest = "(longer than the line bound)";
    }
    if (rest && client.stage != Stage::kLeaving) {
        // A connection the server breaks on purpose may end mid-line; any other may not.
        violations_.add(Violation::kDamagedLine,
                        describe(client) + " got an unterminated last line: " + excerpt(*rest));
    }
    // The descriptor is taken out of epoll while fd() still names it, before the close below; zero
    // in `watching` means there is nothing to remove.
    if (client.watching != 0) {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.connection.fd(), nullptr);
        client.watching = 0;
    }
    client.connection.close();
    client.ended = true;
    switch (client.stage) {
    case Stage::kLeaving:
        // Closed after the farewell, so after the handler left the registry: gone for certain.
        client.certainlyGone = client.exit == Exit::kClean || client.exit == Exit::kHalfClose ||
                               client.exit == Exit::kOverLong;
        // No finish() here: a leaving client only has its end noted, and for the other ways to
        // leave certainlyGone becomes false.
        break;
    case Stage::kRefusing:
        // Wrong in both directions: a notice that was due and did not come, or one that came
        // though this refusal calls for none. The wording of the violation follows from which was
        // expected.
        if (client.refusal->notice != client.noticeSeen) {
            violations_.add(Violation::kRefusal,
                            describe(client) + " sent \"" + std::string(client.refusal->line) +
                                (client.refusal->notice ? "\" and got no version notice"
                                                        : "\" and got the version notice"));
        }
        ++totals_.refused;
        finish(client, now);
        break;
    case Stage::kConnected:
    case Stage::kJoining:
    case Stage::kLive:
        violations_.add(Violation::kUnexpectedDeparture,
                        describe(client) + ": the server ended the connection for nothing");
        // The loss is marked before the leave begins, so that takeFarewell later tells the ledger
        // that this client's lines may be incomplete.
        client.lossy = true;
        beginLeave(client, Exit::kDropped, now);
        break;
    case Stage::kConnecting:
    case Stage::kDone:
        break;
    }
}

// Sorts a line by its source first and its type second. Source "0" is the server itself, which may
// send only a client list or, once to a refused client that is due one, the version notice;
// anything else from it is a violation. All other lines speak for a client and go to takeArrival,
// takeFarewell or takeStamped.
void Driver::takeLine(Client& recipient, std::string_view line, Clock::time_point now) {
    // Every line the server sends is TYPE~SOURCE~BODY, cut as the server cuts what it reads.
    const protocol::SplitLine split = protocol::splitLine(line);
    if (!split.msgType || !split.toCID) {
        violations_.add(Violation::kDamagedLine, describe(recipient) + " got " + excerpt(line));
        return;
    }
    const std::string_view type = *split.msgType;
    const std::string_view source = *split.toCID;
    const std::string_view body = split.buffer;

    if (source == "0") {
        if (type == "CL") {
            takeList(recipient, body);
        } else if (type == "SM" && recipient.plan == Plan::kRefused && recipient.refusal->notice &&
                   !recipient.noticeSeen && line.starts_with(kNoticeStart) &&
                   line.ends_with(kNoticeEnd)) {
            // Read by ended(), which compares it with what the refusal called for; a second notice
            // falls through to the violation below.
            recipient.noticeSeen = true;
        } else {
            violations_.add(Violation::kDamagedLine,
                            describe(recipient) + " got a server line it had no cause for: " +
                                excerpt(line));
        }
        return;
    }
    // An arrival has two empty fields before the handshake body: "CC2~7~~~hello" splits into type
    // CC2, source 7 and body "~~hello", of which "hello" is passed on. A CC2 line without them is
    // treated as a stamped line.
    if (type == "CC2" && body.starts_with("~~")) {
        takeArrival(recipient, source, body.substr(2));
    } else if (type == "CD") {
        takeFarewell(recipient, source, body, now);
    } else {
        takeStamped(recipient, type, source, body, line);
    }
}

// Matches an announced handshake body to the client that sent it, learns or checks that client's
// id, and credits the arrival to the recipient in the ledger.
void Driver::takeArrival(Client& recipient, std::string_view id, std::string_view body) {
    Client* newcomer = find(serialOfName(body));
    // The serial in the body only finds the candidate; the whole body must equal the handshake
    // that client sent, so a damaged body with an intact serial is still noticed.
    if (newcomer == nullptr || newcomer->handshakeBody != body) {
        if (Client* holder = latestHolder(id); holder != nullptr && holder->chaotic) {
            ++totals_.chaoticLinesSeen;  // garbage may hold a handshake
            return;
        }
        violations_.add(Violation::kDamagedLine, describe(recipient) +
                                                     " heard of the arrival of nobody: CC2~" +
                                                     std::string(id) + "~~~" + excerpt(body));
        return;
    }
    // The genuine arrival of a client that has since sent garbage still counts: garbage can
    // hold a handshake, but not this one's.
    if (newcomer->plan == Plan::kRefused) {
        violations_.add(Violation::kRefusal, describe(*newcomer) + " was refused, yet announced");
        return;
    }
    // The first announcement seen teaches the id, and later ones, as other recipients get them,
    // must agree with it. A wrong id is reported, but the arrival still counts, since the body has
    // proved whose it is.
    if (newcomer->id.empty()) {
        learnId(*newcomer, id);
    } else if (newcomer->id != id) {
        violations_.add(Violation::kMisrouted, describe(*newcomer) + " announced with id " +
                                                   std::string(id));
    }
    ledger_.gotArrival(recipient.serial, newcomer->serial);
}

// Finds whose farewell this is, checks that the client had cause to leave and that the text fits
// its way of leaving, then records it in the ledger. The observer's copy also settles the
// farewells owed by clients without a known id and times the dropping of stuck ones.
void Driver::takeFarewell(Client& recipient, std::string_view id, std::string_view body,
                          Clock::time_point now) {
    Client* leaver = farewellSender(recipient, id);
    if (leaver == nullptr) {
        // The farewell of a client that never joined (the soak never learnt its id).
        if (&recipient == observer_) {
            // Only the number of such farewells can be checked, not their ids: each one uses up an
            // entry of the queue, and one more than is owed is a violation. Other recipients'
            // copies are passed over.
            if (anonymousOwed_.empty()) {
                violations_.add(Violation::kUnknownDeparture,
                                "the observer was told that id " + std::string(id) + " left");
            } else {
                anonymousOwed_.pop_front();
                ++totals_.anonymousFarewells;
            }
        }
        return;
    }
    if (leaver->stage != Stage::kLeaving && leaver->stage != Stage::kDone) {
        violations_.add(Violation::kUnexpectedDeparture,
                        describe(*leaver) + " was announced gone though it did nothing to leave");
        leaver->lossy = true;
        // This sets the leave going before the body is checked, so the text expected below is that
        // of a dropped client.
        beginLeave(*leaver, Exit::kDropped, now);
    }
    if (!leaver->chaotic) {
        // A client with serial 42 that left cleanly is announced with "bye-42", its own text;
        // after any other exit the text must be "Bye.". A chaotic client is exempt from the check.
        const std::string expected =
            leaver->exit == Exit::kClean ? "bye-" + std::to_string(leaver->serial) : "Bye.";
        if (body != expected) {
            violations_.add(Violation::kFarewellWrongBody,
                            describe(*leaver) + ": CD~" + std::string(id) + "~" + excerpt(body) +
                                ", expected " + expected);
        }
    }
    ledger_.gotFarewell(recipient.serial, leaver->serial, leaver->lossy || leaver->chaotic);
    // Only the observer's first copy is timed, so each client gives at most one figure. Whole
    // milliseconds from leaver->since to now are compared, and the longest is kept.
    if (&recipient == observer_ && !leaver->farewellSeen) {
        leaver->farewellSeen = true;
        if (leaver->exit == Exit::kStuck) {
            totals_.longestStuckDrop =
                std::max(totals_.longestStuckDrop,
                         std::chrono::duration_cast<std::chrono::milliseconds>(now - leaver->since));
        }
    }
}

// Accepts one list per client that is due one, keeps its text for checkList, and uses its entries
// to learn ids not known yet.
void Driver::takeList(Client& recipient, std::string_view list) {
    // The observer joins first, but the first soak client may register before the observer's
    // handshake is read, and then appears in the observer's list.
    const bool joining = recipient.plan == Plan::kObserver
                             ? !recipient.listSeen
                             : (recipient.plan == Plan::kJoin || recipient.plan == Plan::kProbe) &&
                                   recipient.stage == Stage::kJoining && !recipient.listSeen;
    const bool expected = joining;
    if (!expected) {
        if (recipient.chaotic) {
            ++totals_.chaoticLinesSeen;  // garbage may hold a second handshake
            return;
        }
        violations_.add(Violation::kClientList,
                        describe(recipient) + " got a list it had no cause for: CL~0~" +
                            excerpt(list));
        return;
    }
    // From here on another list to this client is unexpected.
    recipient.listSeen = true;
    // A copy of its own, because checkList searches the text after this line has been dealt with.
    recipient.list = std::string(list);
    // Entries are id~status~info; a client listed with its handshake's info tells its id.
    std::size_t start = 0;
    // For "3~a|4~b" the cuts are at 0 to 3 and 4 to 7; with no further "|" the end is the list's
    // size, so start becomes 8 and the loop stops. An empty list yields one empty entry, which
    // names nobody.
    while (start <= list.size()) {
        const auto end = std::min(list.find('|', start), list.size());
        const std::string_view entry = list.substr(start, end - start);
        const std::string_view id = entry.substr(0, entry.find('~'));
        // A "|" inside a client's own text cuts its entry short, so an id is learnt only when the
        // entry ends with the complete handshake body. A false cut then teaches nothing rather
        // than a wrong id.
        if (Client* listed = find(serialOfName(entry));
            listed != nullptr && listed->id.empty() && !listed->handshakeBody.empty() &&
            entry.ends_with(listed->handshakeBody)) {
            learnId(*listed, id);
        }
        start = end + 1;
    }
}

// Compares the kept list with the ids that had to be in it and those that must not be, and with
// the client's own id.
void Driver::checkList(Client& client) {
    // Entries are id~status~info joined by "|", and status and info are the clients' own
    // texts, which may hold "~" and "|" too: an entry is found by searching, not by cutting.
    const std::string_view list = client.list;
    const auto listed = [list](std::string_view id) {
        // The "~" behind the id and the "|" or list start before it make the match whole: id 3 is
        // found in "3~" or "|3~", but not in "13~".
        const std::string entry = std::string(id) + "~";
        return list.starts_with(entry) || list.find("|" + entry) != std::string_view::npos;
    };
    if (listed(client.id)) {
        violations_.add(Violation::kClientList, describe(client) + " was listed to itself");
    }
    for (const std::string& id : client.owedInList) {
        // Owed only if it is still a member: one that began to leave may be gone already.
        const Client* holder = latestHolder(id);
        if (holder != nullptr && ledger_.isMember(holder->serial) && !listed(id)) {
            violations_.add(Violation::kClientList,
                            describe(client) + "'s list lacks " + describe(*holder));
        }
    }
    for (const std::string& id : client.barredFromList) {
        const Client* holder = latestHolder(id);
        // Held against the list only if the id's latest holder is done; with a latest holder in
        // any other stage the id may rightly appear.
        if (holder != nullptr && holder->stage == Stage::kDone && listed(id)) {
            violations_.add(Violation::kClientList,
                            describe(client) + "'s list names " + describe(*holder) +
                                ", which had left before");
        }
    }
    // Both sets belong to the list just checked, so they must not be held against a later one.
    client.owedInList.clear();
    client.barredFromList.clear();
}

// Checks a line sent by a soak client by the stamp in its body, which tells the sender, the
// sequence number and whom the line was aimed at. Only a line that passes as meant for this
// recipient reaches the ledger.
void Driver::takeStamped(Client& recipient, std::string_view type, std::string_view source,
                         std::string_view body, std::string_view line) {
    const StampReading reading = readStamp(type, body);
    if (reading.reading != Reading::kWhole) {
        // Unreadable lines are excused if the latest holder of the source id is chaotic, and
        // counted instead of reported.
        if (Client* holder = latestHolder(source); holder != nullptr && holder->chaotic) {
            ++totals_.chaoticLinesSeen;
            return;
        }
        violations_.add(Violation::kDamagedLine, describe(recipient) + " got " + excerpt(line));
        return;
    }
    const Stamp& stamp = reading.stamp;
    Client* sender = find(stamp.serial);
    if (sender == nullptr) {
        violations_.add(Violation::kDamagedLine,
                        describe(recipient) + " got a line from no known sender: " + excerpt(line));
        return;
    }
    // A wrong source id is reported, yet the line goes on to be checked, since the stamp still
    // tells its sender.
    if (sender->id != source) {
        violations_.add(Violation::kMisrouted, describe(recipient) + " got a line of " +
                                                   describe(*sender) + " from id " +
                                                   std::string(source));
    }
    bool meantForIt = true;
    switch (stamp.aim) {
    case Aim::kBroadcast:
        meantForIt = &recipient != sender;
        break;
    case Aim::kSelf:
        meantForIt = &recipient == sender;
        break;
    case Aim::kDirect:
    case Aim::kFlood:
    case Aim::kDeparted: {
        // A line to an id reaches whoever holds it; a departed client's id may have been given
        // to a newcomer since.
        const Client* target = find(stamp.target);
        // A direct line must reach exactly the client it was stamped for. Flood and departed lines
        // may also reach the id's present holder: if client 12 left id 5 and client 30 now has it,
        // 30 may get a departed line stamped for 12, but a direct one would be misrouted.
        meantForIt = recipient.serial == stamp.target ||
                     (stamp.aim != Aim::kDirect &&
                      (target == nullptr ||  // long gone: its id may be anybody's by now
                       (!recipient.id.empty() && recipient.id == target->id)));
        break;
    }
    case Aim::kNonsense:
        // Such a line should reach nobody, so any recipient is the wrong one.
        meantForIt = false;
        break;
    }
    if (!meantForIt) {
        violations_.add(Violation::kMisrouted,
                        describe(recipient) + " got a line not meant for it: " + excerpt(line));
        return;
    }
    // The sequence number is recorded per pair of recipient and sender.
    ledger_.gotLine(recipient.serial, sender->serial, stamp.seq);
}

}  // namespace hubrik::soak
