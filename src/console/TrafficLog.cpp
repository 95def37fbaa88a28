/*
 * Keeps one process-wide traffic mode and prints a relayed line as that mode asks. Text from
 * outside becomes a mode through parseTrafficLog, setTrafficLog stores it, and printReflected
 * loads it again for each line that has recipients.
 */
#include "console/TrafficLog.h"

#include "console/Console.h"
#include "platform/Memory.h"

namespace hubrik::console {

namespace {
std::atomic<TrafficLog> processTrafficLog{TrafficLog::kAll};
}  // namespace

std::optional<TrafficLog> parseTrafficLog(std::string_view text) noexcept {
    if (text == "all") {
        return TrafficLog::kAll;
    }
    if (text == "summary") {
        return TrafficLog::kSummary;
    }
    if (text == "none") {
        return TrafficLog::kNone;
    }
    return std::nullopt;
}

void setTrafficLog(TrafficLog mode) noexcept {
    processTrafficLog.store(mode, std::memory_order_relaxed);
}

TrafficLog trafficLog() noexcept { return processTrafficLog.load(std::memory_order_relaxed); }

void appendRecipientCount(std::string& line, std::size_t recipients) {
    line.append(" (to ").append(std::to_string(recipients));
    line.append(recipients == 1 ? " client)" : " clients)");
}

void printReflected(std::string_view line, std::size_t recipients) {
    // Without this return, summary mode would print a line ending in "(to 0 clients)".
    if (recipients == 0) {
        return;
    }
    switch (trafficLog()) {
    case TrafficLog::kAll:
        printLineTimes(line, recipients);
        break;
    case TrafficLog::kSummary: {
        // One buffer per printing thread, so threads need no lock here and the capacity carries
        // over between calls; assign() replaces the previous line.
        thread_local std::string once;
        once.assign(line);
        appendRecipientCount(once, recipients);
        printLine(once);
        // A whole client list under --log-field-limit 0 is no reason to keep its copy.
        platform::keepUpTo(once, 4096);
        break;
    }
    case TrafficLog::kNone:
        break;
    }
}

}  // namespace hubrik::console
