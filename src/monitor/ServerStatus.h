// File: monitor/ServerStatus.h
// What the status page says about the server as a whole, beside the lobby and the charts:
// which version runs and since when, the limits in force, refusals by reason, send failures
// by reason, and the operators' kicks and bans. Added to the history endpoint's body as
// fields of their own, so readers of the older fields see them unchanged.
//
// Reads lock-free counters and atomics, the process's options (fixed since the start) and,
// where bans can exist, one copy of the ban list (the ban module's leaf lock, held only to
// copy it). Any thread.
#pragma once

#include <chrono>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace hubrik::monitor {

/// Bans listed at most; beyond them only the count is given, so a long ban file cannot make
/// every refresh of the page large.
inline constexpr std::size_t kShownBans = 100;

/// Adds "server", "limits", "refusals", "send_failures" and "bans" to `body`, and the counts
/// of throttling, kicks, bans and failed sends to its "totals". `ready`: whether the server
/// admits clients now (the health check).
void addServerStatus(nlohmann::json& body, std::chrono::system_clock::time_point now, bool ready);

}  // namespace hubrik::monitor
