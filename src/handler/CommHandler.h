// File: handler/CommHandler.h
// One connected client: what the server knows of it, its connection, and the thread that
// serves it.
//
// Ownership: a handler is shared. It is held by the registry while registered, by every
// registry snapshot a broadcast is walking, by every routing call that found it, by every
// delivery batch holding lines for it, and by its own thread until the receive loop ends. It is destroyed when the last of these lets go, so
// a late sendMessage always reaches a live object (and then fails cleanly if the connection
// is closed).
//
// Synchronisation:
// - cid_ never changes: any thread.
// - clientInfo_ and clientStatus_ are written by the owner thread and read by any thread
//   building a client list; textMutex_ guards them and nothing else. textVersion_ changes
//   under it with them and is read without it.
// - writer_ owns the connection and is shared by every sending thread; it has its own lock
//   (see ClientWriter). The owner thread alone reads the connection, through reader_.
// - reader_, lineRate_, terms_, clientPlace_, versionMajor_, versionMinor_ and resumed_:
//   owner thread only; parked_ see below (and by the accept loop before the thread starts, or instead of it when it cannot).
// - peer_ and connectedSince_ never change: any thread.
// - linesIn_, bytesIn_ and handshaken_ are written by the owner thread only and read by the
//   monitor without a lock (relaxed atomics on the handler's own lines).
// Lock order: no handler lock is held while another lock is taken, except the console's.
//
// The one edge back into server/: the receive loop hands every line to HubrikServ::route,
// and a handler that ends takes itself out of the registry. The server owns the registry and
// creates the handlers; a handler serving its client is what drives routing. This edge is the
// design's own; nothing else in handler/ knows the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "eventlog/EventLog.h"
#include "handler/ClientTerms.h"
#include "handler/ClientWriter.h"
#include "handler/DeliveryBatch.h"
#include "net/PeerAddress.h"
#include "net/Socket.h"
#include "handler/LineRate.h"
#include "handler/LineReader.h"
#include "platform/Mutex.h"
#include "upgrade/State.h"

namespace hubrik {

class CommHandler;
using CommHandlerPtr = std::shared_ptr<CommHandler>;

class CommHandler : public std::enable_shared_from_this<CommHandler> {
public:
    /// Takes ownership of an accepted, configured connection, to serve on `terms`. The thread
    /// is not started.
    [[nodiscard]] static CommHandlerPtr create(std::string cid, net::Socket connection,
                                               handler::ClientTerms terms = {});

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
    /// Appends this client's entry of a client list, cid "~" status "~" info, without
    /// copying the texts on the way, and returns the version of the texts it appended.
    /// Any thread.
    std::uint64_t appendListEntry(std::string& list) const;
    /// Changes with every change of the texts, so a kept list entry can be checked without
    /// a lock. Any thread.
    [[nodiscard]] std::uint64_t textVersion() const noexcept {
        return textVersion_.load(std::memory_order_acquire);
    }
    /// The bytes appendListEntry would append now. Any thread.
    [[nodiscard]] std::size_t listEntryBytes() const;

    /// What the monitor shows about a client. Any thread, lock-free: each value is exact as of
    /// a moment ago, not all from the same moment.
    struct Traffic {
        std::uint64_t linesIn = 0;
        std::uint64_t bytesIn = 0;  ///< terminators excluded
        handler::Traffic out;
        bool handshaken = false;    ///< its first line was a ClientConnect it may stay with
    };
    [[nodiscard]] Traffic traffic() const noexcept;
    [[nodiscard]] const net::PeerAddress& peer() const noexcept { return peer_; }
    [[nodiscard]] std::chrono::system_clock::time_point connectedSince() const noexcept {
        return connectedSince_;
    }

    /// Reads the client's version from its info and says whether it may stay; prints the
    /// refusal line for a version that is too old. Owner thread only.
    [[nodiscard]] bool checkVersion();

