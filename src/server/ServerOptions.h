// File: server/ServerOptions.h
// The operator's settings: `hubrik-server [OPTIONS] [PORT]`. Every option is optional and
// written `--name VALUE` or `--name=VALUE`; given twice, the later one counts (so options
// appended to a packaged default override it). The port stays the one positional argument.
//
// Example:
//   const auto parsed = parseCommandLine({"--max-clients", "500", "6000"});
//   if (parsed.action == CommandLine::Action::kRun) { installOptions(parsed.options); }
//
// Threads: the entry point installs the options once, on the main thread, before it starts
// any other thread; from then on they never change, so any thread reads options() without a
// lock (starting a thread orders the write before everything that thread does). The values
// the admin socket may change while the server runs are read from server/LiveLimits.h
// instead, which the entry point fills from these; which options those are, and how each is
// shown, the options table says (liveOptionNames, optionValue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/TrafficLog.h"
#include "net/Cidr.h"
#include "server/PortArgument.h"

namespace hubrik {

/// Where the monitoring endpoint listens.
struct MonitorEndpoint {
    /// A numeric address without brackets: "127.0.0.1", "0.0.0.0", "::1", "::".
    std::string address;
    std::uint16_t port = 0;  ///< 0: any free port
    bool ipv6 = false;       ///< `address` is an IPv6 address

    friend bool operator==(const MonitorEndpoint&, const MonitorEndpoint&) = default;
};

struct ServerOptions {
    std::uint16_t port = kDefaultPort;  ///< 0: any free port
    /// A connection whose first line has not arrived within this many seconds is closed;
    /// 0: no deadline.
    unsigned handshakeTimeoutSeconds = 30;
    /// Live clients at most; a connection beyond them is refused before it takes an id. With
    /// maxWaiting set it counts only clients past their handshake.
    unsigned maxClients = 32766;
    /// Connections one address may hold at once; 0: no limit.
    unsigned maxPerAddress = 0;
    /// Connections holding an id without an accepted handshake yet, at most; 0: no cap of
    /// their own (they count among maxClients).
    unsigned maxWaiting = 0;
    /// Of those, from one address at most; 0: no limit.
    unsigned maxWaitingPerAddress = 0;
    /// Lines per second one client may send, with a burst of as many; 0: no limit. Above it
    /// the client's further input is read later, never dropped.
    unsigned lineRate = 0;
    /// Bytes of one client-supplied field shown in a console line; 0: the whole field.
    std::size_t logFieldLimit = 256;
    /// Where the monitoring endpoint listens; none: no endpoint.
    std::optional<MonitorEndpoint> monitor;
    /// How much of the traffic the console shows (set in the console at start).
    console::TrafficLog logTraffic = console::TrafficLog::kAll;
    /// Nothing is routed to a connection, nor is it listed, until its handshake is accepted.
    bool quietUntilHandshake = false;
    /// Where the event log is appended; empty: no event log.
    std::string eventLog;
    /// Balancers whose connections start with a PROXY header naming the client.
    std::vector<net::Cidr> trustedProxies;
    /// IPv6 clients sharing this many leading bits count as one address (1-128).
    unsigned ipv6PrefixBits = net::kDefaultIpv6GroupBits;
    /// Where the admin socket listens; empty: no admin socket.
    std::string adminSocket;
    /// The file bans are kept in; empty: bans last until the server stops.
    std::string banFile;

    friend bool operator==(const ServerOptions&, const ServerOptions&) = default;
};

/// What the command line asks for.
struct CommandLine {
    enum class Action {
        kRun,       ///< start the server with `options`
        kHelp,      ///< print the usage text, exit 0
        kVersion,   ///< print the version line, exit 0
        kBadUsage,  ///< print `error` on standard error, exit 64
    };
    Action action = Action::kRun;
    ServerOptions options;
    /// kBadUsage: the one line naming the argument at fault (escaped for a terminal).
    std::string error;
};

/// Parses the arguments after the program name. Never throws for anything on the command line.
[[nodiscard]] CommandLine parseCommandLine(const std::vector<std::string>& arguments);

/// The help's options section: one entry per option with its default.
[[nodiscard]] std::string optionsHelpText();

/// Checks and applies one option's value the way the command line does: `name` without
/// dashes ("max-clients"). Returns the error sentence ("Invalid value '0' for --max-clients:
/// expected ..."), or none when `options` took the value. For the admin socket's `set`.
[[nodiscard]] std::optional<std::string> applyOptionValue(std::string_view name,
                                                          std::string_view value,
                                                          ServerOptions& options);

/// The options an operator may also change while the server runs (the admin socket's `set`,
/// which applies them with applyOptionValue), by name without dashes, in the help's order.
[[nodiscard]] const std::vector<std::string_view>& liveOptionNames();

/// An option's value as the server shows it: a number, a flag or a word ("summary").
using OptionValue = std::variant<std::uint64_t, bool, std::string>;

/// The value of option `name` (without dashes) in `options`, as the admin socket's `limits`
/// and the status page show it; none for an option shown nowhere. Every live option has one,
/// and it is a value applyOptionValue takes back in its optionValueText form.
[[nodiscard]] std::optional<OptionValue> optionValue(std::string_view name,
                                                     const ServerOptions& options);

/// The value as the command line writes it: "30", "true", "summary".
[[nodiscard]] std::string optionValueText(const OptionValue& value);

/// Makes `options` the process's options. Main thread, once, before any other thread starts.
void installOptions(const ServerOptions& options);

/// The process's options: the defaults until installOptions. Any thread, once installed.
[[nodiscard]] const ServerOptions& options() noexcept;

}  // namespace hubrik
