// File: cli/Display.h
// Received lines as a person at a terminal wants to read them. Everything that came from the
// wire is escaped, so other clients can't move the cursor, change colours or set the window
// title of whoever is watching.
#pragma once

#include <string>
#include <string_view>

namespace hubrik::cli {

/// One or more lines, the last without a line feed:
///   "* 3 arrived: Carol (client 1.20)"   an arrival
///   "* 3 left: Bye."                     a departure
///   "Clients here (2):" and a table      the server's client list
///   "! Server: ..."                      the version notice
///   "[3] SM: hello"                      any other message: sender, type, body
[[nodiscard]] std::string describeLine(std::string_view line);

/// "Carol (client 1.20)" for a handshake's "1~20~Carol"; other info is shown as it is.
[[nodiscard]] std::string describeClientInfo(std::string_view info);

}  // namespace hubrik::cli
