#include "soak/Options.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "common/CommandLine.h"

namespace hubrik::soak {

namespace {

using tools::complainWith;
using tools::ReadValue;
using tools::ValueOption;

/// A wrong value is refused with `complaint`, then the option and its value as given.
std::function<std::string(std::string_view, std::string_view)> complain(const char* complaint) {
    return [complaint](std::string_view name, std::string_view given) {
        return std::string(complaint) + ": " + std::string(name) + " " + tools::printable(given);
    };
}

// The smallest positive double: as a lower bound it shuts out zero without excluding any useful
// value.
constexpr double kAboveZero = std::numeric_limits<double>::denorm_min();
constexpr double kNoLimit = std::numeric_limits<double>::max();

// The returned reader holds a reference to `field`, so the field must outlive it. An empty text is
// refused before the assignment, leaving the default untouched.
ReadValue readText(std::string& field, bool emptyAllowed) {
    return [&field, emptyAllowed](std::string_view value) {
        if (value.empty() && !emptyAllowed) {
            return false;
        }
        field = std::string(value);
        return true;
    };
}

// Compares the text itself and resolves no names, so "localhost" is refused too.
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

// Dividing by 2.0 keeps the half: 3 clients give 1.5 actions per second, 200 give 100. The floor
// of 1.0 matters for an Options built by hand with fewer than 2 clients.
double Options::effectiveRate() const noexcept {
    return rate > 0 ? rate : std::max(1.0, clients / 2.0);
}

// Zero is a real choice, no warm-up, so only a negative value selects the default. A duration of
// 600 gives 60, 300 gives 30, and 50 gives 10 because the tenth, 5, is below the minimum.
double Options::effectiveWarmup() const noexcept {
    return warmupSeconds >= 0 ? warmupSeconds : std::clamp(durationSeconds / 10, 10.0, 60.0);
}

ParseResult parseOptions(std::span<const std::string_view> arguments) {
    using tools::readReal;
    using tools::readWhole;
    Options options;
    // Counted in MiB on the command line, so that in KiB it still fits.
    std::uint64_t toleranceMiB = options.rssToleranceKiB / 1024;
    constexpr auto kMaxPid = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // Checked in this order, the order of the help, once every argument has been sorted out.
    std::vector<ValueOption> valued{
        {"--server", readText(options.server, false), complainWith("--server needs a path")},
        {"--port", readWhole(options.port, 1, 65535), complain("bad port")},
        {"--pid", readWhole(options.pid, 1, kMaxPid), complain("bad pid")},
        {"--host", readLoopback(options.host),
         complain("only loopback is allowed (127.0.0.1 or ::1)")},
        {"--duration", readReal(options.durationSeconds, kAboveZero, kNoLimit),
         complain("bad duration")},
        {"--clients", readWhole(options.clients, 2, 30000), complain("clients must be 2 to 30000")},
        {"--seed", readWhole(options.seed, 0, std::numeric_limits<std::uint64_t>::max()),
         complain("bad seed")},
        {"--rate", readReal(options.rate, kAboveZero, kNoLimit), complain("bad rate")},
        {"--warmup", readReal(options.warmupSeconds, 0, kNoLimit), complain("bad warm-up")},
        {"--patience", readReal(options.patienceSeconds, 10, kNoLimit),
         complain("patience must be at least 10 seconds, twice the send timeout")},
        {"--rss-tolerance-mib",
         readWhole(toleranceMiB, 0, std::numeric_limits<std::uint64_t>::max() / 1024),
         complain("bad memory tolerance")},
        {"--server-log", readText(options.serverLog, true), complainWith("")},
        {"--progress", readReal(options.progressSeconds, 0, kNoLimit),
         complain("bad progress interval")},
        {"--upgrade-every", readReal(options.upgradeEverySeconds, 1, kNoLimit),
         complain("upgrades must be at least 1 second apart")},
    };

    tools::CommandLine commandLine;
    commandLine.app().set_help_flag("-h,--help");
    commandLine.addValues(valued);
    if (auto answer = commandLine.parseAndRead(arguments, valued)) {
        return tools::asResult<Options>(std::move(*answer));
    }
    options.seedGiven = commandLine.given("--seed");
    options.rssToleranceKiB = toleranceMiB * 1024;
    if (options.pid != 0 && options.port == 0) {
        return tools::UsageError{
            "--pid goes with --port: a server this tool starts is measured anyway"};
    }
    if (options.port != 0 && !options.server.empty()) {
        return tools::UsageError{"--server and --port exclude each other"};
    }
    if (options.port != 0 && options.upgradeEverySeconds > 0) {
        return tools::UsageError{
            "--upgrade-every upgrades a server this tool starts, not --port's"};
    }
    return options;
}

// The defaults and ranges in this text are written by hand. Changing one in Options, in the table
// or in the getters means changing it here as well.
std::string_view usageText() noexcept {
    return R"(Usage: hubrik-soak [OPTIONS]

Chaos soak for hubrik-server over loopback: many clients connect, talk and misbehave at random
while a model of who is connected checks that every line reaches every live recipient whole,
once and in order, and that arrivals and departures are announced as they should be. At the
end every client leaves, and the server must hold no client, and no more descriptors, threads
or memory than after the warm-up. Exits 0 when nothing was lost or leaked, 1 on any violation,
64 on a usage error, 3 when the server could not be started or reached.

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
