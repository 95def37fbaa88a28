// File: cli/Options.h
// The command line of hubrik-cli, parsed without side effects so every rule can be tested on a
// table of argument lists. Printing and exiting are left to main().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/CommandLine.h"

namespace hubrik::cli {

inline constexpr std::string_view kProgramName = "hubrik-cli";
inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 5500;
inline constexpr std::string_view kDefaultName = "hubrik-cli";
inline constexpr std::string_view kDefaultChatType = "SM";

/// What to connect to, how to introduce ourselves, and what a script wants done.
struct Options {
    std::string host{kDefaultHost};
    std::uint16_t port = kDefaultPort;
    std::string name{kDefaultName};    ///< our own text in the handshake, after the version
    std::string versionMajor = "1";    ///< decimal digits, sent as given
    std::string versionMinor = "20";   ///< decimal digits, sent as given
    std::string chatType{kDefaultChatType};  ///< the type of what an interactive user types
    std::vector<std::string> sends{};  ///< --send lines, in command-line order
    std::optional<unsigned> expect{};  ///< stop after this many received lines
    std::optional<std::chrono::milliseconds> wait{};  ///< stop after this long

    /// Any of --send, --expect, --wait asks for script behaviour even on a terminal.
    [[nodiscard]] bool scriptRequested() const noexcept {
        return !sends.empty() || expect.has_value() || wait.has_value();
    }

    bool operator==(const Options&) const = default;
};

using tools::ShowHelp;
using tools::ShowVersion;
using tools::UsageError;
using ParseResult = tools::ParseResult<Options>;

/// Parses the arguments after the program name. -h, --help and --version win over every
/// other argument, a wrong one included, so "hubrik-cli -p x --help" still helps; only an
/// option's own value is taken as it stands ("--send --help" sends the line "--help"). "-h
/// HOST", the host's short option before it was -H, is a usage error that says so.
[[nodiscard]] ParseResult parseOptions(std::span<const std::string_view> args);

/// The --help text, exit statuses included, without a final line feed.
[[nodiscard]] std::string helpText();

/// "hubrik-cli" and the version, without a line feed.
[[nodiscard]] std::string versionText();

}  // namespace hubrik::cli
