// File: handler/LineRate.h
// The line rate of one client: a token bucket holding up to N lines, refilled at N a second.
// A client within the rate never waits; above it, the caller waits before it reads the next
// line, so the flood backs up into the client's own connection and nothing is dropped.
// Owner thread only.
//
// A bucket's whole state is the moment it would be full again (fullAt()): that is what a
// closing connection leaves behind for the next one from its address, so that reconnecting
// does not buy a fresh burst.
#pragma once

#include <chrono>

namespace hubrik::handler {

class LineRate {
public:
    using Clock = std::chrono::steady_clock;

    /// `linesPerSecond` > 0; the bucket starts full.
    LineRate(unsigned linesPerSecond, Clock::time_point now) noexcept;
    /// The bucket a closed connection left, full again at `fullAt` (at `now` or earlier: full).
    LineRate(unsigned linesPerSecond, Clock::time_point now, Clock::time_point fullAt) noexcept;

    /// Takes one line's token at `now`. Returns how long the caller must wait before that line
    /// (zero: not at all). A client held back waits for a few tokens at once, so even a fast
    /// rate costs at most about kWakeUpsPerSecond waits a second.
    [[nodiscard]] Clock::duration take(Clock::time_point now) noexcept;

    /// When the bucket will be full if no line is taken meanwhile; the past when it is full.
    [[nodiscard]] Clock::time_point fullAt() const noexcept;

    static constexpr unsigned kWakeUpsPerSecond = 50;

private:
    double perSecond_;
    double capacity_;
    double tokens_;
    Clock::time_point refilled_;  ///< when tokens_ was last brought up to date
};

}  // namespace hubrik::handler
