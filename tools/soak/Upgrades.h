// File: tools/soak/Upgrades.h
// --upgrade-every: the soak hands the server it started over to the server's own binary
// every few seconds through its admin socket (admin `upgrade`), while the chaos goes on, so
// the model's checks (every line once and in order, arrivals and departures as they should
// be, nothing leaked at the end) cover upgrades too. Soak thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "soak/ServerChild.h"
#include "soak/Violations.h"

namespace hubrik::soak {

class Upgrades {
public:
    using Clock = std::chrono::steady_clock;

    /// Upgrades through the admin socket at `socketPath` once every `interval`.
    Upgrades(std::string socketPath, Clock::duration interval);

    /// Upgrades when one is due; a failed upgrade is a violation. Soak thread.
    void tick(ServerChild& server, Violations& violations);

    [[nodiscard]] std::uint64_t done() const noexcept { return done_; }
    /// The longest hand-over the server reported, in milliseconds.
    [[nodiscard]] std::int64_t longestMs() const noexcept { return longestMs_; }

private:
    std::string socketPath_;
    Clock::duration interval_;
    Clock::time_point next_;
    std::uint64_t done_ = 0;
    std::int64_t longestMs_ = 0;
};

}  // namespace hubrik::soak
