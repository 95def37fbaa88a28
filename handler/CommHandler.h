// File: handler/CommHandler.h
// One connected client: what the server knows of it, its connection, and the thread that
// serves it.
//
// Ownership: a handler is shared. It is held by the registry while registered, by every
// registry snapshot a broadcast is walking, by every routing call that found it, and by its
// own thread until the receive loop ends. It is destroyed when the last of these lets go, so
// a late sendMessage always reaches a live object (and then fails cleanly if the connection
// is closed).
//
// Synchronisation:
// - cid_ never changes: any thread.
// - clientInfo_ and clientStatus_ are written by the owner thread and read by any thread
//   building a client list; textMutex_ guards them and nothing else.
// - connection_ is read only by the owner thread (through reader_). Writes come from any
//   thread; writeMutex_ serialises them, so lines never interleave, and guards closing, so
//   no thread writes to a descriptor after it was closed (its number may belong to someone
//   else by then). writeMutex_ is held across one write of one line, never across anything
//   else but the console print of a failure.
// - reader_, versionMajor_ and versionMinor_: owner thread only.
// Lock order: writeMutex_ may be held while printing to the console; the registry lock is
// never held while either handler lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/Socket.h"
#include "protocol/LineReader.h"

namespace hubrik {

class CommHandler;
using CommHandlerPtr = std::shared_ptr<CommHandler>;

class CommHandler : public std::enable_shared_from_this<CommHandler> {
public:
    /// Takes ownership of an accepted, configured connection. The thread is not started.
    [[nodiscard]] static CommHandlerPtr create(std::string cid, net::Socket connection);

    CommHandler(const CommHandler&) = delete;
    CommHandler& operator=(const CommHandler&) = delete;

    /// Starts the thread that runs run(). Called once, by the accept loop, after the handler
    /// was registered. Throws std::system_error when no thread can be started.
    void start();

    /// The receive loop: the body of the handler's own thread.
    void run();

    /// Any thread.
    [[nodiscard]] const std::string& getCid() const noexcept { return cid_; }
    [[nodiscard]] std::string getClientInfo() const;
    [[nodiscard]] std::string getClientStatus() const;

    /// Reads the client's version from its info and says whether it may stay; prints the
    /// refusal line for a version that is too old. Owner thread only.
    [[nodiscard]] bool checkVersion();

    /// Sends one line to this handler's client, on the caller's thread; the line is on its
    /// way when this returns. A write that fails or does not drain within the send timeout is
    /// this client's failure, not the caller's: it is logged, the connection is shut down so
    /// the owner thread ends the client, and the call returns normally. Any thread.
    void sendMessage(std::string_view fromCID, std::string_view msgType, std::string_view buffer);

    /// Closes the connection; later writes fail without touching any descriptor. Called by the
    /// owner thread, or by the accept loop for a handler whose thread never started.
    void closeConnection() noexcept;

private:
    CommHandler(std::string cid, net::Socket connection);

    void updateClientTexts(std::string_view msgType, std::string_view buffer);
    void endAfterFailure() noexcept;
    void printTagged(std::string_view text) const;

    const std::string cid_;

    mutable std::mutex textMutex_;  ///< guards clientInfo_ and clientStatus_ only
    std::string clientInfo_;        ///< body of the last CC2 or PC line
    std::string clientStatus_;      ///< "~~~" or the body of the last QC line

    std::mutex writeMutex_;         ///< guards writes to connection_ and its closing
    net::Socket connection_;        ///< closed once, by closeConnection()
    protocol::LineReader reader_;   ///< owner thread only

    std::int32_t versionMajor_ = 0;  ///< owner thread only
    std::int32_t versionMinor_ = 0;  ///< owner thread only
};

}  // namespace hubrik
