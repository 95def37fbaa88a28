// File: monitor/Lobby.h
// The clients endpoint's body: one JSON object per registered client, from a registry
// snapshot, in arrival order.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "server/HubrikServ.h"

namespace hubrik::monitor {

/// Bytes of a client's info or status shown; a longer text is cut and its full length given,
/// so a lobby of hostile clients cannot make a response grow without bound.
inline constexpr std::size_t kShownTextBytes = 1024;

/// The snapshot as a JSON array. `now` gives each client's time connected.
[[nodiscard]] std::string renderClients(const ClientSnapshot& clients,
                                        std::chrono::system_clock::time_point now);

/// RFC 3339 in UTC with seconds: "2026-12-15T15:48:48Z".
[[nodiscard]] std::string formatUtc(std::chrono::system_clock::time_point when);

}  // namespace hubrik::monitor
