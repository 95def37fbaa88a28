#include "monitor/ServerStatus.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Version.h"
#include "admin/Timestamp.h"
#include "console/Console.h"
#include "handler/SharedLine.h"
#include "monitor/Lobby.h"
#include "monitor/Metrics.h"
#include "monitor/ProcessStats.h"
#include "monitor/TextForJson.h"
#include "net/SocketOptions.h"
#include "protocol/Messages.h"
#include "server/Bans.h"
#include "server/LiveLimits.h"
#include "server/ServerOptions.h"
#include "stats/Counters.h"

namespace hubrik::monitor {

namespace {

nlohmann::json byReason(std::string_view family) {
    nlohmann::json counts = nlohmann::json::object();
    for (const ReasonCount& entry : countsByReason(family)) {
        counts[std::string(entry.reason)] = entry.count;
    }
    return counts;
}

/// When the process started, to the second; none when /proc could not say. Read until it
/// has been read once: it never changes, and reading the process's figures walks its
/// descriptors, thousands of them on a full server.
std::optional<std::chrono::system_clock::time_point> processStart() {
    static std::atomic<std::int64_t> knownSeconds{0};  // 0: not read yet
    std::int64_t seconds = knownSeconds.load(std::memory_order_relaxed);
    if (seconds == 0) {
        const auto process = readProcessStats();
        if (!process) {
            return std::nullopt;
        }
        seconds = static_cast<std::int64_t>(std::floor(process->startTimeSeconds));
        knownSeconds.store(seconds, std::memory_order_relaxed);
    }
    return std::chrono::system_clock::time_point(std::chrono::seconds{seconds});
}

nlohmann::json serverFields(std::chrono::system_clock::time_point now, bool ready) {
    nlohmann::json server = {{"version", build::kVersion},
                             {"ready", ready},
                             {"admin_socket", !options().adminSocket.empty()}};
    if (const auto started = processStart()) {
        server["start_time"] =
            std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count();
        server["started_at"] = formatUtc(*started);
        server["uptime_seconds"] =
            std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
    }
    return server;
}

/// An option's value as the options show it (the live ones' too, through limits::inForce).
nlohmann::json shownOption(std::string_view name, const ServerOptions& given) {
    const auto value = optionValue(name, given);
    return value ? limits::toJson(*value) : nlohmann::json(nullptr);
}

/// The limits that only a restart changes, under the names of their options where they have
/// one; those without are the server's own constants.
nlohmann::json fixedLimits() {
    const ServerOptions& given = options();
    return {
        {"send-timeout-seconds",
         std::chrono::duration<double>(net::kSendTimeout).count()},
        {"max-line-bytes", protocol::kMaxLineBytes},
        {"delivery-budget-bytes", handler::kDeliveryBudgetBytes},
        {"console-backlog-limit-bytes", console::backlogLimitBytes()},
        {"ipv6-prefix", shownOption("ipv6-prefix", given)},
        {"quiet-until-handshake", shownOption("quiet-until-handshake", given)},
        {"trusted-proxies", given.trustedProxies.size()},
    };
}

/// Bans exist only where an operator can set them (the admin socket) or a ban file holds
/// them; without either the list is left out and `enabled` says why.
nlohmann::json banFields() {
    nlohmann::json out = {{"enabled", !options().adminSocket.empty() || bans::haveFile()},
                          {"in_force", bans::inForce()}};
    if (!out["enabled"].get<bool>()) {
        return out;
    }
    const std::vector<admin::Ban> all = bans::list();
    nlohmann::json shown = nlohmann::json::array();
    for (std::size_t i = 0; i < all.size() && i < kShownBans; ++i) {
        const admin::Ban& ban = all[i];
        shown.push_back(
            {{"network", ban.network},
             {"expires", ban.expires ? nlohmann::json(admin::formatTimestamp(*ban.expires))
                                     : nlohmann::json(nullptr)},
             {"set_by", ban.setBy},
             {"set_at", admin::formatTimestamp(ban.setAt)},
             // An operator's words, but shown as text like any other.
             {"reason", toJsonText(ban.reason, admin::kMaxReasonBytes).utf8}});
    }
    out["listed"] = all.size();
    out["list"] = std::move(shown);
    return out;
}

}  // namespace

void addServerStatus(nlohmann::json& body, std::chrono::system_clock::time_point now,
                     bool ready) {
    using counters::Counter;
    body["server"] = serverFields(now, ready);
    body["limits"] = {{"live", limits::inForce()}, {"fixed", fixedLimits()}};
    body["refusals"] = byReason("hubrik_refusals_total");
    body["send_failures"] = byReason("hubrik_send_failures_total");
    body["bans"] = banFields();
    nlohmann::json& totals = body["totals"];
    totals["throttled"] = counters::total(Counter::kThrottled);
    totals["send_failures"] = counters::total(Counter::kSendFailures);
    totals["long_lines"] = counters::total(Counter::kLongLines);
    totals["unknown_destinations"] = counters::total(Counter::kUnknownDestinations);
    totals["kicks"] = counters::total(Counter::kKicks);
    totals["bans_set"] = counters::total(Counter::kBansSet);
    totals["bans_in_force"] = bans::inForce();
}

}  // namespace hubrik::monitor
