// File: bench/Clock.h
// The two clocks of a run: monotonic wall time for latencies and deadlines, and this
// process's CPU time to tell a generator-bound run from a server-bound one.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

namespace hubrik::bench {

[[nodiscard]] inline std::uint64_t monotonicNs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

[[nodiscard]] inline double processCpuSeconds() noexcept {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[nodiscard]] inline std::uint64_t secondsToNs(double seconds) noexcept {
    return static_cast<std::uint64_t>(seconds * 1e9);
}

}  // namespace hubrik::bench