    /// Sends one line to this handler's client, on the caller's thread; the line is on its
    /// way when this returns (with a DeliveryBatch open: when the batch is flushed). A write
    /// that fails or does not drain within the send timeout is this client's failure, not the
    /// caller's: it is logged once, the connection is shut down so the owner thread ends the
    /// client, and the call returns normally. Lines to a client that has failed or closed are
    /// dropped. Any thread.
    void sendMessage(std::string_view fromCID, std::string_view msgType, std::string_view buffer);

    /// sendMessage for a line built already: `wireLine` ends with its LF, `logLine` is its
    /// escaped console form, or empty to log nothing. Lets a broadcast build both once for
    /// all its recipients.
    void deliver(std::string_view wireLine, std::string_view logLine);
    /// deliver for a shared line (SharedLine, its room in the delivery budget taken): it
    /// reaches the writer's queue without being copied, after the lines this thread's batch
    /// holds. For lines as large as a client list of hundreds of long texts, which must not
    /// cost a copy per stage.
    void deliverShared(handler::SharedLinePtr wireLine, std::string_view logLine);

    /// The writing side of the connection, for a DeliveryBatch that writes to many clients
    /// at once. Any thread.
    [[nodiscard]] handler::ClientWriter& writer() noexcept { return writer_; }

    /// Says why an operator is about to close this client's connection (kicked or banned), so
    /// its departure is logged as that rather than as the end of stream it causes. Any thread,
    /// before the connection is shut down.
    void noteRemovedByOperator(eventlog::Departure why) noexcept {
        removedBy_.store(why, std::memory_order_release);
    }

    /// This handler's tag in delivery batches; only a DeliveryBatch can read or set it.
    [[nodiscard]] handler::BatchTag& batchTag() noexcept { return batchTag_; }

    /// Closes the connection; later writes fail without touching any descriptor. Called by the
    /// owner thread, or by the accept loop for a handler whose thread never started.
    void closeConnection() noexcept;

    // Handing the server over to a new binary (server/Upgrade, Handover.cpp).
    /// The handler of a client taken over from the process this one replaced: its texts,
    /// version, unread input and carried type and destination as they were, its unsent lines
    /// queued (not written: the thread writes them first when it starts). Throws as create().
    [[nodiscard]] static CommHandlerPtr resume(const upgrade::ClientState& state,
                                               handler::ClientTerms terms);
    /// What the owner thread left when it parked for a hand-over (the unsent lines are the
    /// writer's); none when it has not parked. Hand-over thread, once every client thread
    /// has parked (the gate orders the owner's writes before this read).
    [[nodiscard]] const upgrade::ClientState* parkedState() const noexcept {
        return parked_.get();
    }

private:
    CommHandler(std::string cid, net::Socket connection, handler::ClientTerms terms);

    // The receive loop (ReceiveLoop.cpp), owner thread only.
    struct Received;
    /// What the handshake made of the client's first line.
    enum class Admission {
        kAdmitted,  ///< introduced and routed; the line loop follows
        kRefused,   ///< turned away, or an old client: a normal end
        kGone,      ///< the stream ended before a first line: a failure
    };
    enum class Ending { kNormal, kFailure };
    /// Reads, counts, splits and logs the next line: every line the client sends comes
    /// through here. False at the end of the stream.
    [[nodiscard]] bool nextLine(Received& line);
    [[nodiscard]] Admission handshake(Received& line);
    [[nodiscard]] Ending receiveLines(Received& line);
    /// Before each read: counts what was read, writes what the batch holds, parks for a
    /// hand-over when one is asked for, and lets the other senders run (a busy client) or
    /// lets go of this thread's memory (a client that may keep it waiting).
    void settleBeforeRead(handler::DeliveryBatch& batch, Received& line,
                          handler::LineReader::Pause pause);
    /// What a thread keeps while its client idles: the carried type and destination and a
    /// small constant.
    void letGoBeforeWaiting(handler::DeliveryBatch& batch, Received& line);
    void endNormally(handler::DeliveryBatch& batch);
    void endAfterFailure(handler::DeliveryBatch& batch) noexcept;

