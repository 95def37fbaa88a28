// File: monitor/Lobby.h
// The clients endpoint's body: one JSON object per registered client, from a registry
// snapshot, in arrival order.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/HubrikServ.h"

namespace hubrik::monitor {

/// Bytes of a client's info or status shown; a longer text is cut and its full length given,
/// so a lobby of hostile clients cannot make a response grow without bound.
inline constexpr std::size_t kShownTextBytes = 1024;

/// A client's info as the handshake lays it out: major "~" minor "~" the client's own text.
struct InfoFields {
    std::string version;    ///< "1.22": the two numbers as the version check reads them
    std::string_view name;  ///< everything after the second "~", itself possibly with "~"
};

/// The info's fields, or none when it does not split that way (fewer than two "~", or a
/// number that is not a decimal integer): such an info is shown whole.
[[nodiscard]] std::optional<InfoFields> splitInfo(std::string_view info);

/// The snapshot as a JSON array. Each client's info is also given split (`version`, `name`)
/// where it splits. `now` gives each client's time connected.
[[nodiscard]] std::string renderClients(const ClientSnapshot& clients,
                                        std::chrono::system_clock::time_point now);

/// RFC 3339 in UTC with seconds: "2026-12-15T15:48:48Z".
[[nodiscard]] std::string formatUtc(std::chrono::system_clock::time_point when);

}  // namespace hubrik::monitor
