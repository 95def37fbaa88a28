/*
 * Keeps one client's connection and texts while other threads send it lines through the same
 * object. updateClientTexts() stores info and status under textMutex_, and checkVersion() and the
 * getters work on copies of them. sendMessage() logs a line, then writes it under writeMutex_, the
 * lock closeConnection() also takes before it gives up the descriptor. start() needs a handler
 * made by create(), since shared_from_this() requires an owning shared_ptr.
 */
#include "handler/CommHandler.h"

#include <sys/socket.h>

#include <system_error>

#include "console/Console.h"
#include "console/LogEscape.h"
#include "handler/VersionCheck.h"
#include "net/SocketOptions.h"
#include "platform/Thread.h"
#include "protocol/Line.h"
#include "server/Counters.h"

namespace hubrik {

// connection_ is declared before reader_, so it already holds the moved-in socket when reader_
// takes its descriptor.
CommHandler::CommHandler(std::string cid, net::Socket connection)
    : cid_(std::move(cid)),
      connection_(std::move(connection)),
      reader_(connection_.fd()) {}

CommHandlerPtr CommHandler::create(std::string cid, net::Socket connection) {
    // make_shared cannot reach the private constructor.
    return CommHandlerPtr(new CommHandler(std::move(cid), std::move(connection)));
}

void CommHandler::start() {
    platform::startDetachedThread(cid_, [self = shared_from_this()] { self->run(); });
}

std::string CommHandler::getClientInfo() const {
    const std::scoped_lock lock(textMutex_);
    return clientInfo_;
}

std::string CommHandler::getClientStatus() const {
    const std::scoped_lock lock(textMutex_);
    return clientStatus_;
}

bool CommHandler::checkVersion() {
    // getClientInfo() releases textMutex_ before the verdict is formed, so the info must have been
    // stored by updateClientTexts() first.
    const auto verdict = handler::judgeClientVersion(getClientInfo(), versionMajor_, versionMinor_);
    if (verdict == handler::VersionVerdict::kTooOld) {
        printTagged("INCOMPATIBLE CLIENT: Requires client version 1.20 or later");
    }
    return verdict == handler::VersionVerdict::kAccepted;
}

void CommHandler::sendMessage(std::string_view fromCID, std::string_view msgType,
                              std::string_view buffer) {
    const std::string line = protocol::buildLine(msgType, fromCID, buffer);
    std::string logLine = "(REFLECT) ";
    // The log leaves out the line's last byte: of 20 bytes, 19 are logged, escaped, and all 20 are
    // sent.
    console::appendEscaped(logLine, std::string_view(line).substr(0, line.size() - 1));
    console::printLine(logLine);

    // Lives outside the block so that counting and printing a failure happen after writeMutex_ is
    // released.
    std::error_code failure;
    {
        const std::scoped_lock lock(writeMutex_);
        if (!connection_.isOpen()) {
            failure = std::make_error_code(std::errc::not_connected);
        } else {
            failure = net::sendAll(connection_.fd(), line, net::kSendTimeout);
            // Shutdown, not close: the descriptor number stays reserved until closeConnection()
            // runs.
            if (failure) {
                // The owner thread sees its reads end and runs the failure path; the caller
                // goes on with its other recipients.
                (void)::shutdown(connection_.fd(), SHUT_RDWR);
            }
        }
    }
    if (failure) {
        counters::add(counters::Counter::kSendFailures);
        printTagged("ERROR: Send failed. Client disconnected.");
        return;
    }
    counters::add(counters::Counter::kLinesOut);
    counters::add(counters::Counter::kBytesOut, line.size());
}

void CommHandler::closeConnection() noexcept {
    // Shutting down first wakes any sender blocked on this connection, so the close below
    // does not wait out its send timeout. Only this handler's owner closes, so the descriptor
    // is still ours here.
    if (connection_.isOpen()) {
        (void)::shutdown(connection_.fd(), SHUT_RDWR);
    }
    // A sender past its isOpen() check holds this lock, so the close waits for it.
    const std::scoped_lock lock(writeMutex_);
    connection_.close();
}

void CommHandler::updateClientTexts(std::string_view msgType, std::string_view buffer) {
    namespace p = protocol;
    const std::scoped_lock lock(textMutex_);
    // New info also resets the status, under one lock. The getters lock separately, so a caller
    // using both may still see texts from two different updates.
    if (msgType == p::kClientConnect || msgType == p::kClientInfo) {
        clientInfo_.assign(buffer);
        clientStatus_.assign(p::kStatusPlaceholder);
    } else if (msgType == p::kClientStatus) {
        clientStatus_.assign(buffer);
    } else if (msgType == p::kClearStatus) {
        clientStatus_.assign(p::kStatusPlaceholder);
    }
}

void CommHandler::printTagged(std::string_view text) const {
    std::string line;
    // "(CID=" and ") " take 7 characters, so 8 leaves one spare and the appends need no regrowth.
    line.reserve(cid_.size() + text.size() + 8);
    line.append("(CID=").append(cid_).append(") ").append(text);
    console::printLine(line);
}

}  // namespace hubrik
