#include "soak/Options.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "common/CommandLine.h"

namespace hubrik::soak {

namespace {

using tools::ReadValue;

/// An option that takes a value. A wrong value is refused with `complaint`, then the option
/// and its value as given unless `showValue` is false.
struct ValueOption {
    const char* name;
    const char* complaint;
    ReadValue read;
    bool showValue = true;
    std::string given{};
};

constexpr double kAboveZero = std::numeric_limits<double>::denorm_min();
constexpr double kNoLimit = std::numeric_limits<double>::max();

ReadValue readText(std::string& field, bool emptyAllowed) {
    return [&field, emptyAllowed](std::string_view value) {
        if (value.empty() && !emptyAllowed) {
            return false;
        }
        field = std::string(value);
        return true;
    };
}

ReadValue readLoopback(std::string& field) {
    return [&field](std::string_view value) {
        if (value != "127.0.0.1" && value != "::1") {
            return false;
        }
        field = std::string(value);
        return true;
    };
}

}  // namespace

double Options::effectiveRate() const noexcept {
    return rate > 0 ? rate : std::max(1.0, clients / 2.0);
}

double Options::effectiveWarmup() const noexcept {
    return warmupSeconds >= 0 ? warmupSeconds : std::clamp(durationSeconds / 10, 10.0, 60.0);
}

ParseOutcome parseOptions(std::span<const std::string_view> arguments) {
    using tools::readReal;
    using tools::readWhole;
    ParseOutcome outcome;
    Options& options = outcome.options;
    // Counted in MiB on the command line, so that in KiB it still fits.
    std::uint64_t toleranceMiB = options.rssToleranceKiB / 1024;
    constexpr auto kMaxPid = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // Checked in this order, the order of the help, once every argument has been sorted out.
    std::vector<ValueOption> valued{
        {"--server", "--server needs a path", readText(options.server, false), false},
        {"--port", "bad port", readWhole(options.port, 1, 65535)},
        {"--pid", "bad pid", readWhole(options.pid, 1, kMaxPid)},
        {"--host", "only loopback is allowed (127.0.0.1 or ::1)", readLoopback(options.host)},
        {"--duration", "bad duration", readReal(options.durationSeconds, kAboveZero, kNoLimit)},
        {"--clients", "clients must be 2 to 30000", readWhole(options.clients, 2, 30000)},
        {"--seed", "bad seed", readWhole(options.seed, 0, std::numeric_limits<std::uint64_t>::max())},
        {"--rate", "bad rate", readReal(options.rate, kAboveZero, kNoLimit)},
        {"--warmup", "bad warm-up", readReal(options.warmupSeconds, 0, kNoLimit)},
        {"--patience", "patience must be at least 10 seconds, twice the send timeout",
         readReal(options.patienceSeconds, 10, kNoLimit)},
        {"--rss-tolerance-mib", "bad memory tolerance",
         readWhole(toleranceMiB, 0, std::numeric_limits<std::uint64_t>::max() / 1024)},
        {"--server-log", "", readText(options.serverLog, true)},
        {"--progress", "bad progress interval", readReal(options.progressSeconds, 0, kNoLimit)},
        {"--upgrade-every", "upgrades must be at least 1 second apart",
         readReal(options.upgradeEverySeconds, 1, kNoLimit)},
    };

    tools::CommandLine commandLine;
    CLI::App& app = commandLine.app();
    app.set_help_flag("-h,--help");
    for (ValueOption& option : valued) {
        app.add_option(option.name, option.given);
    }
    const tools::Parsed parsed = commandLine.parse(arguments);
    if (parsed.request == tools::Parsed::Request::kHelp) {
        outcome.command = Command::ShowHelp;
        return outcome;
    }
    if (!parsed.error.empty()) {
        outcome.error = parsed.error;
        return outcome;
    }
    for (const ValueOption& option : valued) {
        if (app.count(option.name) > 0 && !option.read(option.given)) {
            outcome.error = option.complaint;
            if (option.showValue) {
                outcome.error += ": " + std::string(option.name) + " " +
                                 tools::printable(option.given);
            }
            return outcome;
        }
    }
    options.seedGiven = app.count("--seed") > 0;
    options.rssToleranceKiB = toleranceMiB * 1024;
    if (options.pid != 0 && options.port == 0) {
        outcome.error = "--pid goes with --port: a server this tool starts is measured anyway";
    } else if (options.port != 0 && !options.server.empty()) {
        outcome.error = "--server and --port exclude each other";
    } else if (options.port != 0 && options.upgradeEverySeconds > 0) {
        outcome.error = "--upgrade-every upgrades a server this tool starts, not --port's";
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

Options take their value as --name VALUE or --name=VALUE; given twice, the later one counts.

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
  --upgrade-every SECONDS
                         hand the server over to its own binary this often (admin upgrade,
                         at least 1 s apart); every upgrade must succeed unnoticed
  -h, --help             this text
)";
}

}  // namespace hubrik::soak
