#include "cli/Options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#ifndef HUBRIK_CLI_VERSION
#error "HUBRIK_CLI_VERSION must come from the build"
#endif

namespace hubrik::cli {

namespace {

// Bounds that keep the numbers sane rather than reflect any protocol limit.
constexpr unsigned kMaxExpect = 1'000'000'000;
constexpr double kMaxWaitSeconds = 1'000'000.0;  // about eleven days
constexpr std::size_t kMaxVersionDigits = 9;     // the server reads both numbers as 32-bit ints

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

bool hasLineBreak(std::string_view text) noexcept {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

template <typename Number>
std::optional<Number> parseWhole(std::string_view text) noexcept {
    Number value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint16_t> parsePort(std::string_view text) noexcept {
    if (!isDigits(text)) {
        return std::nullopt;
    }
    const auto value = parseWhole<std::uint32_t>(text);
    if (!value || *value == 0 || *value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*value);
}

std::optional<unsigned> parseExpect(std::string_view text) noexcept {
    if (!isDigits(text)) {
        return std::nullopt;
    }
    const auto value = parseWhole<unsigned>(text);
    if (!value || *value == 0 || *value > kMaxExpect) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::chrono::milliseconds> parseWait(std::string_view text) noexcept {
    // Plain decimal only: from_chars would also take "inf", "nan" and exponents.
    const auto dot = text.find('.');
    const auto whole = text.substr(0, dot);
    const auto fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (!(isDigits(whole) || (whole.empty() && isDigits(fraction))) ||
        (dot != std::string_view::npos && !isDigits(fraction))) {
        return std::nullopt;
    }
    const auto seconds = parseWhole<double>(text);
    if (!seconds || !(*seconds > 0.0) || *seconds > kMaxWaitSeconds) {
        return std::nullopt;
    }
    return std::chrono::milliseconds{static_cast<std::int64_t>(std::ceil(*seconds * 1000.0))};
}

/// "[::1]" is how people write an IPv6 address next to a port; the brackets are not the host.
std::string_view stripBrackets(std::string_view host) noexcept {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

/// Walks the arguments, handing each option its value from "--opt=value" or the next argument.
class Parser {
public:
    explicit Parser(std::span<const std::string_view> args) : args_(args) {}

    ParseResult run() {
        for (const auto arg : args_) {
            if (arg == "--help") {
                return ShowHelp{};
            }
            if (arg == "--version") {
                return ShowVersion{};
            }
        }
        while (next_ < args_.size()) {
            if (auto error = takeOne()) {
                return UsageError{std::move(*error)};
            }
        }
        return options_;
    }

private:
    /// Parses the option at next_; returns a message when it is wrong.
    std::optional<std::string> takeOne() {
        std::string_view arg = args_[next_++];
        std::optional<std::string_view> attached;
        if (arg.starts_with("--")) {
            if (const auto equals = arg.find('='); equals != std::string_view::npos) {
                attached = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        }
        const bool known = arg == "-h" || arg == "-p" || arg == "--name" ||
                           arg == "--client-version" || arg == "--send" || arg == "--expect" ||
                           arg == "--wait";
        if (!known) {
            if (arg.starts_with("-")) {
                return "unknown option '" + std::string(arg) + "'";
            }
            return "unexpected argument '" + std::string(arg) + "'";
        }
        std::string_view value;
        if (attached) {
            value = *attached;
        } else if (next_ < args_.size()) {
            value = args_[next_++];
        } else if (arg == "-h") {
            return "option -h needs a HOST (for help, use --help)";
        } else {
            return "option " + std::string(arg) + " needs a value";
        }
        return apply(arg, value);
    }

    std::optional<std::string> apply(std::string_view option, std::string_view value) {
        if (option == "-h") {
            const auto host = stripBrackets(value);
            if (host.empty()) {
                return "option -h needs a non-empty HOST";
            }
            options_.host = host;
        } else if (option == "-p") {
            const auto port = parsePort(value);
            if (!port) {
                return "invalid PORT '" + std::string(value) + "': expected 1 to 65535";
            }
            options_.port = *port;
        } else if (option == "--name") {
            if (hasLineBreak(value)) {
                return "the NAME may not contain a line break";
            }
            options_.name = value;
        } else if (option == "--client-version") {
            const auto dot = value.find('.');
            const auto major = value.substr(0, dot);
            const auto minor =
                dot == std::string_view::npos ? std::string_view{} : value.substr(dot + 1);
            if (!isDigits(major) || !isDigits(minor) || major.size() > kMaxVersionDigits ||
                minor.size() > kMaxVersionDigits) {
                return "invalid version '" + std::string(value) + "': expected X.Y, such as 1.20";
            }
            options_.versionMajor = major;
            options_.versionMinor = minor;
        } else if (option == "--send") {
            if (hasLineBreak(value)) {
                return "a --send LINE may not contain a line break; give one --send per line";
            }
            options_.sends.emplace_back(value);
        } else if (option == "--expect") {
            options_.expect = parseExpect(value);
            if (!options_.expect) {
                return "invalid count '" + std::string(value) +
                       "' for --expect: expected 1 or more";
            }
        } else {
            options_.wait = parseWait(value);
            if (!options_.wait) {
                return "invalid SECONDS '" + std::string(value) +
                       "' for --wait: expected a number above 0, such as 2 or 0.5";
            }
        }
        return std::nullopt;
    }

    std::span<const std::string_view> args_;
    std::size_t next_ = 0;
    Options options_;
};

}  // namespace

ParseResult parseOptions(std::span<const std::string_view> args) { return Parser(args).run(); }

std::string versionText() { return std::string(kProgramName) + " " + HUBRIK_CLI_VERSION; }

std::string helpText() {
    return R"(Usage: hubrik-cli [OPTIONS]

Connects to a Hubrik server as a client. On a terminal it shows the traffic in a readable
form and sends what you type. When standard input is not a terminal, or when --send,
--expect or --wait is given, it runs as a script instead.

Connection:
  -h HOST               server address: IPv4 or IPv6 address or a host name
                        (default 127.0.0.1)
  -p PORT               server port (default 5500)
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
  /to ID TEXT, /all TEXT, /status TEXT, /clear, /quit [TEXT], /help;
  any other line is sent to the server as typed.

  --help                show this help and exit
  --version             show the version and exit

Examples:
  hubrik-cli -h lobby.example             talk to a server by hand
  hubrik-cli --send 'SM~0~hello' --wait 2
                                          greet everyone, show 2 seconds of traffic
  hubrik-cli --expect 1 --wait 60         print the next line sent to us
  printf 'SM~3~hi\n' | hubrik-cli         send lines from another program

Exit status:
  0   success: --expect met, --wait over, or the client left as asked
  1   connection failure: no connection, or the server closed it before the
      client was done
  2   refused: the server answered the handshake with its version notice
  3   timeout: --expect not met within --wait (or within 10 seconds)
  64  usage error)";
}

}  // namespace hubrik::cli
