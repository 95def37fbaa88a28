// File: bench/Results.h
// What one run measured, in the units it was measured in. Filled by a scenario driver, read
// by the report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bench/Options.h"

namespace hubrik::bench {

struct LatencySummary {
    std::uint64_t samples = 0;
    std::uint64_t p50Ns = 0;
    std::uint64_t p90Ns = 0;
    std::uint64_t p99Ns = 0;
    std::uint64_t p999Ns = 0;
    std::uint64_t maxNs = 0;
    double meanNs = 0;
};

/// What a reconnect storm saw besides the pairs learned.
struct StormFigures {
    std::uint64_t overlaps = 0;   ///< pairs learned through the list and the arrival both
    std::uint64_t lists = 0;      ///< client lists received
    std::uint64_t arrivals = 0;   ///< arrival broadcasts received
    std::uint64_t lines = 0;      ///< every line received
    std::uint64_t bytes = 0;      ///< their bytes, terminators included
};

struct Results {
    Options options;
    std::uint64_t expected = 0;     ///< deliveries the run should produce
    std::uint64_t delivered = 0;    ///< first arrivals, in order or ahead of a gap
    std::uint64_t outOfOrder = 0;   ///< arrivals at or below a sequence already seen
    std::uint64_t malformed = 0;    ///< bench lines with a bad payload or the wrong recipient
    std::uint64_t sent = 0;         ///< messages written
    double connectSeconds = 0;      ///< connecting and handshaking every client (storm: all joined)
    double runSeconds = 0;          ///< first write to last delivery (or to the stop)
    double generatorCpuSeconds = 0; ///< this process, user + system, during the run
    LatencySummary latency;
    std::optional<std::uint64_t> serverRssBeforeKiB;
    std::optional<std::uint64_t> serverRssAfterKiB;
    std::optional<StormFigures> storm;  ///< storm mode only
    std::string error;              ///< why the run stopped early; empty when it did not

    [[nodiscard]] std::uint64_t lost() const noexcept {
        return expected > delivered ? expected - delivered : 0;
    }
    [[nodiscard]] bool ok() const noexcept {
        return error.empty() && lost() == 0 && outOfOrder == 0 && malformed == 0;
    }
    [[nodiscard]] double deliveriesPerSecond() const noexcept {
        return runSeconds > 0 ? static_cast<double>(delivered) / runSeconds : 0;
    }
    [[nodiscard]] double messagesPerSecond() const noexcept {
        return runSeconds > 0 ? static_cast<double>(sent) / runSeconds : 0;
    }
    [[nodiscard]] double handshakesPerSecond() const noexcept {
        return connectSeconds > 0 ? options.clients / connectSeconds : 0;
    }
    /// Growth of the server's resident memory per client, when both samples exist.
    [[nodiscard]] std::optional<double> rssPerClientKiB() const noexcept {
        if (!serverRssBeforeKiB || !serverRssAfterKiB || options.clients == 0) {
            return std::nullopt;
        }
        return (static_cast<double>(*serverRssAfterKiB) - static_cast<double>(*serverRssBeforeKiB)) /
               options.clients;
    }
};

}  // namespace hubrik::bench
