// File: cli/Interactive.h
// Interactive mode: the traffic shown readably on standard output, and what the user types
// sent to the server, either as typed or through the short commands of cli/Commands.h.
#pragma once

#include "cli/Connection.h"
#include "cli/ExitStatus.h"
#include "cli/Options.h"

namespace hubrik::cli {

/// Runs until the user leaves (/quit or the end of input: kOk) or the server closes the
/// connection (kRefused after the version notice, kConnectionFailed otherwise). Reads typed
/// lines from `inputFd`. Throws std::system_error on local I/O failures.
[[nodiscard]] ExitStatus runInteractive(const Options& options, Connection& connection,
                                        int inputFd);

}  // namespace hubrik::cli
