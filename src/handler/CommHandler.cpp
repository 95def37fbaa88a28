#include "handler/CommHandler.h"

#include <system_error>

#include "console/Console.h"
#include "console/LogEscape.h"
#include "console/TrafficLog.h"
#include "handler/DeliveryBatch.h"
#include "protocol/VersionCheck.h"
#include "net/SocketOptions.h"
#include "platform/HandoverGate.h"
#include "platform/Memory.h"
#include "platform/Thread.h"
#include "protocol/Line.h"
#include "stats/Counters.h"

namespace hubrik {

namespace {
constexpr std::size_t kKeptScratchBytes = 4 * 1024;
/// The end of a summary's "(REFLECT)" line for a line to one client (appendRecipientCount).
constexpr std::string_view kToOneClient = " (to 1 client)";
}  // namespace

CommHandler::CommHandler(std::string cid, net::Socket connection, handler::ClientTerms terms)
    : cid_(std::move(cid)),
      writer_(std::move(connection),
              console::clientLine(cid_, "ERROR: Send failed. Client disconnected.")),
      reader_(writer_.fd()),
      terms_(std::move(terms)),
      peer_(terms_.client ? *terms_.client : net::peerAddressOf(writer_.fd())),
      connectedSince_(terms_.connectedSince.value_or(std::chrono::system_clock::now())) {
    if (terms_.lineRate > 0 && terms_.lineRateFullAt) {
        lineRate_.emplace(terms_.lineRate, terms_.acceptedAt, *terms_.lineRateFullAt);
    } else if (terms_.lineRate > 0) {
        lineRate_.emplace(terms_.lineRate, terms_.acceptedAt);
    }
}

CommHandlerPtr CommHandler::create(std::string cid, net::Socket connection,
                                   handler::ClientTerms terms) {
    // make_shared cannot reach the private constructor.
    return CommHandlerPtr(
        new CommHandler(std::move(cid), std::move(connection), std::move(terms)));
}

void CommHandler::start() {
    // Counted before it runs, so a hand-over cannot miss a thread just started.
    platform::handover::clientThreadStarting();
    try {
        platform::startDetachedThread(cid_, [self = shared_from_this()] {
            {
                const platform::handover::WakeMe wake(true);
                self->run();
            }
            platform::handover::clientThreadEnded();
        });
    } catch (...) {
        platform::handover::clientThreadEnded();
        throw;
    }
}

std::string CommHandler::getClientInfo() const {
    const platform::MutexLock lock(textMutex_);
    return clientInfo_;
}

std::string CommHandler::getClientStatus() const {
    const platform::MutexLock lock(textMutex_);
    return clientStatus_;
}

CommHandler::Traffic CommHandler::traffic() const noexcept {
    return {linesIn_.load(std::memory_order_relaxed), bytesIn_.load(std::memory_order_relaxed),
            writer_.traffic(), handshaken_.load(std::memory_order_relaxed)};
}

std::uint64_t CommHandler::appendListEntry(std::string& list) const {
    const platform::MutexLock lock(textMutex_);
    list.append(cid_)
        .append(1, protocol::kFieldSeparator)
        .append(clientStatus_)
        .append(1, protocol::kFieldSeparator)
        .append(clientInfo_);
    return textVersion_.load(std::memory_order_relaxed);
}

std::size_t CommHandler::listEntryBytes() const {
    const platform::MutexLock lock(textMutex_);
    return cid_.size() + clientStatus_.size() + clientInfo_.size() + 2;
}

bool CommHandler::checkVersion() {
    const auto verdict = protocol::judgeClientVersion(getClientInfo(), versionMajor_, versionMinor_);
    if (verdict == protocol::VersionVerdict::kTooOld) {
        printTagged("INCOMPATIBLE CLIENT: Requires client version " +
                    protocol::minimumClientVersion() + " or later");
    }
    return verdict == protocol::VersionVerdict::kAccepted;
}

void CommHandler::sendMessage(std::string_view fromCID, std::string_view msgType,
                              std::string_view buffer) {
    if (auto* batch = handler::DeliveryBatch::current()) {
        // Built once, where the batch holds it, and logged from there.
        const std::string_view line = batch->addLine(*this, msgType, fromCID, buffer);
        switch (console::trafficLog()) {
        case console::TrafficLog::kAll:
            console::printLine({{"(REFLECT) "}, {line.substr(0, line.size() - 1), true}});
            break;
        case console::TrafficLog::kSummary:
            console::printLine({{"(REFLECT) "},
                                {line.substr(0, line.size() - 1), true},
                                {kToOneClient}});
            break;
        case console::TrafficLog::kNone:
            break;
        }
        batch->flushIfFull();
        return;
    }
    // Reused, so a line costs no allocation once the thread has warmed up.
    thread_local std::string line;
    thread_local std::string logLine;
    line.clear();
    protocol::appendLine(line, msgType, fromCID, buffer);
    logLine.clear();
    if (const auto mode = console::trafficLog(); mode != console::TrafficLog::kNone) {
        logLine.assign("(REFLECT) ");
        console::appendClientPiece(logLine, std::string_view(line).substr(0, line.size() - 1));
        if (mode == console::TrafficLog::kSummary) {
            logLine.append(kToOneClient);
        }
    }
    deliver(line, logLine);
    // A client list can be large; a thread serving an idle client must not keep its copy.
    if (line.capacity() > kKeptScratchBytes) {
        platform::letGo(line);
        platform::letGo(logLine);
    }
}

void CommHandler::deliver(std::string_view wireLine, std::string_view logLine) {
    if (!logLine.empty()) {
        console::printLine(logLine);
    }
    if (auto* batch = handler::DeliveryBatch::current()) {
        batch->add(*this, wireLine);
        return;
    }
    // A failed client's lines are dropped: its failure was reported when it happened.
    if (const auto ticket = writer_.enqueue(wireLine, 1)) {
        (void)writer_.flushUpTo(*ticket, handler::ClientWriter::sendDeadline());
    }
}

void CommHandler::deliverShared(handler::SharedLinePtr wireLine, std::string_view logLine) {
    platform::noteLineHandled(wireLine->size());  // a long one goes back when this thread waits
    if (!logLine.empty()) {
        console::printLine(logLine);
    }
    if (auto* batch = handler::DeliveryBatch::current()) {
        // What the batch holds for this client was sent before this line.
        batch->flush();
    }
    const auto ticket = writer_.enqueueShared(std::move(wireLine));
    if (ticket) {
        (void)writer_.flushUpTo(*ticket, handler::ClientWriter::sendDeadline());
    }
}

void CommHandler::closeConnection() noexcept {
    writer_.close();
    // What is left of the line rate is passed on before the address's place is free, so a
    // connection that replaces this one always finds it.
    if (lineRate_ && terms_.keepLineRate) {
        try {
            terms_.keepLineRate(lineRate_->fullAt());
        } catch (...) {
            // Out of memory for the entry: the address's next connection starts full.
        }
        terms_.keepLineRate = nullptr;
    }
    // The connection's places go with it, so a client that has left can be replaced at once.
    terms_.heldWhileConnected.reset();
    terms_.heldWhileWaiting.reset();
    clientPlace_.reset();
}

void CommHandler::updateClientTexts(std::string_view msgType, std::string_view buffer) {
    namespace p = protocol;
    // Most lines change neither text, and take no lock.
    if (msgType != p::kClientConnect && msgType != p::kClientInfo &&
        msgType != p::kClientStatus && msgType != p::kClearStatus) {
        return;
    }
    const platform::MutexLock lock(textMutex_);
    if (msgType == p::kClientConnect || msgType == p::kClientInfo) {
        clientInfo_.assign(buffer);
        clientStatus_.assign(p::kStatusPlaceholder);
    } else if (msgType == p::kClientStatus) {
        clientStatus_.assign(buffer);
    } else {
        clientStatus_.assign(p::kStatusPlaceholder);
    }
    textVersion_.store(textVersion_.load(std::memory_order_relaxed) + 1,
                       std::memory_order_release);
}

void CommHandler::printTagged(std::string_view text) const noexcept {
    try {
        console::printLine(console::clientLine(cid_, text));
    } catch (...) {
        // Out of memory: the line is lost, the handler goes on.
    }
}

}  // namespace hubrik
