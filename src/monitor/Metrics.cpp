/*
 * Renders the server's counters and gauges in the Prometheus text format. One table ties each
 * counter to its family, help and label, and its order shapes the output, since a header is
 * written wherever the family changes from one row to the next. The counts by reason are read from
 * the same table, so their names match the exported labels. Each value is fetched by its own call
 * while the server runs, so the figures of one answer need not belong to a single instant.
 */
#include "monitor/Metrics.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "Version.h"
#include "console/Console.h"
#include "eventlog/EventLog.h"
#include "server/Bans.h"
#include "server/LiveLimits.h"
#include "stats/Counters.h"

namespace hubrik::monitor {

namespace {

using counters::Counter;

/// How one server counter is exported. Counters that share a family differ by their label.
struct CounterExport {
    Counter counter;
    std::string_view family;  ///< empty: the sum of the reasons after it, exported as them
    // Printed from the first row of a family only; the rows after it leave it empty.
    std::string_view help;
    // Goes between the braces as it stands, so the quotes belong to it. countsByReason also relies
    // on a reason label being the row's only label and ending in its closing quote.
    std::string_view label;  ///< `name="value"`, or empty
};

// One entry per counter, in the enum's order: a counter added to the enum must be exported.
constexpr std::array kCounterExports{
    CounterExport{Counter::kAccepted, "hubrik_connections_accepted_total",
                  "Connections accepted.", ""},
    CounterExport{Counter::kRefused, "hubrik_connections_refused_total",
                  "Connections turned away, for any reason.", ""},
    CounterExport{Counter::kLinesIn, "hubrik_lines_received_total",
                  "Lines received from clients.", ""},
    CounterExport{Counter::kLinesOut, "hubrik_lines_sent_total",
                  "Lines written whole to clients.", ""},
    CounterExport{Counter::kBytesIn, "hubrik_received_bytes_total",
                  "Bytes of received lines, line terminators excluded.", ""},
    CounterExport{Counter::kBytesOut, "hubrik_sent_bytes_total",
                  "Bytes of lines written to clients.", ""},
    // A family is the sum of its labelled samples, so the total is left out: a sum over the
    // reasons gives it.
    CounterExport{Counter::kSendFailures, "", "", ""},
    CounterExport{Counter::kSendFailedPeerGone, "hubrik_send_failures_total",
                  "Clients dropped for a failed write, by reason: peer_gone (the peer had gone "
                  "already, an ordinary departure), send_timeout (lines not taken within the "
                  "send timeout), other.",
                  R"(reason="peer_gone")"},
    CounterExport{Counter::kSendFailedTimeout, "hubrik_send_failures_total", "",
                  R"(reason="send_timeout")"},
    CounterExport{Counter::kSendFailedOther, "hubrik_send_failures_total", "",
                  R"(reason="other")"},
    CounterExport{Counter::kLongLines, "hubrik_long_lines_total",
                  "Clients disconnected for an over-long line.", ""},
    CounterExport{Counter::kUnknownDestinations, "hubrik_unknown_destinations_total",
                  "Lines dropped for a destination no client holds.", ""},
    CounterExport{Counter::kThrottled, "hubrik_throttled_total",
                  "Times a client's input was held back by the line rate.", ""},
    CounterExport{Counter::kRefusedNoFreeId, "hubrik_refusals_total",
                  "Connections turned away, by reason; together they make the refused total.",
                  R"(reason="no_free_id")"},
    CounterExport{Counter::kRefusedClientLimit, "hubrik_refusals_total", "",
                  R"(reason="client_limit")"},
    CounterExport{Counter::kRefusedPerAddress, "hubrik_refusals_total", "",
                  R"(reason="per_address")"},
    CounterExport{Counter::kRefusedVersion, "hubrik_refusals_total", "", R"(reason="version")"},
    CounterExport{Counter::kRefusedHandshake, "hubrik_refusals_total", "",
                  R"(reason="handshake")"},
    CounterExport{Counter::kRefusedWaiting, "hubrik_refusals_total", "", R"(reason="waiting")"},
    CounterExport{Counter::kRefusedProxyHeader, "hubrik_refusals_total", "",
                  R"(reason="proxy_header")"},
    CounterExport{Counter::kRefusedBanned, "hubrik_refusals_total", "", R"(reason="banned")"},
    CounterExport{Counter::kRefusedDraining, "hubrik_refusals_total", "",
                  R"(reason="draining")"},
    CounterExport{Counter::kKicks, "hubrik_kicks_total",
                  "Clients disconnected by an operator's kick or ban.", ""},
    CounterExport{Counter::kBansSet, "hubrik_bans_total", "Bans set by operators.", ""},
};
// The array's size is deduced from its rows, so a new counter without a row stops the build here.
// Only the sizes are compared: listing each counter once, and in order, rests with whoever edits
// the table.
static_assert(kCounterExports.size() == static_cast<std::size_t>(Counter::kCount),
              "every counter needs an export");

// Must come once per family and before its samples. The help text is written unescaped, so it has
// to be free of line breaks and backslashes.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// A label of reason="banned" and a value of 3 give hubrik_refusals_total{reason="banned"} 3; with
// an empty label the braces are left out too, as the name alone is then the whole series.
void appendSample(std::string& out, std::string_view name, std::string_view label,
                  std::uint64_t value) {
    out.append(name);
    if (!label.empty()) {
        out.append("{").append(label).append("}");
    }
    out.append(" ").append(std::to_string(value)).append("\n");
}

// For values with a fraction: 12.34567 is written as 12.346. Fixed notation keeps all the whole
// seconds of a large number such as a start time, where a short general format would round them
// away. snprintf cuts what does not fit in the buffer and still terminates it.
void appendSample(std::string& out, std::string_view name, double value) {
    std::array<char, 32> text{};
    (void)std::snprintf(text.data(), text.size(), "%.3f", value);
    out.append(name).append(" ").append(text.data()).append("\n");
}

// For a family with a single unlabelled whole number, as it writes the header every time; calling
// it twice with one name would repeat that header.
void appendGauge(std::string& out, std::string_view name, std::string_view help,
                 std::uint64_t value) {
    appendHeader(out, name, "gauge", help);
    appendSample(out, name, "", value);
}

}  // namespace

// Gives the reasons in table order, those still at zero included. A family that is unknown, or has
// no reason labels, gives an empty list.
std::vector<ReasonCount> countsByReason(std::string_view family) {
    constexpr std::string_view kPrefix = R"(reason=")";
    std::vector<ReasonCount> counts;
    for (const CounterExport& entry : kCounterExports) {
        if (entry.family == family && entry.label.starts_with(kPrefix)) {
            // For reason="banned" the prefix takes the first eight characters, leaving banned and
            // the closing quote, which the next step removes. The view points into a string
            // literal of the table, so it stays valid after the return.
            std::string_view reason = entry.label.substr(kPrefix.size());
            reason.remove_suffix(1);  // the closing quote
            counts.push_back({reason, counters::total(entry.counter)});
        }
    }
    return counts;
}

