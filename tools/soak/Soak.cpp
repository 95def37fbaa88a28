/*
 * Runs one soak from start to exit status. runSoak either starts a server child and learns its
 * port or uses one already listening, then takes a Driver through warm-up, baseline, chaos and
 * departure. During these phases the driver's tick callback triggers due upgrades, notices a dead
 * child and prints progress. The end checks compare resources with the baseline, ask a started
 * server for its client count and stop it. Faults from these steps collect in one Violations
 * object, which decides the result together with whether the run was interrupted.
 */
#include "soak/Soak.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "common/ProcessStatus.h"
#include "platform/DescriptorLimit.h"
#include "soak/Driver.h"
#include "soak/Report.h"
#include "soak/ServerChild.h"
#include "soak/Upgrades.h"

namespace hubrik::soak {

namespace {

using std::chrono::milliseconds;

/// The server binary: as given, or hubrik-server beside this tool, or one directory up, where
/// a build tree keeps it.
std::string findServer(const Options& options) {
    if (!options.server.empty()) {
        return options.server;
    }
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return "hubrik-server";
    }
    // Tried in order: for a tool at /b/tools/hubrik-soak these are /b/tools/hubrik-server,
    // /b/hubrik-server and /b/src/hubrik-server. A candidate that cannot be examined counts as
    // absent, since exists() then returns false.
    for (const auto& candidate : {self.parent_path() / "hubrik-server",
                                  self.parent_path().parent_path() / "hubrik-server",
                                  self.parent_path().parent_path() / "src" / "hubrik-server"}) {
        if (std::filesystem::exists(candidate, error)) {
            return candidate.string();
        }
    }
    // Nothing was found, so the place beside the tool is returned all the same; runSoak names it
    // when the start fails.
    return (self.parent_path() / "hubrik-server").string();
}

/// Waits until the server's descriptors and threads have stopped changing for a second, and
/// returns what it holds then.
std::optional<tools::Resources> settle(int pid, Clock::duration patience) {
    auto last = tools::readResources(pid);
    auto lastChange = Clock::now();
    const auto deadline = Clock::now() + patience;
    // lastChange starts at the call, so even a steady server is watched for a full second,
    // patience permitting. If the patience runs out first, the latest reading is returned although
    // it may still be moving.
    while (last && Clock::now() < deadline && Clock::now() - lastChange < std::chrono::seconds(1)) {
        std::this_thread::sleep_for(milliseconds(100));
        const auto now = tools::readResources(pid);
        if (!now) {
            return std::nullopt;
        }
        if (now->descriptors != last->descriptors || now->threads != last->threads) {
            lastChange = Clock::now();
        }
        last = now;
    }
    return last;
}

/// Waits until the server holds no more than `baseline` (memory within the tolerance), or the
/// patience runs out, and reports what was not given back.
std::optional<tools::Resources> expectGivenBack(int pid, const tools::Resources& baseline,
                                                std::uint64_t toleranceKiB,
                                                Clock::duration patience,
                                                Violations& violations) {
    const auto back = [&](const tools::Resources& now) {
        return now.descriptors <= baseline.descriptors && now.threads <= baseline.threads &&
               now.residentKiB <= baseline.residentKiB + toleranceKiB;
    };
    const auto deadline = Clock::now() + patience;
    auto now = tools::readResources(pid);
    // Polled because a server may need time to close descriptors and end threads after its clients
    // have gone; the first reading that passes ends the wait.
    while (now && !back(*now) && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(100));
        now = tools::readResources(pid);
    }
    if (!now) {
        violations.add(Violation::kServer, "the server's resources could not be read at the end");
        return now;
    }
    // Each figure is judged by itself on the last reading, so one call can add up to three
    // violations.
    if (now->descriptors > baseline.descriptors) {
        violations.add(Violation::kLeak, std::to_string(now->descriptors - baseline.descriptors) +
                                             " descriptors more than after the warm-up");
    }
    if (now->threads > baseline.threads) {
        violations.add(Violation::kLeak, std::to_string(now->threads - baseline.threads) +
                                             " threads more than after the warm-up");
    }
    // The message gives the whole growth, not just the part above the tolerance, in MiB rounded
    // down. With a baseline of 50000 KiB, a tolerance of 8192 and 60240 now, the limit of 58192 is
    // passed and 10240 / 1024 gives 10 MiB.
    if (now->residentKiB > baseline.residentKiB + toleranceKiB) {
        violations.add(Violation::kLeak,
                       std::to_string((now->residentKiB - baseline.residentKiB) / 1024) +
                           " MiB more resident memory than after the warm-up");
    }
    return now;
}

