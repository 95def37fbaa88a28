// File: cli/Admin.h
// "hubrik-cli admin": one request to a server's admin socket and its answer, shown as a table
// for people or passed on as the server's JSON for scripts.
//
// The request is the command line's words after the admin options, each quoted as the
// socket's rule needs (admin/AdminRequest.h), joined with spaces. The cli knows the commands
// and their words, so a mistyped command is a usage error here (status 64) rather than a
// round trip; the server checks everything again.
//
// Bounds: the whole exchange (connecting, sending, the answer) takes at most --timeout
// (10 seconds by default), and an answer line may be at most kMaxAdminAnswerBytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/AdminRequest.h"
#include "cli/ExitStatus.h"
#include "common/AdminSocket.h"
#include "common/CommandLine.h"

namespace hubrik::cli {

/// Where the packaged units have the server make its socket (RuntimeDirectory=hubrik-server,
/// one socket per port).
inline constexpr std::string_view kDefaultAdminSocket = "/run/hubrik-server/5500.sock";
/// Overrides the default; --socket overrides both.
inline constexpr std::string_view kAdminSocketVariable = "HUBRIK_ADMIN_SOCKET";
inline constexpr std::chrono::milliseconds kDefaultAdminTimeout{10'000};
/// The longest answer line read (tools/common, shared with hubrik-soak).
using tools::kMaxAdminAnswerBytes;

struct AdminOptions {
    std::string socket{kDefaultAdminSocket};
    bool json = false;
    std::chrono::milliseconds timeout = kDefaultAdminTimeout;
    std::vector<std::string> words;  ///< the command and its words, as given
    bool operator==(const AdminOptions&) const = default;
};

using AdminHelp = tools::ShowHelp;
using AdminUsageError = tools::UsageError;
/// Never ShowVersion: "hubrik-cli admin" has no version of its own.
using AdminParseResult = tools::ParseResult<AdminOptions>;

/// Parses the words after "admin". `socketVariable` is the environment's value, if set.
/// --socket, --json, --timeout and -h/--help may come before the command or among its words,
/// except as the value of one of its options ("--reason --json" gives the reason "--json").
[[nodiscard]] AdminParseResult parseAdminOptions(std::span<const std::string_view> args,
                                                 std::optional<std::string_view> socketVariable);

/// The commands the cli knows, with their words (no `run`: the server runs them).
[[nodiscard]] const admin::CommandTable& adminCommands();

/// `word` as the socket reads it back: bare when it can be, else in double quotes with
/// `"` and `\` escaped.
[[nodiscard]] std::string quoteWord(std::string_view word);

/// The request line for `words`, without a line feed, or a usage message for words the cli
/// can tell the server would refuse.
[[nodiscard]] std::variant<std::string, AdminUsageError> requestLine(
    std::span<const std::string> words);

/// The --help text of "hubrik-cli admin", without a final line feed.
[[nodiscard]] std::string adminHelpText();

/// Runs "hubrik-cli admin ARGS...": prints what it should and returns the exit status.
[[nodiscard]] ExitStatus runAdmin(std::span<const std::string_view> args);

}  // namespace hubrik::cli
