// File: monitor/History.h
// The last minutes of the lobby, for the status page's chart: clients connected and lines
// per second, one sample per interval, kept in a fixed ring so a page opened late still shows
// what happened before it.
//
// Synchronisation: mutex_ guards the ring; it is the monitor's own lock, taken by the
// sampling thread and by requests, never by the relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace hubrik::monitor {

class History {
public:
    struct Sample {
        std::chrono::system_clock::time_point at;
        std::uint64_t clients = 0;
        double linesInPerSecond = 0;
        double linesOutPerSecond = 0;
    };

    explicit History(std::size_t capacity);

    /// Records the counters as of now; the rates are over the time since the last call
    /// (the first call only sets the starting point). Any thread.
    void sample(std::chrono::steady_clock::time_point now,
                std::chrono::system_clock::time_point wallNow, std::uint64_t clients,
                std::uint64_t linesInTotal, std::uint64_t linesOutTotal);

    /// Oldest first. Any thread.
    [[nodiscard]] std::vector<Sample> samples() const;

private:
    mutable platform::Mutex mutex_;
    const std::size_t capacity_;
    std::vector<Sample> ring_ GUARDED_BY(mutex_);
    std::size_t next_ GUARDED_BY(mutex_) = 0;  ///< where the next sample goes once full
    bool started_ GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point lastAt_ GUARDED_BY(mutex_);
    std::uint64_t lastLinesIn_ GUARDED_BY(mutex_) = 0;
    std::uint64_t lastLinesOut_ GUARDED_BY(mutex_) = 0;
};

}  // namespace hubrik::monitor