/// A tolerance that lets any memory figure pass.
constexpr std::uint64_t kNotCompared = std::uint64_t{1} << 50;

/// N from "clients=N" in a "Stats:" line.
std::optional<std::uint64_t> clientsIn(const std::string& stats) {
    const auto at = stats.find(" clients=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // Nine is the length of " clients=", so in " clients=12 x" parsing starts at the 1, stops at
    // the space and gives 12. No digits, or a number too large for 64 bits, gives none.
    const char* first = stats.data() + at + 9;
    const auto [stop, error] = std::from_chars(first, stats.data() + stats.size(), value);
    if (error != std::errc{} || stop == first) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int runSoak(const Options& options, std::ostream& out) {
    // Comes before the server is started, because a child process inherits its parent's resource
    // limits.
    platform::raiseDescriptorLimit();
    const Clock::duration patience = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.patienceSeconds));
    // seedGiven tells an explicit seed of 0 from none at all. A drawn seed is printed in the
    // opening line below, so it can be given again with --seed.
    const std::uint64_t seed = options.seedGiven ? options.seed : std::random_device{}();

    // Stays null when a port was given, which means a server already runs. Its resources are then
    // read only if a pid was given too.
    std::unique_ptr<ServerChild> server;
    std::uint16_t port = options.port;
    int pid = options.pid;
    std::string serverPath;
    // With --upgrade-every: the server's admin socket, in a directory of the soak's own.
    std::optional<std::filesystem::path> adminDir;
    std::unique_ptr<Upgrades> upgrades;
    if (port == 0) {
        serverPath = findServer(options);
        std::vector<std::string> extra;
        if (options.upgradeEverySeconds > 0) {
            std::string pattern =
                (std::filesystem::temp_directory_path() / "hubrik-soak-XXXXXX").string();
            // mkdtemp replaces the X's in place, so `pattern` must be writable and afterwards
            // holds the real directory name.
            if (::mkdtemp(pattern.data()) == nullptr) {
                out << "hubrik-soak: cannot make a directory for the admin socket\n";
                return kNoServer;
            }
            adminDir = pattern;
            const std::string socket = (*adminDir / "admin.sock").string();
            extra = {"--admin-socket", socket};
            upgrades = std::make_unique<Upgrades>(
                socket, std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(options.upgradeEverySeconds)));
        }
        server = std::make_unique<ServerChild>(serverPath, options.serverLog, extra);
        if (!server->started()) {
            out << "hubrik-soak: cannot start " << serverPath << ": " << server->error() << "\n";
            return kNoServer;
        }
        const auto bound = server->waitForPort(milliseconds(10000));
        if (!bound) {
            out << "hubrik-soak: " << serverPath << " printed no listening line\n";
            for (const std::string& line : server->errorLines()) {
                out << "  " << line << "\n";
            }
            return kNoServer;
        }
        port = *bound;
        pid = server->pid();
    }
    out << "hubrik-soak: seed " << seed << ", " << options.clients << " clients, "
        << options.durationSeconds << " s (warm-up " << options.effectiveWarmup() << " s), "
        << options.effectiveRate() << " actions/s, server "
        << (server ? serverPath + " (pid " + std::to_string(pid) + ")" : "already running")
        << " on " << options.host << " port " << port << std::endl;

    Random random(seed);
    Violations violations;
    Totals totals;
    Driver driver(options, port, random, violations, totals);
    auto lastProgress = Clock::now();
    const auto started = Clock::now();
    driver.onTick([&] {
        // A dead server is not asked to upgrade, which would only add a failed upgrade to the
        // violation below. The pid is read again after each tick because a successful upgrade
        // moves service to another process.
        if (upgrades && server && !server->hasExited()) {
            upgrades->tick(*server, violations);
            // The figures are the serving process's.
            pid = server->pid();
        }
        if (server && server->hasExited()) {
            violations.add(Violation::kServer, "the server ended during the soak, status " +
                                                   std::to_string(server->exitStatus().value_or(-1)));
            return false;
        }
        // Zero turns progress lines off. The next one is timed from this one, so a late tick
        // causes no burst to catch up.
        if (options.progressSeconds > 0 &&
            Clock::now() - lastProgress >= std::chrono::duration<double>(options.progressSeconds)) {
            lastProgress = Clock::now();
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(lastProgress - started).count();
            out << "[" << elapsed << " s] " << driver.progress();
            if (const auto held = pid > 0 ? tools::readResources(pid) : std::nullopt) {
                out << "; server holds " << held->describe();
            }
            out << std::endl;
        }
        return true;
    });

    ResourceFigures resources;
    resources.toleranceKiB = options.rssToleranceKiB;
    RunFigures run;
    run.seed = seed;
    run.clients = options.clients;

    // Warm-up: the same chaos, so the server has grown whatever it keeps for reuse (thread
    // stacks, heap arenas) before the baseline is taken.
    bool going = driver.chaos(options.effectiveWarmup()) && driver.calm() &&
                 driver.everyoneLeaves();
    // The baseline is taken with every client gone, the same state in which the final reading is
    // made. Without a pid there is no baseline and the resource comparison is skipped.
    if (going && pid > 0) {
        resources.baseline = settle(pid, patience);
        out << "baseline:   " << (resources.baseline ? resources.baseline->describe() : "unreadable")
            << std::endl;
    }
    const auto chaosStart = Clock::now();
    // A false from any phase skips the later ones, because && stops there; stopping the server and
    // printing the report still happen.
    going = going && driver.chaos(options.durationSeconds);
    run.seconds = std::chrono::duration<double>(Clock::now() - chaosStart).count();
    going = going && driver.calm() && driver.everyoneLeaves() && driver.probeEmptyRegistry();
    // Must be worked out before the server is stopped below, as hasExited() would then be true. A
    // started server that died by itself makes the run a failure, not an interrupted one.
    run.interrupted = stopRequested && (!server || !server->hasExited());

    if (going && resources.baseline) {
        // A sanitizer holds extra memory of its own, such as freed blocks kept back, so resident
        // size says little about leaks there. Descriptors and threads are still compared.
        resources.memoryCompared = !tools::runsSanitized(pid);
        resources.final = expectGivenBack(pid, *resources.baseline,
                                          resources.memoryCompared ? options.rssToleranceKiB
                                                                   : kNotCompared,
                                          patience, violations);
    }
    if (server) {
        if (going) {
            run.stats = server->requestStats(milliseconds(10000));
            const auto clients = run.stats ? clientsIn(*run.stats) : std::nullopt;
            if (!clients) {
                violations.add(Violation::kServer, "no Stats line on SIGUSR1");
            } else if (*clients != 0) {
                violations.add(Violation::kRegistryNotEmpty,
                               "with everybody gone the server counts " + std::to_string(*clients) +
                                   " clients");
            }
        }
        // Counted before the server is asked to stop: what it prints on the way out is no
        // figure of the soak.
        run.console = server->counts();
        // Read before stop(), which ends the process. A server that was already gone is not
        // charged with a bad stop as well.
        const bool wasRunning = !server->hasExited();
        const int status = server->stop(milliseconds(10000));
        if (wasRunning && (status != 0 || !server->printed("Server stopped on SIGTERM."))) {
            violations.add(Violation::kServer, "the server did not stop cleanly on SIGTERM, status " +
                                                   std::to_string(status));
        }
        // Read after the stop, so that errors printed while shutting down count too; each line is
        // a violation of its own.
        for (const std::string& line : server->errorLines()) {
            violations.add(Violation::kServer, "standard error: " + line);
        }
    }
    run.linesChecked = driver.ledger().linesChecked();
    if (upgrades) {
        out << "upgrades:   " << upgrades->done() << " (the longest hand-over "
            << upgrades->longestMs() << " ms)" << std::endl;
    }
    // Removed only after the server, whose socket lies inside, has been stopped. A failed removal
    // does not change the result.
    if (adminDir) {
        std::error_code ignored;
        std::filesystem::remove_all(*adminDir, ignored);
    }
    printReport(out, run, totals, resources, violations);
    // An interrupted run never passes, even with no violations, since its checks were not all
    // completed.
    return violations.total() == 0 && !run.interrupted ? kPassed : kViolations;
}

}  // namespace hubrik::soak
