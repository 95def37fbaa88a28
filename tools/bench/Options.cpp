#include "bench/Options.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "bench/Loopback.h"
#include "bench/Payload.h"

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
constexpr std::uint64_t kMaxTrackedSequences = 1u << 24;
constexpr std::uint64_t kMaxWindow = 1u << 20;
constexpr double kMaxSeconds = 24 * 3600;

template <typename T>
std::optional<T> parseInteger(std::string_view text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (failure != std::errc{} || stop != end || value < low || value > high) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

std::optional<double> parseReal(std::string_view text, double low, double high) {
    double value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (failure != std::errc{} || stop != end || !std::isfinite(value) || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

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
            if (options.publishers > clients) {
                return "--publishers cannot exceed --clients";
            }
            // Every client tracks every publisher's sequence.
            if (std::uint64_t{clients} * options.publishers > kMaxTrackedSequences) {
                return "clients x publishers is too large (at most 16777216)";
            }
            break;
        case Mode::Pairs:
            if (clients < 2 || clients % 2 != 0) {
                return "pairs needs an even number of clients, at least 2";
            }
            if (clients > kMaxPublishers) {
                return "pairs allows at most 65534 clients";
            }
            break;
        case Mode::Idle:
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
    if (options.durationSeconds > 0) {
        if (options.rate <= 0) {
            return "--duration needs --rate";
        }
        if (messagesGiven) {
            return "give --messages or --duration, not both";
        }
        const double perPublisher =
            std::ceil(options.rate * options.durationSeconds / options.publisherCount());
        if (perPublisher < 1 || perPublisher > static_cast<double>(kMaxMessages)) {
            return "--rate x --duration gives an unusable number of messages";
        }
        options.messages = static_cast<std::uint64_t>(perPublisher);
    }
    return {};
}

}  // namespace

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
    return mode == Mode::Pairs ? 1 : clients - 1;
}

std::string_view modeName(Mode mode) noexcept {
    switch (mode) {
        case Mode::FanOut: return "fan-out";
        case Mode::Pairs: return "pairs";
        case Mode::Idle: return "idle";
        case Mode::Storm: return "storm";
    }
    return "?";
}

ParseOutcome parseOptions(std::span<const std::string_view> arguments) {
    ParseOutcome out;
    Options& o = out.options;
    bool messagesGiven = false;
    bool formatGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string_view> inlineValue;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const auto fail = [&out, name](std::string_view why) {
            out.error = std::string(name) + ": " + std::string(why);
            return out;
        };
        // Flags first: they take no value.
        if (name == "-h" || name == "--help") {
            out.command = Command::ShowHelp;
            return out;
        }
        if (name == "--version") {
            out.command = Command::ShowVersion;
            return out;
        }
        if (name == "--csv" || name == "--json") {
            if (formatGiven) {
                return fail("choose one of --csv and --json");
            }
            formatGiven = true;
            o.format = name == "--csv" ? OutputFormat::Csv : OutputFormat::Json;
            continue;
        }
        if (name == "--no-progress") {
            o.progress = false;
            continue;
        }
        if (!name.starts_with("--")) {
            return fail("unexpected argument");
        }
        std::string_view value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            return fail("needs a value");
        }

        bool ok = true;
        const auto setInteger = [&ok, value](auto& field, std::uint64_t low, std::uint64_t high) {
            const auto parsed = parseInteger<std::remove_reference_t<decltype(field)>>(value, low, high);
            ok = parsed.has_value();
            if (ok) {
                field = *parsed;
            }
        };
        const auto setReal = [&ok, value](double& field, double low, double high) {
            const auto parsed = parseReal(value, low, high);
            ok = parsed.has_value();
            if (ok) {
                field = *parsed;
            }
        };
        if (name == "--host") {
            if (!loopbackAddress(value, o.port)) {
                return fail("only the loopback addresses 127.0.0.1 and ::1 are allowed");
            }
            o.host = std::string(value);
        } else if (name == "--port") {
            setInteger(o.port, 1, 65535);
        } else if (name == "--mode") {
            const auto mode = parseMode(value);
            ok = mode.has_value();
            if (ok) {
                o.mode = *mode;
            }
        } else if (name == "--clients") {
            setInteger(o.clients, 1, kMaxClients);
        } else if (name == "--publishers") {
            setInteger(o.publishers, 1, kMaxPublishers);
        } else if (name == "--messages") {
            setInteger(o.messages, 1, kMaxMessages);
            messagesGiven = true;
        } else if (name == "--size") {
            setInteger(o.payloadBytes, kStampBytes, kMaxPayloadBytes);
        } else if (name == "--rate") {
            setReal(o.rate, 0, 1e9);
        } else if (name == "--duration") {
            setReal(o.durationSeconds, 0, kMaxSeconds);
        } else if (name == "--window") {
            setInteger(o.window, 0, kMaxWindow);
        } else if (name == "--lowat") {
            setInteger(o.lowWaterBytes, 0, 1u << 24);
        } else if (name == "--hold") {
            setReal(o.holdSeconds, 0, kMaxSeconds);
        } else if (name == "--in-flight") {
            setInteger(o.inFlight, 1, kMaxClients);
        } else if (name == "--server-pid") {
            setInteger(o.serverPid, 1, std::numeric_limits<int>::max());
        } else if (name == "--timeout") {
            setReal(o.timeoutSeconds, 0.001, kMaxSeconds);
        } else {
            return fail("unknown option");
        }
        if (!ok) {
            return fail("invalid value \"" + std::string(value) + "\"");
        }
    }
    if (std::string why = checkCombination(o, messagesGiven); !why.empty()) {
        out.error = std::move(why);
    }
    return out;
}

std::string_view usageText() noexcept {
    return "Usage: hubrik-bench [options]\n"
           "Load generator for a Hubrik server on this machine (loopback only).\n"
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
           "  --rate R           messages/s over all publishers; 0 = as fast as the window allows\n"
           "  --duration S       with --rate: publish for S seconds (instead of --messages)\n"
           "  --window W         unacknowledged messages per publisher (default 256; 0 = no limit)\n"
           "  --lowat BYTES      wake for a receiver only once BYTES are queued (throughput runs)\n"
           "  --hold S           idle: keep the clients connected S seconds\n"
           "  --in-flight H      storm: handshakes under way at once (default 64)\n"
           "  --server-pid PID   report the server's resident memory before and after\n"
           "  --timeout S        stop after S seconds whatever happens (default 60)\n"
           "  --csv | --json     machine-readable summary instead of text\n"
           "  --no-progress      no progress line on a terminal\n"
           "  --help, --version\n"
           "\n"
           "Exit status: 0 when every message arrived once and in order, 1 on any loss,\n"
           "reordering or failure, 2 on a usage error.\n";
}

}  // namespace hubrik::bench
