// File: tools/soak/Options.h
// The command line of hubrik-soak. Parsing is pure (no I/O), so every rule is unit-tested.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/CommandLine.h"

namespace hubrik::soak {

struct Options {
    /// The server binary to start; empty: hubrik-server next to this tool (or one directory up,
    /// where a build tree puts it).
    std::string server;
    /// Non-zero: drive a server that is already running on this loopback port instead.
    std::uint16_t port = 0;
    /// With `port`: the running server's pid, so its descriptors, threads and memory can be
    /// checked. 0: those checks are skipped.
    int pid = 0;
    std::string host = "127.0.0.1";  ///< loopback only: 127.0.0.1 or ::1
    double durationSeconds = 600;    ///< of the chaos phase, warm-up and wind-down not counted
    std::uint32_t clients = 200;     ///< client slots, each reconnecting after it leaves
    std::uint64_t seed = 0;
    bool seedGiven = false;          ///< otherwise a seed is drawn and printed
    double rate = 0;                 ///< actions per second over all clients; 0: clients / 2
    double warmupSeconds = -1;       ///< -1: a tenth of the duration, 10 to 60 s
    double patienceSeconds = 30;     ///< longest wait for anything the server owes
    std::uint64_t rssToleranceKiB = 16 * 1024;  ///< resident memory may end this much higher
    std::string serverLog;           ///< copy the started server's console here
    double progressSeconds = 10;     ///< a progress line this often; 0: none
    /// Non-zero: hand the server this tool started over to its own binary this often
    /// (admin `upgrade`, through an admin socket of its own).
    double upgradeEverySeconds = 0;

    [[nodiscard]] double effectiveRate() const noexcept;
    [[nodiscard]] double effectiveWarmup() const noexcept;
};

/// Options, help, or a usage error naming the culprit (the soak has no --version).
using ParseResult = tools::ParseResult<Options>;

/// The arguments without the program name. Accepts "--name value" and "--name=value".
[[nodiscard]] ParseResult parseOptions(std::span<const std::string_view> arguments);

[[nodiscard]] std::string_view usageText() noexcept;

}  // namespace hubrik::soak