    /// The event log's lines for the handshake (reason when refused) and the departure.
    void logHandshake(bool accepted, std::string_view reason) noexcept;
    void logDeparture(std::optional<eventlog::Departure> reason) noexcept;

    /// Records what a hand-over carries of this client and parks the thread until the
    /// hand-over fails (it never returns when it succeeds). Owner thread, at a read: what it
    /// has read is routed and queued.
    void parkForHandover(std::string_view msgType, std::string_view toCID);

    void updateClientTexts(std::string_view msgType, std::string_view buffer);
    /// Prints `text` behind the client's tag. A line that cannot be built for want of memory
    /// is lost, like one the console cannot write.
    void printTagged(std::string_view text) const noexcept;
    void countIncoming(std::size_t bytes) noexcept {
        linesIn_.store(linesIn_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        bytesIn_.store(bytesIn_.load(std::memory_order_relaxed) + bytes,
                       std::memory_order_relaxed);
    }

    const std::string cid_;

    mutable platform::Mutex textMutex_;  ///< guards clientInfo_ and clientStatus_ only
    std::string clientInfo_ GUARDED_BY(textMutex_);    ///< body of the last CC2 or PC line
    std::string clientStatus_ GUARDED_BY(textMutex_);  ///< "~~~" or the body of the last QC line
    /// Bumped under textMutex_ with every change of the texts; read without it.
    std::atomic<std::uint64_t> textVersion_{0};

    /// The connection, closed once by closeConnection(). Held by value, which is why this
    /// header includes the writer's: a broadcast to thousands reaches each recipient's
    /// writer at a fixed offset in the handler it already has in hand, and fetches the
    /// writers ahead of it from those handlers alone (DeliveryBatch::handToWriter); a writer
    /// of its own on the heap would put a dependent load before each of those fetches, and
    /// one more allocation on every client. Measured (2027-01-02, release builds, server and
    /// generator pinned to a core each, 8 interleaved rounds on a shared machine): the writer
    /// on the heap gave fan-out 0.98x this (medians; rounds 0.61x to 1.12x of the build
    /// before, by value 0.64x to 1.11x), pairs 1.00x, idle memory per client 1.00x.
    handler::ClientWriter writer_;
    handler::LineReader reader_;   ///< owner thread only
    std::optional<handler::LineRate> lineRate_;  ///< none: no limit; owner thread only
    handler::ClientTerms terms_;  ///< its leases are let go of by closeConnection()
    /// The client's place among the clients, from the handshake on (see
    /// ClientTerms::claimClientPlace); owner thread only.
    std::shared_ptr<void> clientPlace_;

    handler::BatchTag batchTag_;  ///< a hint for delivery batches, any thread

    std::int32_t versionMajor_ = 0;  ///< owner thread only
    std::int32_t versionMinor_ = 0;  ///< owner thread only

    const net::PeerAddress peer_;
    const std::chrono::system_clock::time_point connectedSince_;
    // Written by the owner thread only, so a load and a store, never an atomic add.
    std::atomic<std::uint64_t> linesIn_{0};
    std::atomic<std::uint64_t> bytesIn_{0};
    std::atomic<bool> handshaken_{false};
    /// Set by the admin thread before it shuts the connection down; read by the owner thread
    /// after the connection ended, which the shutdown orders after the store.
    std::atomic<std::optional<eventlog::Departure>> removedBy_{std::nullopt};

    /// A client taken over from the process this one replaced: the type and destination its
    /// next lines carry over, and whether it is past its handshake. Set before the thread
    /// starts; owner thread after.
    struct Resumed {
        std::string msgType;
        std::string toCID;
        bool pastHandshake = false;
    };
    std::unique_ptr<Resumed> resumed_;  ///< held apart: thousands of clients never need it
    /// Written by the owner thread before it parks, read by the hand-over thread while it is
    /// parked (platform/HandoverGate's lock orders the two), reset by the owner after.
    std::unique_ptr<upgrade::ClientState> parked_;
};

}  // namespace hubrik
