// File: cli/Display.h
// Received lines as a person at a terminal wants to read them. Everything that came from the
// wire is escaped, so other clients can't move the cursor, change colours or set the window
// title of whoever is watching.
#pragma once

#include <string>
#include <string_view>

#include "cli/Roster.h"

namespace hubrik::cli {

/// One or more lines, the last without a line feed:
///   "* 3 arrived: Carol (client 1.20)"   an arrival
///   "* 3 left: Bye."                     a departure
///   "Clients here (2):" and a table      the server's client list
///   "! Server: ..."                      the version notice
///   "[3] SM: hello"                      any other message: sender, type, body
/// With a roster that knows the sender's name, the sender reads "3 Carol": "[3 Carol] SM:
/// hello", "* 3 Carol left: Bye.".
[[nodiscard]] std::string describeLine(std::string_view line, const Roster* roster = nullptr);

/// "Carol (client 1.20)" for a handshake's "1~20~Carol"; other info is shown as it is.
[[nodiscard]] std::string describeClientInfo(std::string_view info);

}  // namespace hubrik::cli
