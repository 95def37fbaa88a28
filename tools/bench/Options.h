// File: bench/Options.h
// The command line of hubrik-bench. Parsing is pure (no I/O), so every rule is unit-tested.
//
// Example:
//   const std::vector<std::string_view> args{"--mode", "pairs", "--clients", "10"};
//   const ParseResult parsed = parseOptions(args);
//   if (const auto* options = std::get_if<Options>(&parsed)) { ... run ... }
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/CommandLine.h"

namespace hubrik::bench {

enum class Mode { FanOut, Pairs, Idle, Storm };
enum class OutputFormat { Text, Csv, Json };

inline constexpr std::uint16_t kDefaultServerPort = 5500;

struct Options {
    std::string host = "127.0.0.1";  ///< loopback only: 127.0.0.1 or ::1
    std::uint16_t port = kDefaultServerPort;
    Mode mode = Mode::FanOut;
    std::uint32_t clients = 50;
    std::uint32_t publishers = 5;         ///< fan-out; pairs: every client publishes
    std::uint64_t messages = 10000;       ///< per publisher
    std::uint32_t payloadBytes = 64;
    double rate = 0;                      ///< messages/s over all publishers; 0: window-bound
    double durationSeconds = 0;           ///< with a rate: sets messages to rate x duration
    std::uint32_t window = 256;           ///< unacknowledged messages per publisher; 0: no limit
    std::uint32_t lowWaterBytes = 0;      ///< SO_RCVLOWAT on receivers during the run; 0: off
    double holdSeconds = 0;               ///< idle: how long to keep the clients connected
    std::uint32_t inFlight = 64;          ///< storm: handshakes under way at once
    int serverPid = 0;                    ///< sample this process's resident memory; 0: don't
    double timeoutSeconds = 60;           ///< the whole run, connecting included
    OutputFormat format = OutputFormat::Text;
    bool progress = true;                 ///< a progress line, when standard output is a terminal

    /// Publishing connections: the publishers in fan-out, every client in pairs, none when idle.
    [[nodiscard]] std::uint32_t publisherCount() const noexcept;
    /// Deliveries each published message should produce.
    [[nodiscard]] std::uint32_t recipientsPerMessage() const noexcept;
};

/// Options, help, the version, or a usage error naming the culprit.
using ParseResult = tools::ParseResult<Options>;

/// The arguments without the program name. Accepts "--name value" and "--name=value".
[[nodiscard]] ParseResult parseOptions(std::span<const std::string_view> arguments);

[[nodiscard]] std::string_view usageText() noexcept;

[[nodiscard]] std::string_view modeName(Mode mode) noexcept;

}  // namespace hubrik::bench