std::string renderMetrics(const std::optional<ProcessStats>& process, bool ready) {
    std::string out;
    // A starting size that saves regrowing the string piece by piece; it is no limit on the
    // output.
    out.reserve(6144);
    appendHeader(out, "hubrik_build_info", "gauge",
                 "Always 1; the label names the running server's version.");
    out.append("hubrik_build_info{version=\"").append(build::kVersion).append("\"} 1\n");
    appendGauge(out, "hubrik_ready",
                "1 while the server listens and admits clients, 0 while it drains or stops.",
                ready ? 1 : 0);
    for (std::size_t i = 0; i < kCounterExports.size(); ++i) {
        const CounterExport& entry = kCounterExports[i];
        // The row for the sum of send failures has no family name to export under. Skipping it
        // does no harm to the header check below: its empty family differs from that of the row
        // after it, which therefore still gets a header.
        if (entry.family.empty()) {
            continue;
        }
        // A family's samples stay together under one header.
        if (i == 0 || kCounterExports[i - 1].family != entry.family) {
            appendHeader(out, entry.family, "counter", entry.help);
        }
        appendSample(out, entry.family, entry.label, counters::total(entry.counter));
    }
    appendHeader(out, "hubrik_event_log_lost_total", "counter",
                 "Events the event log could not write.");
    // This total comes from the event log and not from the counter table, so it needs its own
    // header and does not appear in countsByReason.
    appendSample(out, "hubrik_event_log_lost_total", "", eventlog::processLog().lostEvents());
    appendGauge(out, "hubrik_clients", "Clients connected now.", counters::clientsNow());
    appendGauge(out, "hubrik_max_clients",
                "The client limit in force now (--max-clients, or as the admin socket set it).",
                limits::current().maxClients);
    appendGauge(out, "hubrik_clients_peak", "Most clients connected at once since the start.",
                counters::peakClients());
    appendGauge(out, "hubrik_bans_in_force", "Bans that apply now.", bans::inForce());
    appendGauge(out, "hubrik_console_backlog_bytes",
                "Console output printed and not yet written to standard output.",
                console::backlogBytes());
    appendGauge(out, "hubrik_console_backlog_limit_bytes",
                "Console output held at most before printing threads wait for it.",
                console::backlogLimitBytes());
    // Without process figures the answer ends here, still complete for the server itself. The
    // series below are then absent, which a reader can tell apart from a real zero.
    if (!process) {
        return out;
    }
    appendGauge(out, "hubrik_threads", "Threads of the server process.", process->threads);
    appendGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                process->residentBytes);
    appendGauge(out, "process_open_fds", "Number of open file descriptors.", process->openFds);
    appendGauge(out, "process_max_fds", "Maximum number of open file descriptors.",
                process->maxFds);
    appendHeader(out, "process_start_time_seconds", "gauge",
                 "Start time of the process since unix epoch in seconds.");
    // Written with the overload for fractions, as is the CPU time below; appendGauge takes whole
    // numbers and would drop the part after the point.
    appendSample(out, "process_start_time_seconds", process->startTimeSeconds);
    appendHeader(out, "process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.");
    appendSample(out, "process_cpu_seconds_total", process->cpuSeconds);
    return out;
}

}  // namespace hubrik::monitor
