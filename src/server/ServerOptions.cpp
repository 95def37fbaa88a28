#include "server/ServerOptions.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <variant>
#include <string_view>

#include "console/LogEscape.h"
#include "protocol/Decimal.h"
#include "protocol/Messages.h"
#include "server/IdAllocator.h"

namespace hubrik {

namespace {

using protocol::parseDecimal;

// Accepts numeric addresses only, since inet_pton looks up no host names. The parsed bytes are
// thrown away; a buffer the size of in6_addr has room for either family.
bool isAddress(int family, const std::string& text) {
    std::array<unsigned char, sizeof(in6_addr)> scratch{};
    return ::inet_pton(family, text.c_str(), scratch.data()) == 1;
}

/// `PORT`, `IPV4:PORT` or `[IPV6]:PORT`; the address defaults to the loopback.
std::optional<MonitorEndpoint> parseMonitorEndpoint(std::string_view text) {
    MonitorEndpoint endpoint{"127.0.0.1", 0, false};
    std::string_view portText = text;
    if (text.starts_with('[')) {
        // The two characters are searched for together, so "[::1]" without a port is refused. In
        // "[::1]:9100" `close` is 4: the address is the 3 characters from index 1 and the port
        // text starts at index 6.
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        endpoint.address.assign(text.substr(1, close - 1));
        endpoint.ipv6 = true;
        if (!isAddress(AF_INET6, endpoint.address)) {
            return std::nullopt;
        }
        portText = text.substr(close + 2);
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        // An IPv6 address without brackets would make its last group look like the port.
        endpoint.address.assign(text.substr(0, colon));
        // The cut is at the first colon, so "::1" leaves an empty address and "fe80::1" leaves
        // "fe80"; neither passes as IPv4.
        if (!isAddress(AF_INET, endpoint.address)) {
            return std::nullopt;
        }
        portText = text.substr(colon + 1);
    }
    const auto port = parseDecimal(portText, 0, 65535);
    if (!port) {
        return std::nullopt;
    }
    endpoint.port = static_cast<std::uint16_t>(*port);
    return endpoint;
}

/// Whether an operator may change an option while the server runs.
enum class Change : std::uint8_t {
    kAtStart,  ///< only the command line sets it
    kLive,     ///< the admin socket's `set` changes it too, with the same checks
};

/// One option: how it is written, documented, read and shown. The one description every
/// reader of an option goes by: the command line, the help, the admin socket's `set` and
/// `limits`, the status page and the upgrade state.
struct OptionSpec {
    const char* name;
    const char* valueName;  ///< none: a flag, which takes no value
    const char* defaultText;
    const char* description;
    const char* expected;  ///< what a bad value is told it should have been
    bool (*apply)(std::string_view value, ServerOptions& options);
    /// Its value as the server shows it; none: the option is shown nowhere. A live option
    /// shows its value in the form `set` takes back, which is what an upgrade carries.
    OptionValue (*show)(const ServerOptions& options) = nullptr;
    Change change = Change::kAtStart;
    bool repeatable = false;  ///< every value counts, in order, instead of the last
};

// Field and bounds are template arguments, so each instantiation is an ordinary function the table
// can point at. A rejected value leaves the field as it was. The cast narrows to the field's own
// type, so Max has to fit that type.
template <auto Field, std::uint64_t Min, std::uint64_t Max>
bool applyNumber(std::string_view value, ServerOptions& options) {
    const auto number = parseDecimal(value, Min, Max);
    if (number) {
        options.*Field = static_cast<std::remove_reference_t<decltype(options.*Field)>>(*number);
    }
    return number.has_value();
}

template <auto Field>
OptionValue showNumber(const ServerOptions& options) {
    return static_cast<std::uint64_t>(options.*Field);
}

template <auto Field>
OptionValue showFlag(const ServerOptions& options) {
    return options.*Field;
}

OptionValue showLogTraffic(const ServerOptions& options) {
    switch (options.logTraffic) {
    case console::TrafficLog::kSummary:
        return std::string("summary");
    case console::TrafficLog::kNone:
        return std::string("none");
    default:
        return std::string("all");
    }
}

// A bad endpoint leaves `monitor` empty, and that emptiness is what signals the failure.
bool applyMonitor(std::string_view value, ServerOptions& options) {
    options.monitor = parseMonitorEndpoint(value);
    return options.monitor.has_value();
}

bool applyLogTraffic(std::string_view value, ServerOptions& options) {
    const auto mode = console::parseTrafficLog(value);
    options.logTraffic = mode.value_or(options.logTraffic);
    return mode.has_value();
}

bool applyQuietUntilHandshake(std::string_view /*value*/, ServerOptions& options) {
    options.quietUntilHandshake = true;
    return true;
}

bool applyEventLog(std::string_view value, ServerOptions& options) {
    options.eventLog.assign(value);
    return !value.empty();
}

bool applyTrustedProxy(std::string_view value, ServerOptions& options) {
    const auto parsed = net::Cidr::parse(value);
    if (parsed.cidr) {
        options.trustedProxies.push_back(*parsed.cidr);
    }
    return parsed.cidr.has_value();
}

bool applyAdminSocket(std::string_view value, ServerOptions& options) {
    // sun_path holds 108 bytes with its terminator.
    if (value.empty() || value.size() > 107 || value.find('\0') != std::string_view::npos) {
        return false;
    }
    options.adminSocket.assign(value);
    return true;
}

bool applyBanFile(std::string_view value, ServerOptions& options) {
    if (value.empty() || value.find('\0') != std::string_view::npos) {
        return false;
    }
    options.banFile.assign(value);
    return true;
}

// Both limits are repeated as text in the table's `expected` strings, so the two must change
// together.
constexpr std::uint64_t kMaxHandshakeSeconds = 86400;
constexpr std::uint64_t kMaxLineRate = 1000000;

// Sized by its entries, so a new option cannot leave an empty one behind.
constexpr auto kOptionSpecs = std::to_array<OptionSpec>({
    {"--handshake-timeout", "SECONDS", "30",
     "Close a connection whose first line has not arrived within SECONDS; 0: never.",
     "a number of seconds from 0 to 86400",
     &applyNumber<&ServerOptions::handshakeTimeoutSeconds, 0, kMaxHandshakeSeconds>,
     &showNumber<&ServerOptions::handshakeTimeoutSeconds>, Change::kLive},
    {"--max-clients", "N", "32766",
     "Refuse a connection beyond N live clients, before it takes an id.",
     "a number from 1 to 32766",
     &applyNumber<&ServerOptions::maxClients, 1, static_cast<std::uint64_t>(kMaxClientId)>,
     &showNumber<&ServerOptions::maxClients>, Change::kLive},
    {"--max-per-address", "N", "0",
     "Refuse a connection from an address that already holds N; 0: no limit.",
     "a number from 0 to 32766",
     &applyNumber<&ServerOptions::maxPerAddress, 0, static_cast<std::uint64_t>(kMaxClientId)>,
     &showNumber<&ServerOptions::maxPerAddress>, Change::kLive},
    {"--max-waiting", "N", "0",
     "Refuse a connection while N connections hold an id without an accepted first line; "
     "--max-clients then counts only clients past it; 0: no cap of their own.",
     "a number from 0 to 32766",
     &applyNumber<&ServerOptions::maxWaiting, 0, static_cast<std::uint64_t>(kMaxClientId)>,
     &showNumber<&ServerOptions::maxWaiting>, Change::kLive},
    {"--max-waiting-per-address", "N", "0",
     "Refuse a connection from an address that already holds N connections without an "
     "accepted first line; 0: no limit.",
     "a number from 0 to 32766",
     &applyNumber<&ServerOptions::maxWaitingPerAddress, 0,
                  static_cast<std::uint64_t>(kMaxClientId)>,
     &showNumber<&ServerOptions::maxWaitingPerAddress>, Change::kLive},
    {"--line-rate", "N", "0",
     "Read a client's lines at most N a second, with a burst of N; faster input waits, "
     "nothing is dropped; a new connection starts with what its address's last closed one "
     "left; 0: no limit.",
     "a number of lines a second from 0 to 1000000",
     &applyNumber<&ServerOptions::lineRate, 0, kMaxLineRate>, &showNumber<&ServerOptions::lineRate>,
     Change::kLive},
    {"--log-field-limit", "BYTES", "256",
     "Show at most BYTES of each client-supplied field in a console line; 0: all of it.",
     "a number of bytes from 0 to 65536",
     &applyNumber<&ServerOptions::logFieldLimit, 0, protocol::kMaxLineBytes>,
     &showNumber<&ServerOptions::logFieldLimit>, Change::kLive},
    {"--monitor", "[ADDRESS:]PORT", "off",
     "Serve counters and the client list over HTTP on PORT at ADDRESS (default 127.0.0.1; an "
     "IPv6 address in brackets, as in [::1]:9100).",
     "[ADDRESS:]PORT with a numeric IPv4 address or a bracketed IPv6 address and a port from 0 "
     "to 65535",
     &applyMonitor},
    {"--log-traffic", "all|summary|none", "all",
     "Log each line read and each line sent once per recipient (all), each line sent once with "
     "its number of recipients (summary), or no traffic lines (none).",
     "all, summary or none", &applyLogTraffic, &showLogTraffic, Change::kLive},
    {"--quiet-until-handshake", nullptr, "off",
     "Send a connection nothing, and list it to nobody, until its handshake is accepted.", "",
     &applyQuietUntilHandshake, &showFlag<&ServerOptions::quietUntilHandshake>},
    {"--event-log", "PATH", "off",
     "Append one JSON line per connection, handshake, refusal, hold and departure, and per "
     "start and stop, to PATH.",
     "a file path", &applyEventLog},
    {"--trusted-proxy", "CIDR", "none",
     "Connections from CIDR (ADDRESS or ADDRESS/BITS; repeatable) must start with a PROXY "
     "header (v1 or v2), whose client address then counts everywhere.",
     "a network as ADDRESS or ADDRESS/BITS", &applyTrustedProxy, nullptr, Change::kAtStart,
     true},
    {"--ipv6-prefix", "BITS", "64",
     "Count IPv6 clients sharing their first BITS bits as one address for the per-address "
     "limits and the line rate; 128: each address apart.",
     "a number of bits from 1 to 128",
     &applyNumber<&ServerOptions::ipv6PrefixBits, 1, 128>, &showNumber<&ServerOptions::ipv6PrefixBits>},
    {"--admin-socket", "PATH", "off",
     "Take operators' commands (clients, kick, ban, set, drain, ...) on a Unix socket at PATH, "
     "for root and the server's own user. Changed limits apply to new connections; "
     "log-field-limit and log-traffic also to every line of live ones.",
     "a path of 1 to 107 bytes", &applyAdminSocket},
    {"--ban-file", "PATH", "off",
     "Keep bans in the file PATH, read at start and by the admin socket's reload, written at "
     "every change; it may be shared by several servers.",
     "a path", &applyBanFile},
});

/// The option called `name` without its dashes ("max-clients"); none for any other name.
const OptionSpec* specNamed(std::string_view name) {
    for (const OptionSpec& spec : kOptionSpecs) {
        if (std::string_view(spec.name).substr(2) == name) {
            return &spec;
        }
    }
    return nullptr;
}

/// An argument CLI11 would read as an option: a dash and a letter, or two dashes and more.
/// "-1" is a (bad) port, "-" and "--" are not options either.
bool looksLikeOption(std::string_view argument) {
    // The size test comes first because the last line reads argument[1].
    if (argument.size() < 2 || argument.front() != '-' || argument == "--") {
        return false;
    }
    return !(argument[1] >= '0' && argument[1] <= '9');
}

std::string inQuotes(std::string_view text) { return "'" + console::escapeControls(text) + "'"; }

// Starts from a fresh result, so values applied before the error was found are dropped.
CommandLine badUsage(std::string error) {
    CommandLine result;
    result.action = CommandLine::Action::kBadUsage;
    result.error = std::move(error);
    return result;
}

// Written once by the main thread before any other thread starts, read-only afterwards.
// Never destroyed: client threads are not joined at exit and may still read it.
ServerOptions& installedOptions() {
    static ServerOptions* const instance = new ServerOptions();
    return *instance;
}

/// Appends `words` wrapped at kLineWidth, continuation lines indented by `indent`; words never
/// break.
std::size_t appendWrapped(std::string& out, std::vector<std::string_view> words,
                          std::size_t column, std::size_t indent) {
    constexpr std::size_t kLineWidth = 96;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The 1 stands for the space before the word. From column 90 a word of 5 characters ends
        // at 96 and stays; one of 6 goes to the next line. The first word is placed without this
        // test.
        if (i > 0 && column + 1 + words[i].size() > kLineWidth) {
            out.append("\n").append(indent, ' ');
            column = indent;
        } else if (i > 0) {
            out.push_back(' ');
            ++column;
        }
        out.append(words[i]);
        column += words[i].size();
    }
    return column;
}

// The words are views into `text`, whose characters must outlive them.
std::vector<std::string_view> splitWords(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        // For the last word find returns npos, which min turns into the remaining length; the
        // second min keeps remove_prefix within the text.
        const std::size_t space = std::min(text.find(' '), text.size());
        words.push_back(text.substr(0, space));
        text.remove_prefix(std::min(space + 1, text.size()));
    }
    return words;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
    CLI::App app("hubrik-server", "hubrik-server");
    // Arguments after the port have always been ignored; unknown options are caught below.
    app.allow_extras();
    app.set_help_flag("-h,--help");
    bool version = false;
    app.add_flag("--version", version);
    std::string portText;
    CLI::Option* const port = app.add_option("PORT", portText);
    std::array<std::vector<std::string>, kOptionSpecs.size()> values;
    std::array<CLI::Option*, kOptionSpecs.size()> given{};
    for (std::size_t i = 0; i < kOptionSpecs.size(); ++i) {
        given[i] = kOptionSpecs[i].valueName == nullptr
                       ? app.add_flag(kOptionSpecs[i].name)->disable_flag_override()
                       : app.add_option(kOptionSpecs[i].name, values[i])
                             ->expected(1)
                             ->allow_extra_args(false)
                             ->multi_option_policy(kOptionSpecs[i].repeatable
                                                       ? CLI::MultiOptionPolicy::TakeAll
                                                       : CLI::MultiOptionPolicy::TakeLast);
    }

    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(std::move(reversed));
    } catch (const CLI::CallForHelp&) {
        return CommandLine{CommandLine::Action::kHelp, {}, {}};
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 names the option first: "--max-clients: 1 required TEXT missing".
        const std::string_view what = error.what();
        // A flag given a value: "quiet-until-handshake was given a disallowed flag override".
        if (what.find("flag override") != std::string_view::npos) {
            return badUsage("ERROR: Option --" +
                            console::escapeControls(what.substr(0, what.find(' '))) +
                            " takes no value.");
        }
        return badUsage("ERROR: Missing value for " +
                        console::escapeControls(what.substr(0, what.find(':'))) + ".");
    } catch (const CLI::ParseError& error) {
        // Anything else (a flag given a value): CLI11's own words name it.
        std::string what = console::escapeControls(error.what());
        std::replace(what.begin(), what.end(), '\n', ' ');
        return badUsage("ERROR: " + what + ".");
    }
    if (version) {
        return CommandLine{CommandLine::Action::kVersion, {}, {}};
    }

    for (const std::string& extra : app.remaining()) {
        if (looksLikeOption(extra)) {
            return badUsage("ERROR: Unknown option " +
                            inQuotes(std::string_view(extra).substr(0, extra.find('='))) + ".");
        }
    }

    CommandLine result;
    for (std::size_t i = 0; i < kOptionSpecs.size(); ++i) {
        if (given[i]->count() == 0) {
            continue;
        }
        if (kOptionSpecs[i].valueName == nullptr) {
            (void)kOptionSpecs[i].apply({}, result.options);  // a flag: given is all it says
            continue;
        }
        for (const std::string& value : values[i]) {
            if (!kOptionSpecs[i].apply(value, result.options)) {
                return badUsage("ERROR: Invalid value " + inQuotes(value) + " for " +
                                kOptionSpecs[i].name + ": expected " +
                                kOptionSpecs[i].expected + ".");
            }
        }
    }
    if (port->count() > 0) {
        const auto parsed = parsePortArgument(portText);
        if (!parsed) {
            return badUsage("ERROR: Invalid port " + inQuotes(portText) +
                            ": expected a number from 0 to 65535.");
        }
        result.options.port = *parsed;
    }
    return result;
}

