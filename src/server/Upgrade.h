// File: server/Upgrade.h
// Replacing the running server with a new binary without dropping anybody (admin `upgrade`).
//
// The old process stops its accept loop and every client thread where each is between reads
// (platform/HandoverGate), holds every writer (ClientWriter::holdAll: what is not written yet
// stays queued), and writes the state (upgrade/State.h) into a sealed memory file. It starts
// the new binary with its own command line as its child, which inherits the sockets, the
// state's descriptor (HUBRIK_UPGRADE_STATE_FD) and the write end of a pipe
// (HUBRIK_UPGRADE_READY_FD). The child restores everything without writing to any client
// or announcing anything, then says "taken over" on the pipe; only then may it write. The
// old process, once it has heard that, touches no client socket again: it answers the admin
// request, tells the service manager the child is the main process now, and ends with
// _exit, closing and shutting down nothing. If the child cannot start, ends, or does not
// say it in time, the old process kills it, lets every thread go on and answers an error.
//
// Threads: handOver runs on the admin thread; parkAcceptLoop on the accept loop; the child's
// side (takeInheritedState, resumeClients) on the main thread before other threads start,
// but for resumeClients' client threads, which it starts last.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "admin/AdminRequest.h"
#include "net/Listener.h"
#include "upgrade/State.h"

namespace hubrik::upgrade {

/// Remembers the command line the next binary is started with. Main thread, at start.
void rememberCommandLine(int argc, char** argv);

/// What this process's hand-over passes on besides the clients. Main thread, as each is
/// opened; -1: none.
void noteListeners(const net::Listener& listener, int monitorFd, int adminFd);

/// The accept loop's safe point: remembers where its ids stopped and parks. Accept loop.
void parkAcceptLoop(int nextId);

/// The `upgrade` command: hands the server over to `binary`, an absolute path (none: the
/// server's own file as it is on disk now). Only returns with a failure, or with the success
/// answer whose afterSent ends this process. Admin thread.
[[nodiscard]] admin::Answer handOver(const std::optional<std::string>& binary);

/// The state an older process handed to this one, when this process is its new binary;
/// none otherwise. Throws StateError (the state cannot be read or is not understood).
struct Inherited {
    ServerState state;
    int readyFd = -1;
};
[[nodiscard]] std::optional<Inherited> takeInheritedState();

/// Makes the process state and the clients of `inherited` this process's, says "taken over"
/// and starts the clients' threads; prints "Upgraded from OLD to NEW with N clients.".
/// Main thread, once the listener is taken and before the accept loop runs. Throws when
/// anything cannot be restored (before saying "taken over": the old process goes on).
void resumeClients(Inherited& inherited);

}  // namespace hubrik::upgrade
