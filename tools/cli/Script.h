// File: cli/Script.h
// Script mode: send the handshake and the caller's lines, write every received line to
// standard output exactly as it arrived, and stop when --expect or --wait says so or the
// server closes the connection. Notes for the user go to standard error.
#pragma once

#include <chrono>

#include "cli/Connection.h"
#include "cli/ExitStatus.h"
#include "cli/Options.h"

namespace hubrik::cli {

/// How long --expect waits without --wait, and how long we wait for the server to close the
/// connection after our goodbye when there is nothing to wait for.
inline constexpr std::chrono::seconds kDefaultDeadline{10};

/// Runs the conversation; lines to send come from options.sends, or from `inputFd` when there
/// are none. Throws std::system_error on local I/O failures and protocol::LineTooLong.
[[nodiscard]] ExitStatus runScript(const Options& options, Connection& connection, int inputFd);

}  // namespace hubrik::cli
