// File: monitor/ProcessStats.h
// The process's own resource use, read from /proc/self for the metrics endpoint.
#pragma once

#include <cstdint>
#include <optional>

namespace hubrik::monitor {

struct ProcessStats {
    std::uint64_t residentBytes = 0;
    std::uint64_t openFds = 0;
    std::uint64_t maxFds = 0;        ///< the soft descriptor limit
    double startTimeSeconds = 0;     ///< since the Unix epoch
    double cpuSeconds = 0;           ///< user and system
    std::uint64_t threads = 0;
};

/// None when /proc cannot be read (not mounted, or out of descriptors).
[[nodiscard]] std::optional<ProcessStats> readProcessStats();

}  // namespace hubrik::monitor
