// The receive loop of a CommHandler, as its story: the handshake decides whether the client
// may stay, then one line after another until the client says goodbye. A normal end and a
// failure each have one way out, and run() is the one place that catches.
#include <sched.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "console/Console.h"
#include "console/TrafficLog.h"
#include "eventlog/EventLog.h"
#include "handler/CommHandler.h"
#include "handler/DeliveryBatch.h"
#include "platform/HandoverGate.h"
#include "platform/Memory.h"
#include "protocol/Line.h"
#include "protocol/Messages.h"
#include "server/HubrikServ.h"
#include "stats/Counters.h"

namespace hubrik {

namespace {

namespace p = protocol;

std::string versionNotice() {
    return std::string(p::kVersionNoticeStart) + HUBRIK_CLIENT_DOWNLOAD_URL +
           " for the latest version of the Hubrik client. Thank you. Please drive through.";
}

void logIncoming(std::string_view msgType, std::string_view toCID, std::string_view buffer) {
    if (console::trafficLog() == console::TrafficLog::kNone) {
        return;
    }
    console::printLine({{"(INCOMING) MsgType="},
                        {msgType, true},
                        {" toCID="},
                        {toCID, true},
                        {" Buffer="},
                        {buffer, true}});
}

}  // namespace

/// The line just read. Type and destination carry over to lines that do not state them.
struct CommHandler::Received {
    std::string msgType{p::kNoType};
    std::string toCID;
    /// The body, in the reader's buffer: valid until the next read, which comes only after
    /// the line is routed.
    std::string_view buffer;
    /// The longest line read since the thread last waited for its client.
    std::size_t longestSinceWait = 0;
    /// Lines and bytes read and not yet in the process's totals: added there before each
    /// read, so a flood costs one count per read rather than one per line.
    std::uint64_t uncountedLines = 0;
    std::uint64_t uncountedBytes = 0;
    void addToTotals() noexcept {
        if (uncountedLines != 0) {
            counters::add(counters::Counter::kLinesIn, uncountedLines);
            counters::add(counters::Counter::kBytesIn, uncountedBytes);
            uncountedLines = uncountedBytes = 0;
        }
    }
    /// What the reader does before it may wait for the client. Captures two references,
    /// no more: a third would not fit in the function's own storage, and every client
    /// thread would allocate it.
    handler::LineReader::BeforeRead beforeRead;
    /// The handler whose line this is, for beforeRead to park it for a hand-over.
    CommHandler* owner = nullptr;
    /// Why the client is leaving, once that is known; none after a refused handshake, whose
    /// event says it all.
    std::optional<eventlog::Departure> departure;
    /// The line rate has held a line back since the bucket was last full: a further hold is
    /// the same burst's, so one client writes at most one throttled event per full refill
    /// (a second's quiet), however it paces its lines.
    bool held = false;
};

void CommHandler::run() {
    // Everything this thread sends while it works through the lines it has read is written
    // before it waits for its client again.
    handler::DeliveryBatch batch;
    Received line;
    line.owner = this;
    line.beforeRead = [&batch, &line](handler::LineReader::Pause pause) {
        line.owner->settleBeforeRead(batch, line, pause);
    };

    Ending ending = Ending::kFailure;
    bool refused = false;  // the handshake's refusal is this connection's last event
    if (resumed_) {
        // Taken over from the process this one replaced: its lines still on their way go
        // first, then it goes on where it was.
        line.msgType = std::move(resumed_->msgType);
        line.toCID = std::move(resumed_->toCID);
        (void)writer_.flushAll(handler::ClientWriter::sendDeadline());
    }
    try {
        switch (resumed_ && resumed_->pastHandshake ? Admission::kAdmitted : handshake(line)) {
        case Admission::kAdmitted:
            resumed_.reset();
            ending = receiveLines(line);
            break;
        case Admission::kRefused:
            refused = !line.departure;
            ending = Ending::kNormal;
            break;
        case Admission::kGone:
            line.departure = eventlog::Departure::kEndOfStream;
            ending = Ending::kFailure;
            break;
        }
        if (ending == Ending::kNormal) {
            endNormally(batch);
        }
    } catch (const p::LineTooLong&) {
        counters::add(counters::Counter::kLongLines);
        printTagged("ERROR: Line too long.");
        line.departure = eventlog::Departure::kLineTooLong;
        ending = Ending::kFailure;
    } catch (...) {
        // A read error, or anything that went wrong while routing or ending normally.
        // A goodbye whose routing failed is still the client's own goodbye.
        if (!line.departure && !refused) {
            line.departure = eventlog::Departure::kError;
        }
        ending = Ending::kFailure;
    }
    line.addToTotals();
    if (ending == Ending::kFailure) {
        endAfterFailure(batch);
    }
    logDeparture(line.departure);
    printTagged("CommHandler Exiting.");
}

void CommHandler::settleBeforeRead(handler::DeliveryBatch& batch, Received& line,
                                   handler::LineReader::Pause pause) {
    using Pause = handler::LineReader::Pause;
    line.addToTotals();
    batch.flush();
    if (platform::handover::requested()) {
        parkForHandover(line.msgType, line.toCID);
    }
    if (pause == Pause::kBusy) {
        // A busy client's next lines are usually on their way: letting the other senders
        // run first means fewer, fuller reads and sends, and no sleep and wake-up when
        // the lines arrive meanwhile. Without it pairs fell to 0.86x and 0.87x in the two
        // quieter of seven interleaved rounds (2027-01-02; the others were too noisy to read).
        (void)::sched_yield();
    } else if (pause == Pause::kWaiting) {
        letGoBeforeWaiting(batch, line);
    }
}

void CommHandler::letGoBeforeWaiting(handler::DeliveryBatch& batch, Received& line) {
    // The thread may wait as long as the client likes: it keeps what the next line
    // needs (the carried type and destination) and a small constant, whatever the
    // last lines were, and no copy of the registry (nor departed handlers through it).
    batch.releaseMemory();
    HubrikServ::releaseCachedRegistry();
    platform::noteLineHandled(line.longestSinceWait);
    line.longestSinceWait = 0;
    line.msgType.shrink_to_fit();
    line.toCID.shrink_to_fit();
    // What a long line cost (its copies in the reader and the batch, or a
    // client list this thread sent) lies freed between other threads' live blocks,
    // where the allocator keeps it resident until its free lists are walked: it goes
    // back to the system within moments, not at the next housekeeping. After a rush
    // of newcomers, whose lists are long, that is a quarter of a second after the
    // last.
    platform::threadGoesIdle();
}

void CommHandler::logDeparture(std::optional<eventlog::Departure> reason) noexcept {
    eventlog::EventLog& events = eventlog::processLog();
    if (!reason || !events.enabled()) {
        return;
    }
    // The connection is closed by now, which orders the writer's verdict and an operator's
    // note before these reads.
    const bool cutShort =
        *reason == eventlog::Departure::kEndOfStream || *reason == eventlog::Departure::kError;
    if (const auto operatorReason = removedBy_.load(std::memory_order_acquire);
        cutShort && operatorReason) {
        reason = operatorReason;
    } else if (cutShort && writer_.sendTimedOut()) {
        reason = eventlog::Departure::kSendTimeout;
    }
    try {
        events.write(eventlog::Event(eventlog::EventKind::kDeparture)
                         .id(cid_)
                         .address(peer_.address)
                         .reason(*reason));
    } catch (...) {
        // Out of memory for the event: it is lost, as one the file would not take.
    }
}

void CommHandler::logHandshake(bool accepted, std::string_view reason) noexcept {
    eventlog::EventLog& events = eventlog::processLog();
    if (!events.enabled()) {
        return;
    }
    try {
        const std::string info = getClientInfo();
        eventlog::Event event(accepted ? eventlog::EventKind::kHandshakeAccepted
                                       : eventlog::EventKind::kHandshakeRefused);
        event.id(cid_).address(peer_.address).info(info);
        if (accepted || reason == "too_old") {
            event.version(std::to_string(versionMajor_) + "." + std::to_string(versionMinor_));
        }
        if (!accepted) {
            event.reason(reason);
        }
        events.write(event);
    } catch (...) {
        // Out of memory for the event: it is lost.
    }
}

bool CommHandler::nextLine(Received& line) {
    if (lineRate_) {
        const auto now = handler::LineRate::Clock::now();
        if (lineRate_->fullAt() <= now) {
            // The client was quiet long enough to refill its whole burst: a hold from here on
            // is a new burst's.
            line.held = false;
        }
        if (const auto wait = lineRate_->take(now);
            wait > handler::LineRate::Clock::duration::zero()) {
            // Held back: what this thread gathered goes out first, and the client's further
            // input waits in its own connection until the rate allows it.
            line.beforeRead(handler::LineReader::Pause::kQuiet);
            counters::add(counters::Counter::kThrottled);
            if (!line.held && eventlog::processLog().enabled()) {
                // One event a burst: a client held line after line writes one line, not many.
                try {
                    eventlog::processLog().write(eventlog::Event(eventlog::EventKind::kThrottled)
                                                     .id(cid_)
                                                     .address(peer_.address)
                                                     .number("line_rate", terms_.lineRate));
                } catch (const std::bad_alloc&) {
                    // The event is lost; the hold goes on.
                }
            }
            line.held = true;
            std::this_thread::sleep_for(wait);
        }
    }
    const auto read = reader_.readLine(line.beforeRead);
    if (!read) {
        return false;
    }
    ++line.uncountedLines;
    line.uncountedBytes += read->size();
    countIncoming(read->size());
    const auto split = p::splitLine(*read);
    // A client mostly repeats its type and destination: comparing is cheaper than copying.
    if (split.msgType && line.msgType != *split.msgType) {
        line.msgType.assign(*split.msgType);
    }
    if (split.toCID && line.toCID != *split.toCID) {
        line.toCID.assign(*split.toCID);
    }
    line.buffer = split.buffer;
    line.longestSinceWait = std::max(line.longestSinceWait, read->size());
    logIncoming(line.msgType, line.toCID, line.buffer);
    return true;
}

CommHandler::Admission CommHandler::handshake(Received& line) {
    const auto timeout = terms_.handshakeTimeout;
    if (timeout.count() > 0) {
        reader_.setDeadline(terms_.acceptedAt + timeout);
    }
    try {
        if (!nextLine(line)) {
            return Admission::kGone;
        }
    } catch (const handler::DeadlinePassed&) {
        // Never announced, so nobody is told; the id is free again at once.
        counters::refused(counters::Counter::kRefusedHandshake);
        printTagged("ERROR: No handshake within " + std::to_string(timeout.count()) +
                    " seconds.");
        line.departure = eventlog::Departure::kHandshakeTimeout;
        return Admission::kRefused;
    }
    reader_.setDeadline(std::nullopt);
    // A client of the old protocol is let go without a word.
    if (line.msgType == p::kOldClientConnect) {
        logHandshake(false, "CC");
        return Admission::kRefused;
    }
    updateClientTexts(line.msgType, line.buffer);
    if (line.msgType != p::kClientConnect) {
        counters::refused(counters::Counter::kRefusedHandshake);
        printTagged("ERROR: Bad message format. Expecting ClientConnect (CC) message.");
        logHandshake(false, "bad_format");
        return Admission::kRefused;
    }
    if (!checkVersion()) {
        logHandshake(false, "too_old");
        counters::refused(counters::Counter::kRefusedVersion);
        sendMessage(p::kEveryoneId, p::kServerMessage, versionNotice());
        return Admission::kRefused;
    }
    if (terms_.claimClientPlace) {
        // Those waiting for their handshake have places of their own: a client takes one of
        // the clients' only now, so silent connections cannot keep players out.
        clientPlace_ = terms_.claimClientPlace();
        if (!clientPlace_) {
            counters::refused(counters::Counter::kRefusedClientLimit);
            printTagged("Connection refused: client limit " + std::to_string(terms_.clientLimit) +
                        " reached.");
            logHandshake(false, "client_limit");
            return Admission::kRefused;
        }
    }
    logHandshake(true, {});
    terms_.heldWhileWaiting.reset();
    handshaken_.store(true, std::memory_order_relaxed);
    // A quiet newcomer hears the others from here on, before they hear of it.
    // Only when asked for: admitting builds a directory (4 KiB) on this thread's stack, a page
    // every idle client would keep for nothing (see kSegmentsPerSend in ClientWriter.cpp).
    if (HubrikServ::quietUntilHandshake()) {
        HubrikServ::admitClient(shared_from_this());
    }
    // Routing the introduction is what tells the others about the newcomer.
    HubrikServ::route(*this, line.toCID, line.msgType, line.buffer);
    return Admission::kAdmitted;
}

CommHandler::Ending CommHandler::receiveLines(Received& line) {
    for (;;) {
        if (!nextLine(line)) {
            // The client closed its side without saying goodbye.
            line.departure = eventlog::Departure::kEndOfStream;
            return Ending::kFailure;
        }
        if (line.msgType == p::kOldClientConnect) {
            line.departure = eventlog::Departure::kEarlierHandshake;
            return Ending::kNormal;
        }
        updateClientTexts(line.msgType, line.buffer);
        if (line.msgType == p::kClientDisconnect) {
            // Before the route: a failure routing the goodbye still ends a client who said it.
            line.departure = eventlog::Departure::kDisconnectLine;
        }
        HubrikServ::route(*this, line.toCID, line.msgType, line.buffer);
        if (line.msgType == p::kClientDisconnect) {
            return Ending::kNormal;
        }
    }
}

void CommHandler::endNormally(handler::DeliveryBatch& batch) {
    batch.flush();
    HubrikServ::removeHandler(*this);
    closeConnection();
}

void CommHandler::endAfterFailure(handler::DeliveryBatch& batch) noexcept {
    printTagged("CommHandler Exception. Client disconnected.");
    try {
        // The others hear of the departure as if the client had said goodbye itself; of a
        // quiet newcomer's, whose arrival they never heard of, they hear nothing.
        if (handshaken_.load(std::memory_order_relaxed) || !HubrikServ::quietUntilHandshake()) {
            HubrikServ::route(*this, p::kEveryoneId, p::kClientDisconnect, p::kFarewellBody);
        }
        batch.flush();
    } catch (...) {
        printTagged("ERROR: IOException.");
    }
    closeConnection();
    try {
        HubrikServ::removeHandler(*this);
    } catch (...) {
        // Out of memory for the registry's next version: the entry stays, its connection is
        // closed, and lines to it are dropped.
    }
}

}  // namespace hubrik
