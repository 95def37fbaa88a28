// File: server/AdminCommands.h
// What the admin socket (admin/AdminServer.h) does in this server: the command table, and
// the check the accept loop makes for what operators decided (bans, a drain).
//
// Every action is one console line, "Admin (uid N): COMMAND: EFFECT.", client text in it
// escaped and cut as every console line's.
//
// Threads: the commands run on the admin thread, one at a time; operatorRefuses runs on the
// accept loop. Both reach shared state only through Bans, Drain, LiveLimits and the registry,
// each with its own guard.
#pragma once

#include <memory>
#include <string>

#include "admin/AdminRequest.h"
#include "admin/AdminServer.h"

namespace hubrik {

/// Every command the socket takes.
[[nodiscard]] admin::CommandTable adminCommands();

/// Opens the admin socket at `path` with adminCommands(), its log on the console. Throws
/// admin::AdminSocketError, std::system_error as AdminServer::start does.
[[nodiscard]] std::unique_ptr<admin::AdminServer> startAdminSocket(const std::string& path);

/// Whether a new connection from `address` (numeric, as the client's peer address) is turned
/// away by an operator's decision: the server is draining, or the address is banned. A
/// refusal is counted and logged here. Accept loop.
[[nodiscard]] bool operatorRefuses(const std::string& address);

}  // namespace hubrik
