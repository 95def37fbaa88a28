#include "soak/Options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace hubrik::soak {

namespace {

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
    Number value{};
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || stop != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> parseSeconds(std::string_view text) {
    const auto value = parseNumber<double>(text);
    if (!value || !std::isfinite(*value) || *value < 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

double Options::effectiveRate() const noexcept {
    return rate > 0 ? rate : std::max(1.0, clients / 2.0);
}

double Options::effectiveWarmup() const noexcept {
    return warmupSeconds >= 0 ? warmupSeconds : std::clamp(durationSeconds / 10, 10.0, 60.0);
}

ParseOutcome parseOptions(std::span<const std::string_view> arguments) {
    ParseOutcome outcome;
    Options& options = outcome.options;
    const auto fail = [&outcome](std::string message) {
        outcome.error = std::move(message);
        return outcome;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view name = arguments[i];
        std::optional<std::string_view> value;
        if (const auto equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        if (name == "--help" || name == "-h") {
            outcome.command = Command::ShowHelp;
            return outcome;
        }
        if (!value) {
            if (i + 1 >= arguments.size()) {
                return fail("option " + std::string(name) + " needs a value");
            }
            value = arguments[++i];
        }
        const std::string shown = std::string(name) + " " + std::string(*value);
        if (name == "--server") {
            if (value->empty()) {
                return fail("--server needs a path");
            }
            options.server = std::string(*value);
        } else if (name == "--port") {
            const auto port = parseNumber<std::uint16_t>(*value);
            if (!port || *port == 0) {
                return fail("bad port: " + shown);
            }
            options.port = *port;
        } else if (name == "--pid") {
            const auto pid = parseNumber<int>(*value);
            if (!pid || *pid <= 0) {
                return fail("bad pid: " + shown);
            }
            options.pid = *pid;
        } else if (name == "--host") {
            if (*value != "127.0.0.1" && *value != "::1") {
                return fail("only loopback is allowed (127.0.0.1 or ::1): " + shown);
            }
            options.host = std::string(*value);
        } else if (name == "--duration") {
            const auto seconds = parseSeconds(*value);
            if (!seconds || *seconds == 0) {
                return fail("bad duration: " + shown);
            }
            options.durationSeconds = *seconds;
        } else if (name == "--clients") {
            const auto clients = parseNumber<std::uint32_t>(*value);
            if (!clients || *clients < 2 || *clients > 30000) {
                return fail("clients must be 2 to 30000: " + shown);
            }
            options.clients = *clients;
        } else if (name == "--seed") {
            const auto seed = parseNumber<std::uint64_t>(*value);
            if (!seed) {
                return fail("bad seed: " + shown);
            }
            options.seed = *seed;
            options.seedGiven = true;
        } else if (name == "--rate") {
            const auto rate = parseSeconds(*value);
            if (!rate || *rate == 0) {
                return fail("bad rate: " + shown);
            }
            options.rate = *rate;
        } else if (name == "--warmup") {
            const auto seconds = parseSeconds(*value);
            if (!seconds) {
                return fail("bad warm-up: " + shown);
            }
            options.warmupSeconds = *seconds;
        } else if (name == "--patience") {
            const auto seconds = parseSeconds(*value);
            if (!seconds || *seconds < 10) {
                return fail("patience must be at least 10 seconds, twice the send timeout: " +
                            shown);
            }
            options.patienceSeconds = *seconds;
        } else if (name == "--rss-tolerance-mib") {
            const auto mib = parseNumber<std::uint64_t>(*value);
            if (!mib) {
                return fail("bad memory tolerance: " + shown);
            }
            options.rssToleranceKiB = *mib * 1024;
        } else if (name == "--server-log") {
            options.serverLog = std::string(*value);
        } else if (name == "--progress") {
            const auto seconds = parseSeconds(*value);
            if (!seconds) {
                return fail("bad progress interval: " + shown);
            }
            options.progressSeconds = *seconds;
        } else {
            return fail("unknown option: " + std::string(name));
        }
    }
    if (options.pid != 0 && options.port == 0) {
        return fail("--pid goes with --port: a server this tool starts is measured anyway");
    }
    if (options.port != 0 && !options.server.empty()) {
        return fail("--server and --port exclude each other");
    }
    return outcome;
}

std::string_view usageText() noexcept {
    return R"(Usage: hubrik-soak [OPTIONS]

Chaos soak for hubrik-server over loopback: many clients connect, talk and misbehave at random
while a model of who is connected checks that every line reaches every live recipient whole,
once and in order, and that arrivals and departures are announced as they should be. At the
end every client leaves, and the server must hold no client, and no more descriptors, threads
or memory than after the warm-up. Exits 0 when nothing was lost or leaked, 1 on any violation,
2 on a usage error, 3 when the server could not be started or reached.

  --server PATH          server binary to start on a free port (default: hubrik-server next
                         to this tool, or one directory up)
  --port N               drive a server already listening on loopback port N instead; it must
                         have no other clients
  --pid PID              with --port: that server's pid, for the resource checks
  --host ADDR            127.0.0.1 (default) or ::1
  --duration SECONDS     length of the chaos phase (default 600)
  --clients N            client slots (default 200)
  --seed N               random seed (default: drawn and printed; give it to replay a run)
  --rate N               actions per second over all clients (default: clients / 2)
  --warmup SECONDS       traffic before the resource baseline is taken (default: a tenth of
                         the duration, 10 to 60 s)
  --patience SECONDS     longest wait for anything the server owes (default 30)
  --rss-tolerance-mib N  resident memory may end this much above the baseline (default 16)
  --server-log FILE      copy the started server's console to FILE
  --progress SECONDS     a progress line this often (default 10; 0: none)
  --help                 this text
)";
}

}  // namespace hubrik::soak
