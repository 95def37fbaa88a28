/*
 * Turns the argument list into an Options value, a request for help or the version, or a usage
 * error, and holds the help and version texts. Each option in the two tables has a callback that
 * checks its text and stores it in Options, paired with a complaint for when the callback returns
 * false. Parsing comes first and the callbacks run later, one table at a time, so the order of the
 * checks at the end of parseOptions decides which of several mistakes is reported. The callbacks
 * write through a reference to the Options local to parseOptions and must not be used after it
 * returns.
 */
#include "cli/Options.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "Version.h"
#include "common/CommandLine.h"

namespace hubrik::cli {

namespace {

// Bounds that keep the numbers sane rather than reflect any protocol limit.
constexpr unsigned kMaxExpect = 1'000'000'000;
// The largest wait becomes 1,000,000,000 ms in parseWait, far inside a 64-bit count.
constexpr double kMaxWaitSeconds = 1'000'000.0;  // about eleven days
// The largest nine-digit number, 999,999,999, is below the 32-bit limit of 2,147,483,647, while
// ten digits could pass it. Counting digits is therefore enough, and the text need not be
// converted.
constexpr std::size_t kMaxVersionDigits = 9;     // the server reads both numbers as 32-bit ints
constexpr std::size_t kMaxChatTypeBytes = 16;    // types are short words; this catches a slip

// Empty text is not a number. parseWait and readClientVersion rely on that to refuse a missing
// part, as in "2." or "1.".
bool isDigits(std::string_view text) noexcept {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A carriage return counts as well as a line feed. Either one inside a name or a --send line could
// cut one protocol line in two.
bool hasLineBreak(std::string_view text) noexcept {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// The upper bound is the largest 16-bit value, so the cast below loses nothing; the lower bound
// refuses port 0.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    const auto value = protocol::parseDecimal(text, 1, 65535);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

// A count of 0 is refused, and kMaxExpect fits a 32-bit unsigned, so the cast keeps the value.
std::optional<unsigned> parseExpect(std::string_view text) {
    const auto value = protocol::parseDecimal(text, 1, kMaxExpect);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<unsigned>(*value);
}

// Checks the shape of the text first, then its range, and rounds to milliseconds last.
std::optional<std::chrono::milliseconds> parseWait(std::string_view text) {
    // Plain decimal only: a number in general would also take exponents.
    const auto dot = text.find('.');
    // Without a dot, substr(0, npos) is the whole text and the fraction stays empty.
    const auto whole = text.substr(0, dot);
    const auto fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    // Digits may be missing before the dot but not after it: "2", "0.5" and ".5" pass, while "",
    // ".", "2.", "1e3", "-1" and "1.2.3" are refused.
    if (!(isDigits(whole) || (whole.empty() && isDigits(fraction))) ||
        (dot != std::string_view::npos && !isDigits(fraction))) {
        return std::nullopt;
    }
    const auto seconds = tools::realNumber(text, 0.0, kMaxWaitSeconds);
    // The range given to realNumber starts at 0.0, so a plain "0" is turned away here. Written as
    // a negated comparison, the test would refuse a NaN too.
    if (!seconds || !(*seconds > 0.0)) {
        return std::nullopt;
    }
    // Rounding up keeps a tiny wait from becoming none: 0.0001 seconds is 0.1 ms and becomes 1 ms,
    // where truncation would give 0.
    return std::chrono::milliseconds{static_cast<std::int64_t>(std::ceil(*seconds * 1000.0))};
}

/// "[::1]" is how people write an IPv6 address next to a port; the brackets are not the host.
std::string_view stripBrackets(std::string_view host) noexcept {
    // The size test comes first because front() and back() need a non-empty view. "[]" becomes an
    // empty host, which readHost refuses.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

/// "invalid WHAT 'value'" and what was expected: the cli's wording for a wrong value.
std::function<std::string(std::string_view, std::string_view)> invalid(std::string what,
                                                                       std::string expected) {
    // The closure owns both strings, since it is called after this function has returned. For "-p
    // 70000" it gives: invalid PORT '70000': expected 1 to 65535.
    return [what = std::move(what), expected = std::move(expected)](std::string_view,
                                                                    std::string_view given) {
        return "invalid " + what + " " + tools::inQuotes(given) + expected;
    };
}

// The emptiness test follows the removal of the brackets, so "[]" fails like "". Nothing here
// looks the host up.
tools::ReadValue readHost(Options& options) {
    return [&options](std::string_view text) {
        const auto host = stripBrackets(text);
        if (host.empty()) {
            return false;
        }
        options.host = host;
        return true;
    };
}

// A refused port leaves options.port as it was, whereas readExpect and readWait overwrite their
// field with an empty optional.
tools::ReadValue readPort(Options& options) {
    return [&options](std::string_view text) {
        const auto port = parsePort(text);
        if (port) {
            options.port = *port;
        }
        return port.has_value();
    };
}

// An empty name is accepted; only line breaks are refused.
tools::ReadValue readName(Options& options) {
    return [&options](std::string_view text) {
        if (hasLineBreak(text)) {
            return false;
        }
        options.name = text;
        return true;
    };
}

tools::ReadValue readClientVersion(Options& options) {
    return [&options](std::string_view value) {
        // The split is at the first dot. "1" leaves the minor part empty and "1.20.3" leaves it as
        // "20.3", so isDigits refuses both.
        const auto dot = value.find('.');
        const auto major = value.substr(0, dot);
        const auto minor =
            dot == std::string_view::npos ? std::string_view{} : value.substr(dot + 1);
        if (!isDigits(major) || !isDigits(minor) || major.size() > kMaxVersionDigits ||
            minor.size() > kMaxVersionDigits) {
            return false;
        }
        // Both parts stay text, so leading zeros survive: "1.05" is announced with "05", not "5".
        options.versionMajor = major;
        options.versionMinor = minor;
        return true;
    };
}

tools::ReadValue readChatType(Options& options) {
    return [&options](std::string_view type) {
        // The type is the first field of TYPE~TARGET~TEXT, so a "~" in it would shift the fields
        // after it. The limit counts bytes, not characters.
        if (type.empty() || type.size() > kMaxChatTypeBytes ||
            type.find_first_of("~\r\n") != std::string_view::npos) {
            return false;
        }
        options.chatType = type;
        return true;
    };
}

tools::ReadValue readExpect(Options& options) {
    return [&options](std::string_view text) {
        options.expect = parseExpect(text);
        return options.expect.has_value();
    };
}

tools::ReadValue readWait(Options& options) {
    return [&options](std::string_view text) {
        options.wait = parseWait(text);
        return options.wait.has_value();
    };
}

}  // namespace

ParseResult parseOptions(std::span<const std::string_view> args) {
    Options options;
    // Checked in the order of the help; the --send lines come between the two tables.
    std::vector<tools::ValueOption> connection{
        {"-H,--host", readHost(options),
         tools::complainWith("option -H/--host needs a non-empty HOST")},
        {"-p,--port", readPort(options), invalid("PORT", ": expected 1 to 65535")},
        {"--name", readName(options),
         tools::complainWith("the NAME may not contain a line break")},
        {"--client-version", readClientVersion(options),
         invalid("version", ": expected X.Y, such as 1.20")},
        {"--type", readChatType(options),
         invalid("TYPE", " for --type: expected 1 to 16 bytes without ~, such as SM")},
    };
    // Kept apart from the first table so that a bad --send line is reported after a bad --port but
    // before a bad --wait.
    std::vector<tools::ValueOption> script{
        {"--expect", readExpect(options), invalid("count", " for --expect: expected 1 or more")},
        {"--wait", readWait(options),
         invalid("SECONDS", " for --wait: expected a number above 0, such as 2 or 0.5")},
    };

    tools::CommandLine commandLine;
    CLI::App& app = commandLine.app();
    // -h is help, as in every tool. It used to be the host, so "-h HOST" from an older script
    // is refused below, rather than shown the help as if it had succeeded: -h takes an
    // optional value only to see that.
    app.set_help_flag("--help");
    app.set_version_flag("--version", "");
    // CLI11 stores the value through a reference, so this string has to live until parsing is
    // done.
    std::string oldHost;
    app.add_option("-h", oldHost)->expected(0, 1);
    commandLine.addValues(connection);
    // One line per --send, however it looks: "--send -x" sends "-x".
    app.add_option("--send", options.sends)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    commandLine.addValues(script);

    const tools::Parsed parsed = commandLine.parse(args);
    // Help and version are answered before parsed.error is looked at, or a mistake elsewhere on
    // the command line would hide them.
    if (parsed.request == tools::Parsed::Request::kHelp) {
        return ShowHelp{};
    }
    if (parsed.request == tools::Parsed::Request::kVersion) {
        return ShowVersion{};
    }
    if (commandLine.given("-h")) {
        // "-h lobby" gets the usage error naming -H lobby and --host lobby; a bare -h leaves
        // oldHost empty and shows the help.
        if (!oldHost.empty()) {
            return UsageError{"-h is help now; give the host as -H " + tools::printable(oldHost) +
                              " or --host " + tools::printable(oldHost)};
        }
        return ShowHelp{};
    }
    // Comes before the general error so that this wording is used. The parser's name for the
    // option need not be the spelling typed, so the last argument is consulted; the empty() test
    // guards back(), which is undefined on an empty span.
    if (parsed.missingValueOf == "-H" || parsed.missingValueOf == "--host") {
        const bool shortSpelling = !args.empty() && args.back() == "-H";
        return UsageError{shortSpelling ? "option -H needs a HOST" : "option --host needs a HOST"};
    }
    if (!parsed.error.empty()) {
        return UsageError{parsed.error};
    }
    // The first table's callbacks fill options here; until then its fields hold their defaults.
    if (auto complaint = commandLine.readValues(connection)) {
        return UsageError{std::move(*complaint)};
    }
    // The parser puts these lines straight into options.sends without a callback, so their check
    // has to be made here.
    for (const std::string& line : options.sends) {
        if (hasLineBreak(line)) {
            return UsageError{
                "a --send LINE may not contain a line break; give one --send per line"};
        }
    }
    if (auto complaint = commandLine.readValues(script)) {
        return UsageError{std::move(*complaint)};
    }
    return options;
}

std::string versionText() { return std::string(kProgramName) + " " + std::string(build::kVersion); }

// The defaults are written out in this text, not taken from the constants in Options.h, so a
// change to the host, port, name, version or chat type there has to be repeated here. The raw
// string ends at the first closing parenthesis followed by a double quote, so the text must not
// contain that pair.
std::string helpText() {
    return R"(Usage: hubrik-cli [OPTIONS]
       hubrik-cli admin [--socket PATH] [--json] COMMAND [ARGS...]

Connects to a Hubrik server as a client. On a terminal it shows the traffic in a readable
form and sends what you type. When standard input is not a terminal, or when --send,
--expect or --wait is given, it runs as a script instead. "hubrik-cli admin" talks to a
server's admin socket instead (hubrik-cli admin --help).

Options take their value as -p PORT, --name NAME or --name=NAME; given twice, the later
one counts (every --send line is sent).

Connection:
  -H, --host HOST       server address: IPv4 or IPv6 address or a host name
                        (default 127.0.0.1); -h is help, as in every tool
  -p, --port PORT       server port (default 5500)
  --name NAME           your text in the handshake, after the version (default hubrik-cli)
  --client-version X.Y  version to announce (default 1.20); the server turns away
                        versions older than 1.20

Script mode:
  --send LINE           send LINE after the handshake; repeat it to send several lines,
                        in order. Without --send, the lines of standard input are sent
                        as they are.
  --expect N            stop after N received lines. The client list the server sends
                        in reply to the handshake is shown but not counted.
  --wait SECONDS        stop after SECONDS (fractions allowed). --expect without --wait
                        waits at most 10 seconds.
  Every received line is written to standard output exactly as it arrived. With neither
  --expect nor --wait, the client leaves once its input is sent and ends when the server
  has closed the connection. Leaving sends CD~0~Bye. unless a line of yours already left.

Interactive mode (type /help once connected for details):
  --type TYPE           the type of your chat lines (default SM)
  A plain line goes to the current target as TYPE~TARGET~TEXT; the target is everyone
  (/all) until /to ID makes it one client, and the prompt shows it. /to ID TEXT and
  /all TEXT send once; /raw LINE sends a protocol line as typed; /who lists the clients;
  /status TEXT, /clear, /quit [TEXT], /help.

  -h, --help            show this help and exit
  --version             show the version and exit

Examples:
  hubrik-cli -H lobby.example             talk to a server by hand
  hubrik-cli --send 'SM~0~hello' --wait 2
                                          greet everyone, show 2 seconds of traffic
  hubrik-cli --expect 1 --wait 60         print the next line sent to us
  printf 'SM~3~hi\n' | hubrik-cli         send lines from another program
  hubrik-cli admin kick 7 --reason 'be nice'
                                          disconnect client 7 through the admin socket

Exit status:
  0   success: --expect met, --wait over, or the client left as asked
  1   connection failure: no connection, or the server closed it before the
      client was done
  2   refused: the server answered the handshake with its version notice
  3   timeout: --expect not met within --wait (or within 10 seconds)
  64  usage error
  (admin has its own: 0, 1, 64 and 65; see hubrik-cli admin --help))";
}

}  // namespace hubrik::cli
