#include "bench/Options.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "common/Loopback.h"
#include "bench/Payload.h"
#include "common/CommandLine.h"

namespace hubrik::bench {

namespace {

// Each publisher's index and sequence travel as fixed-width hex in the payload.
constexpr std::uint64_t kMaxPublishers = 0xFFFF;
constexpr std::uint64_t kMaxMessages = 0xFFFFFFFF;
// Whole lines must stay well inside the server's per-line bound.
constexpr std::uint64_t kMaxPayloadBytes = 60000;
constexpr std::uint64_t kMaxClients = 200000;
// A storm keeps two bits per pair of clients, and the server's ids stop at 32766.
constexpr std::uint32_t kMaxStormClients = 30000;
// The message in checkCombination spells this bound out as 16777216, so the two must change
// together.
constexpr std::uint64_t kMaxTrackedSequences = 1u << 24;
constexpr std::uint64_t kMaxWindow = 1u << 20;
constexpr double kMaxSeconds = 24 * 3600;

// Spellings are matched exactly, capitals included; "fanout" is accepted as a second form of
// "fan-out".
std::optional<Mode> parseMode(std::string_view text) {
    if (text == "fan-out" || text == "fanout") {
        return Mode::FanOut;
    }
    if (text == "pairs") {
        return Mode::Pairs;
    }
    if (text == "idle") {
        return Mode::Idle;
    }
    if (text == "storm") {
        return Mode::Storm;
    }
    return std::nullopt;
}

/// Cross-option rules, once every option has its value.
std::string checkCombination(Options& options, bool messagesGiven) {
    const std::uint32_t clients = options.clients;
    switch (options.mode) {
        case Mode::FanOut:
            if (clients < 2) {
                return "fan-out needs at least 2 clients";
            }
            // Publishers are taken from among the clients, so there cannot be more of them.
            if (options.publishers > clients) {
                return "--publishers cannot exceed --clients";
            }
            // Every client tracks every publisher's sequence.
            if (std::uint64_t{clients} * options.publishers > kMaxTrackedSequences) {
                // The product is formed in 64 bits because 200000 clients times 65535 publishers
                // is 13107000000, more than 32 bits hold.
                return "clients x publishers is too large (at most 16777216)";
            }
            break;
        case Mode::Pairs:
            if (clients < 2 || clients % 2 != 0) {
                return "pairs needs an even number of clients, at least 2";
            }
            // Every client publishes in this mode, so the publisher limit of 65535 applies to
            // clients. That number is odd and already refused above, which makes 65534 the largest
            // usable count.
            if (clients > kMaxPublishers) {
                return "pairs allows at most 65534 clients";
            }
            break;
        case Mode::Idle:
            // A single client is allowed here; runIdle then skips its broadcast check.
            break;
        case Mode::Storm:
            if (clients < 2) {
                return "storm needs at least 2 clients";
            }
            if (clients > kMaxStormClients) {
                return "storm allows at most 30000 clients";
            }
            break;
    }
    // A duration is turned into a message count per publisher here, so the result carries the
    // run's length in messages.
    if (options.durationSeconds > 0) {
        if (options.rate <= 0) {
            return "--duration needs --rate";
        }
        if (messagesGiven) {
            return "give --messages or --duration, not both";
        }
        // Rounding up gives each publisher a whole number: 1000 messages/s for 10 s over 3
        // publishers is 3333.3, hence 3334 each. In idle and storm the publisher count is 0, the
        // quotient becomes infinite and the range test below refuses it.
        const double perPublisher =
            std::ceil(options.rate * options.durationSeconds / options.publisherCount());
        // The range is tested while the value is still a double, since converting one that does
        // not fit the integer type is undefined.
        if (perPublisher < 1 || perPublisher > static_cast<double>(kMaxMessages)) {
            return "--rate x --duration gives an unusable number of messages";
        }
        options.messages = static_cast<std::uint64_t>(perPublisher);
    }
    return {};
}

using tools::ValueOption;

/// A wrong value is refused naming the option, then `complaint`, or without one "invalid
/// value" and the value as given.
std::function<std::string(std::string_view, std::string_view)> complain(
    const char* complaint = nullptr) {
    return [complaint](std::string_view name, std::string_view given) {
        return std::string(name) + ": " +
               (complaint != nullptr ? std::string(complaint)
                                     : "invalid value " + tools::inQuotes(given));
    };
}

}  // namespace

// Idle and storm have no publishers in this sense, so callers that divide by the result must allow
// for 0.
std::uint32_t Options::publisherCount() const noexcept {
    switch (mode) {
        case Mode::FanOut: return publishers;
        case Mode::Pairs: return clients;
        case Mode::Idle:
        case Mode::Storm: return 0;
    }
    return 0;
}

std::uint32_t Options::recipientsPerMessage() const noexcept {
    // A broadcast reaches everyone but its sender, while a pair message has one partner. The
    // subtraction relies on at least one client, which the lower limit of --clients ensures.
    return mode == Mode::Pairs ? 1 : clients - 1;
}

// The names are spellings that parseMode accepts, so a reported mode can be given back as --mode.
std::string_view modeName(Mode mode) noexcept {
    switch (mode) {
        case Mode::FanOut: return "fan-out";
        case Mode::Pairs: return "pairs";
        case Mode::Idle: return "idle";
        case Mode::Storm: return "storm";
    }
    return "?";
}

ParseResult parseOptions(std::span<const std::string_view> arguments) {
    Options o;
    // Checked in this order, the order of the help, once every argument has been sorted out.
    using tools::readReal;
    using tools::readWhole;
    std::vector<ValueOption> valued{
        {"--host",
         [&o](std::string_view text) {
             if (!tools::loopbackAddress(text, o.port)) {
                 return false;
             }
             o.host = std::string(text);
             return true;
         },
         complain("only the loopback addresses 127.0.0.1 and ::1 are allowed")},
        {"--port", readWhole(o.port, 1, 65535), complain()},
        {"--mode",
         [&o](std::string_view text) {
             const auto mode = parseMode(text);
             if (mode) {
                 o.mode = *mode;
             }
             return mode.has_value();
         },
         complain()},
        {"--clients", readWhole(o.clients, 1, kMaxClients), complain()},
        {"--publishers", readWhole(o.publishers, 1, kMaxPublishers), complain()},
        {"--messages", readWhole(o.messages, 1, kMaxMessages), complain()},
        {"--size", readWhole(o.payloadBytes, kStampBytes, kMaxPayloadBytes), complain()},
        {"--rate", readReal(o.rate, 0, 1e9), complain()},
        {"--duration", readReal(o.durationSeconds, 0, kMaxSeconds), complain()},
        {"--window", readWhole(o.window, 0, kMaxWindow), complain()},
        {"--lowat", readWhole(o.lowWaterBytes, 0, 1u << 24), complain()},
        {"--hold", readReal(o.holdSeconds, 0, kMaxSeconds), complain()},
        {"--in-flight", readWhole(o.inFlight, 1, kMaxClients), complain()},
        {"--server-pid",
         readWhole(o.serverPid, 1, static_cast<std::uint64_t>(std::numeric_limits<int>::max())),
         complain()},
        {"--timeout", readReal(o.timeoutSeconds, 0.001, kMaxSeconds), complain()},
    };

    tools::CommandLine commandLine;
    CLI::App& app = commandLine.app();
    app.set_help_flag("-h,--help");
    app.set_version_flag("--version", "");
    commandLine.addValues(valued);
    const CLI::Option* const csv = app.add_flag("--csv");
    const CLI::Option* const json = app.add_flag("--json");
    const CLI::Option* const noProgress = app.add_flag("--no-progress");

    if (auto answer = commandLine.parseAndRead(arguments, valued)) {
        return tools::asResult<Options>(std::move(*answer));
    }
    if (csv->count() + json->count() > 1) {
        return tools::UsageError{"choose one of --csv and --json"};
    }
    if (csv->count() > 0) {
        o.format = OutputFormat::Csv;
    } else if (json->count() > 0) {
        o.format = OutputFormat::Json;
    }
    o.progress = noProgress->count() == 0;
    if (std::string why = checkCombination(o, commandLine.given("--messages")); !why.empty()) {
        return tools::UsageError{std::move(why)};
    }
    return o;
}

std::string_view usageText() noexcept {
    return "Usage: hubrik-bench [options]\n"
           "Load generator for a Hubrik server on this machine (loopback only).\n"
           "Options take their value as --name VALUE or --name=VALUE; given twice, the later\n"
           "one counts.\n"
           "\n"
           "  --mode MODE        fan-out (default): publishers broadcast to every other client\n"
           "                     pairs: clients in pairs send direct messages to their partner\n"
           "                     idle: connect and handshake, one broadcast check, then hold\n"
           "                     storm: everybody handshakes at once; each must learn of all\n"
           "  --host ADDR        127.0.0.1 (default) or ::1\n"
           "  --port N           server port (default 5500)\n"
           "  --clients N        connections (default 50)\n"
           "  --publishers P     fan-out publishers among the clients (default 5)\n"
           "  --messages M       messages per publisher (default 10000)\n"
           "  --size B           payload bytes per message, at least 28 (default 64)\n"
           "  --rate R           messages/s over all publishers (default 0: as fast as the window\n"
           "                     allows)\n"
           "  --duration S       with --rate: publish for S seconds (instead of --messages)\n"
           "  --window W         unacknowledged messages per publisher (default 256; 0 = no limit)\n"
           "  --lowat BYTES      wake for a receiver only once BYTES are queued, for throughput runs\n"
           "                     (default 0: at every byte)\n"
           "  --hold S           idle: keep the clients connected S seconds (default 0)\n"
           "  --in-flight H      storm: handshakes under way at once (default 64)\n"
           "  --server-pid PID   report the server's resident memory before and after\n"
           "  --timeout S        stop after S seconds whatever happens (default 60)\n"
           "  --csv | --json     machine-readable summary instead of text\n"
           "  --no-progress      no progress line on a terminal\n"
           "  -h, --help         this text\n"
           "  --version          the version\n"
           "\n"
           "Exit status: 0 when every message arrived once and in order, 1 on any loss,\n"
           "reordering or failure, 64 on a usage error.\n";
}

}  // namespace hubrik::bench