std::string optionsHelpText() {
    std::vector<std::string> heads;
    std::size_t width = 0;
    for (const OptionSpec& spec : kOptionSpecs) {
        heads.push_back(std::string("  ") + spec.name +
                        (spec.valueName != nullptr ? std::string(" ") + spec.valueName : ""));
        width = std::max(width, heads.back().size());
    }
    std::string text =
        "Options (--name VALUE or --name=VALUE; an option given twice takes the later value):";
    const std::size_t indent = width + 2;
    for (std::size_t i = 0; i < kOptionSpecs.size(); ++i) {
        text += "\n" + heads[i] + std::string(indent - heads[i].size(), ' ');
        // The default stays in one piece, at the end of the description.
        std::vector<std::string_view> words = splitWords(kOptionSpecs[i].description);
        const std::string fallback = std::string("Default: ") + kOptionSpecs[i].defaultText + ".";
        words.push_back(fallback);
        (void)appendWrapped(text, std::move(words), indent, indent);
    }
    return text;
}

std::optional<std::string> applyOptionValue(std::string_view name, std::string_view value,
                                            ServerOptions& options) {
    const OptionSpec* const spec = specNamed(name);
    if (spec == nullptr || spec->valueName == nullptr) {
        return "Unknown option " + inQuotes(name) + ".";
    }
    if (spec->apply(value, options)) {
        return std::nullopt;
    }
    return "Invalid value " + inQuotes(value) + " for " + spec->name + ": expected " +
           spec->expected + ".";
}

const std::vector<std::string_view>& liveOptionNames() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> live;
        for (const OptionSpec& spec : kOptionSpecs) {
            // Only one with a value and a shown form, so `limits` lists every one `set`
            // takes and an upgrade carries them all.
            if (spec.change == Change::kLive && spec.valueName != nullptr &&
                spec.show != nullptr) {
                live.push_back(std::string_view(spec.name).substr(2));
            }
        }
        return live;
    }();
    return names;
}

std::optional<OptionValue> optionValue(std::string_view name, const ServerOptions& options) {
    const OptionSpec* const spec = specNamed(name);
    if (spec == nullptr || spec->show == nullptr) {
        return std::nullopt;
    }
    return spec->show(options);
}

std::string optionValueText(const OptionValue& value) {
    if (const auto* number = std::get_if<std::uint64_t>(&value)) {
        return std::to_string(*number);
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag ? "true" : "false";
    }
    return std::get<std::string>(value);
}

void installOptions(const ServerOptions& options) { installedOptions() = options; }

// Hands out a reference to the one instance, not a copy, so a reference taken before
// installOptions shows the installed values afterwards.
const ServerOptions& options() noexcept { return installedOptions(); }

}  // namespace hubrik
