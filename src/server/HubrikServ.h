// File: server/HubrikServ.h
// The process-wide side of the server: the entry point with its accept loop, the registry of
// live handlers, and the routing of every message to its recipients. Only static members:
// there is one server per process and it lives as long as the process.
//
// Threads: the entry point runs the accept loop on the main thread, which alone owns the id
// counter and the listener. Registry and routing functions are called from any thread.
// The registry lock guards the registry only and is a leaf: while it is held nothing is
// printed, no handler is called and no socket is touched.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "handler/CommHandler.h"
#include "handler/HandlerList.h"

namespace hubrik {

/// An immutable copy of the registry, in registry order.
using ClientSnapshot = std::shared_ptr<const handler::HandlerList>;

class HubrikServ {
public:
    HubrikServ() = delete;

    /// The program: banner, listener, accept loop. Returns only when start-up fails, with the
    /// exit status (64 for a bad port or option, 78 when the ban file, the event log, the
    /// monitor or the admin socket refuses the start, 1 when the listener cannot be opened).
    static int main(int argc, char** argv);

    // Registry. Any thread. Changes take the registry lock briefly; lookups and snapshots
    // take it only when the registry changed since the calling thread last looked.

    /// Appends a handler. Its id must not be held by another registered handler.
    static void addClient(CommHandlerPtr handler);
    /// The registered handler whose id is exactly `id`, or none.
    [[nodiscard]] static CommHandlerPtr findClient(std::string_view id);
    /// findClient without taking a share of the handler: it is kept alive by the calling
    /// thread's view of the registry, until the thread next looks at the registry or lets
    /// go of its view. For a line routed on the spot.
    [[nodiscard]] static CommHandler* findClientInView(std::string_view id);
    /// Removes the handler with this id; nothing when nobody holds it.
    static void removeClient(std::string_view id);
    /// Removes this very handler if it is still registered.
    static void removeHandler(const CommHandler& handler);
    [[nodiscard]] static ClientSnapshot snapshotClients();
    /// Whether a registered handler holds the numeric id.
    [[nodiscard]] static bool isIdHeld(int id);
    /// Lets go of the calling thread's copy of the registry (and with it of departed
    /// handlers), for a thread about to wait a long time.
    static void releaseCachedRegistry() noexcept;

    // The audience: the registered handlers that lines are routed to. Normally every one;
    // with quiet newcomers, only those admitted since their handshake. It is part of the
    // registry's directory, changed under the registry lock with it and read through the
    // same snapshot, so a handler's admission reaches every thread as any arrival does.

    /// Whether a newcomer waits for admitClient before anything is routed to it. Main
    /// thread, before the first handler is added.
    static void setQuietUntilHandshake(bool quiet) noexcept;
    [[nodiscard]] static bool quietUntilHandshake() noexcept;
    /// Makes a registered handler a recipient of lines and a member of client lists; nothing
    /// when newcomers are not quiet, or the handler is no longer (or already) in it.
    static void admitClient(const CommHandlerPtr& handler);
    /// snapshotClients for routing: the audience, in registry order.
    [[nodiscard]] static ClientSnapshot snapshotAudience();
    /// findClientInView for routing: a handler not in the audience is nobody.
    [[nodiscard]] static CommHandler* findInAudience(std::string_view id);

    // Routing. Any thread; runs on the sender's thread and writes through the recipients'
    // sendMessage. A recipient's failed write never fails the sender.

    static void route(const CommHandler& sender, std::string_view toCID, std::string_view msgType,
                      std::string_view buffer);
    /// Every registered handler but `sender` itself (the same object) gets the line.
    static void broadcast(const CommHandler& sender, std::string_view msgType,
                          std::string_view buffer);
    /// The handler with id `toCID` gets the line; an id nobody holds is logged and dropped.
    static void sendTo(std::string_view fromCID, std::string_view toCID, std::string_view msgType,
                       std::string_view buffer);
    /// Sends the requester the list of the other registered clients, if there are any.
    static void sendClientList(std::string_view requesterCID);
};

}  // namespace hubrik
