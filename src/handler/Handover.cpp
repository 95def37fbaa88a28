// The handler's side of handing the server over to a new binary: what a parked thread leaves
// for the hand-over, and the handler the new process makes of it.
#include <chrono>

#include "handler/CommHandler.h"
#include "platform/HandoverGate.h"

namespace hubrik {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// Counts from the steady clock's own epoch, so the number means something only to a process that
// shares that epoch; resume() turns it back into a time point.
std::int64_t steadyNs(SteadyClock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

// Copies the connection's state into parked_, then blocks in park(). If park() returns, the copy
// is dropped and the handler carries on with its own members, which were only read here.
void CommHandler::parkForHandover(std::string_view msgType, std::string_view toCID) {
    upgrade::ClientState state;
    state.fd = writer_.fd();
    state.cid = cid_;
    {
        // Held for the two texts alone, so they are a matching pair and the lock is free again
        // before the thread parks.
        const platform::MutexLock lock(textMutex_);
        state.info = clientInfo_;
        state.status = clientStatus_;
    }
    state.versionMajor = versionMajor_;
    state.versionMinor = versionMinor_;
    // A handler that was itself resumed can be parked again, so what it was resumed with counts
    // too.
    state.handshaken = handshaken_.load(std::memory_order_relaxed) ||
                       (resumed_ && resumed_->pastHandshake);
    // These bytes have already left the socket, so the next process cannot receive them again and
    // must be given them.
    state.input = std::string(reader_.heldInput());
    state.swallowLf = reader_.swallowsLf();
    state.msgType = std::string(msgType);
    state.toCID = std::string(toCID);
    state.acceptedAtNs = steadyNs(terms_.acceptedAt);
    state.handshakeTimeoutSeconds = terms_.handshakeTimeout.count();
    state.lineRate = terms_.lineRate;
    // One moment carries the whole bucket: at 10 lines a second with 4 tokens left it is full 0.6
    // s later, and LineRate's constructor gets 10 - 0.6 * 10 = 4 tokens back.
    if (lineRate_) {
        state.lineRateFullAtNs = steadyNs(lineRate_->fullAt());
    }
    state.connectedSinceNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(connectedSince_.time_since_epoch())
            .count();
    state.linesIn = linesIn_.load(std::memory_order_relaxed);
    state.bytesIn = bytesIn_.load(std::memory_order_relaxed);
    // Must be filled before park(), since this thread does nothing more until that returns.
    parked_ = std::make_unique<upgrade::ClientState>(std::move(state));
    platform::handover::park();
    // Back: the hand-over failed and this process goes on.
    parked_.reset();
}

// Overwrites the terms that belong to the connection and keeps the caller's values for the rest.
// This has to precede create(), which takes the terms over.
CommHandlerPtr CommHandler::resume(const upgrade::ClientState& state, handler::ClientTerms terms) {
    terms.acceptedAt = SteadyClock::time_point(std::chrono::nanoseconds(state.acceptedAtNs));
    terms.handshakeTimeout = std::chrono::seconds(state.handshakeTimeoutSeconds);
    terms.lineRate = static_cast<unsigned>(state.lineRate);
    // A rate of 0 comes without a full-at moment, so the field is left alone.
    if (state.lineRate > 0) {
        terms.lineRateFullAt =
            SteadyClock::time_point(std::chrono::nanoseconds(state.lineRateFullAtNs));
    }
    terms.connectedSince =
        SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
            std::chrono::nanoseconds(state.connectedSinceNs)));
    CommHandlerPtr handler = create(state.cid, net::Socket(static_cast<int>(state.fd)),
                                    std::move(terms));
    CommHandler& h = *handler;
    {
        const platform::MutexLock lock(h.textMutex_);
        h.clientInfo_ = state.info;
        h.clientStatus_ = state.status;
        // Entries rendered under an earlier version no longer match, so HandlerList renders them
        // afresh.
        h.textVersion_.fetch_add(1, std::memory_order_release);
    }
    h.versionMajor_ = static_cast<std::int32_t>(state.versionMajor);
    h.versionMinor_ = static_cast<std::int32_t>(state.versionMinor);
    h.handshaken_.store(state.handshaken, std::memory_order_relaxed);
    h.linesIn_.store(state.linesIn, std::memory_order_relaxed);
    h.bytesIn_.store(state.bytesIn, std::memory_order_relaxed);
    h.reader_.restoreInput(state.input, state.swallowLf);
    h.resumed_ = std::make_unique<Resumed>(Resumed{state.msgType, state.toCID, state.handshaken});
    handler::ClientWriter::Unsent unsent;
    unsent.bytes = state.output;
    unsent.lines = state.outputLines;
    unsent.queuedAt = SteadyClock::time_point(std::chrono::nanoseconds(state.outputQueuedAtNs));
    // Each queueing time is a steady-clock count, like outputQueuedAtNs.
    for (const auto& [end, queuedAt] : state.unacknowledged) {
        unsent.unacknowledged.push_back(
            {end, SteadyClock::time_point(std::chrono::nanoseconds(queuedAt))});
    }
    h.writer_.resumeFrom(state.linesOut, state.bytesOut, unsent);
    return handler;
}

}  // namespace hubrik
