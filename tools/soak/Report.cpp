/*
 * Prints the figures of a finished run as a text report that closes with PASS or FAIL. It only
 * reads: the caller fills the run, totals, resource and violation figures beforehand. Optional
 * figures decide which parts appear, so a run that lacks the server's console or its Stats line
 * gets a shorter report. The verdict rests on the number of violations and on whether the run was
 * interrupted.
 */
#include "soak/Report.h"

namespace hubrik::soak {

namespace {

// One decimal in integer arithmetic, cut off rather than rounded: 1536 KiB leaves 512, and 512 *
// 10 / 1024 is 5, so "1.5 MiB". 2047 KiB gives "1.9 MiB".
std::string mib(std::uint64_t kib) {
    return std::to_string(kib / 1024) + "." + std::to_string((kib % 1024) * 10 / 1024) + " MiB";
}

}  // namespace

void printReport(std::ostream& out, const RunFigures& run, const Totals& totals,
                 const ResourceFigures& resources, const Violations& violations) {
    out << "\n== hubrik-soak report (seed " << run.seed << ") ==\n";
    // The cast drops the fraction, so 59.9 seconds are shown as 59.
    out << "clients:    " << run.clients << " slots for " << static_cast<long>(run.seconds)
        << " s; " << totals.connections << " connections, " << totals.joined << " joined, "
        << totals.refused << " refused as they should be, " << totals.peakClients
        << " at most at once\n";
    out << "lines:      " << totals.linesSent << " sent (" << totals.broadcasts << " to everyone, "
        << totals.directLines << " to one other, " << totals.selfLines << " to itself, "
        << totals.statusLines << " status and info, " << totals.binaryLines << " binary, "
        << totals.carriedOver << " with fields carried over); " << run.linesChecked
        << " deliveries checked\n";
    out << "faults:     ";
    // Empty before the first fault and ", " from then on, so the list neither starts nor ends with
    // a comma.
    const char* separator = "";
    // The index is the Fault value itself, so the order of the enum is the order of the list.
    for (std::size_t kind = 0; kind < totals.faults.size(); ++kind) {
        out << separator << faultName(static_cast<Fault>(kind)) << " " << totals.faults[kind];
        separator = ", ";
    }
    out << "\n";
    // The longest drop means something only if a client was made to get stuck.
    if (totals.faults[static_cast<std::size_t>(Fault::kStuck)] > 0) {
        out << "            longest from stuck to announced gone: "
            << totals.longestStuckDrop.count() << " ms\n";
    }
    out << "soak:       slowest pass over its clients " << totals.slowestStep.count() << " ms\n";
    // Present if runSoak() started the server itself. The console of a server that was already
    // running cannot be read.
    if (run.console) {
        const ConsoleCounts& c = *run.console;
        out << "server:     " << c.lines << " console lines; " << c.sendFailures
            << " send failures, " << c.longLines << " over-long lines, " << c.unknownDestinations
            << " unknown destinations, " << c.handlerFailures << " handler failures, "
            << c.farewellFailures << " failed farewells, " << c.acceptFailures
            << " accept failures\n";
        for (const std::string& line : c.notable) {
            out << "            " << line << "\n";
        }
    }
    if (run.stats) {
        out << "            " << *run.stats << "\n";
    }
    // Growth can be told only from two readings, so both are needed.
    if (resources.baseline && resources.final) {
        out << "resources:  after warm-up " << resources.baseline->describe() << "; at the end "
            << resources.final->describe()
            << (resources.memoryCompared
                    ? " (memory may be " + mib(resources.toleranceKiB) + " higher)\n"
                    : " (memory not compared: the server runs under a sanitizer)\n");
    } else {
        out << "resources:  not measured (no pid of the server)\n";
    }
    // Lost lines and leaks are shown even at 0, as they are the main questions of a soak. The
    // breakdown further down lists only the kinds that occurred, these two included.
    out << "lines lost: " << violations.count(Violation::kLostLine) << "\n";
    out << "leaked:     " << violations.count(Violation::kLeak) << "\n";
    out << "violations: " << violations.total() << "\n";
    // kCount closes the enum and is no violation itself, so it serves as the bound.
    for (std::size_t kind = 0; kind < static_cast<std::size_t>(Violation::kCount); ++kind) {
        if (const auto count = violations.count(static_cast<Violation>(kind)); count > 0) {
            out << "  " << violationName(static_cast<Violation>(kind)) << ": " << count << "\n";
        }
    }
    if (!violations.details().empty()) {
        out << "first ones:\n";
        for (const std::string& detail : violations.details()) {
            out << "  - " << detail << "\n";
        }
    }
    if (run.interrupted) {
        out << "INTERRUPTED\n";
    }
    // An interrupted run fails even without violations, because its checks were not all made.
    // runSoak() uses the same condition for its exit status, and the two must stay in step.
    out << (violations.total() == 0 && !run.interrupted ? "PASS" : "FAIL") << std::endl;
}

}  // namespace hubrik::soak
