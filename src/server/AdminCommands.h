// File: server/AdminCommands.h
// What the admin socket (admin/AdminServer.h) does in this server: the command table, and
// the check the accept loop makes for what operators decided (bans, a drain).
//
// Every action is one console line, "Admin (uid N): COMMAND: EFFECT.", client text in it
// escaped and cut as every console line's, and the same as an "admin" event in the event log.
//
// Threads: the commands run on the admin thread, one at a time; operatorRefusal runs on the
// accept loop. Both reach shared state only through Bans, Drain, LiveLimits and the registry,
// each with its own guard.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/AdminRequest.h"
#include "admin/AdminServer.h"

#include "stats/Counters.h"

namespace hubrik {

/// Every command the socket takes.
[[nodiscard]] admin::CommandTable adminCommands();

/// Opens the admin socket at `path` with adminCommands(), its log on the console. Throws
/// admin::AdminSocketError, std::system_error as AdminServer::start does.
/// `adoptedFd`: a listening socket at `path` handed over by the process this one replaced.
[[nodiscard]] std::unique_ptr<admin::AdminServer> startAdminSocket(const std::string& path,
                                                                  int adoptedFd = -1);

/// How a connection turned away by an operator's decision is refused: its counter, its
/// reason in the event log, and its console line.
struct OperatorRefusal {
    counters::Counter counter;
    std::string_view reason;
    std::string consoleLine;
};

/// Whether a new connection from `address` (numeric, as the client's peer address, or the
/// client a trusted balancer named) is turned away by an operator's decision: the server is
/// draining, or the address is banned. The accept loop counts and logs the refusal as any
/// other. Accept loop.
[[nodiscard]] std::optional<OperatorRefusal> operatorRefusal(const std::string& address);

}  // namespace hubrik
