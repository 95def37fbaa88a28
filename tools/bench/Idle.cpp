#include "bench/Idle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/Clock.h"
#include "bench/Traffic.h"

namespace hubrik::bench {

namespace {

constexpr std::int64_t kLongestWaitNs = 100'000'000;

/// Keeps every client's input drained until `untilNs`; an error when the server closes one.
std::string hold(ClientSet& set, std::uint64_t untilNs, ProgressLine& progress) {
    std::string error;
    auto& clients = set.clients();
    const auto onEvent = [&](std::uint32_t k, bool readable, bool) {
        tools::LineConnection& connection = clients[k].connection;
        if (!readable || !connection.isOpen()) {
            return;
        }
        if (connection.readSome() == tools::LineConnection::ReadStatus::Closed) {
            if (error.empty()) {
                error = "the server closed the connection of client " + std::to_string(k);
            }
            set.loop().remove(connection.fd());
            connection.close();
            return;
        }
        while (connection.nextLine()) {
        }
    };
    for (std::uint64_t now = monotonicNs(); now < untilNs && error.empty(); now = monotonicNs()) {
        set.loop().wait(std::min<std::int64_t>(kLongestWaitNs, static_cast<std::int64_t>(untilNs - now)),
                        onEvent);
        progress.update(monotonicNs(), [&] {
            char text[80];
            std::snprintf(text, sizeof text, "idle  holding %zu clients, %.1f s left", clients.size(),
                          static_cast<double>(untilNs - std::min(untilNs, monotonicNs())) / 1e9);
            return std::string(text);
        });
    }
    return error;
}

}  // namespace

void runIdle(ClientSet& set, const Options& options, ProgressLine& progress, Results& results) {
    if (options.clients >= 2) {
        // One broadcast from the first client, measured like any fan-out message.
        Options check = options;
        check.mode = Mode::FanOut;
        check.publishers = 1;
        check.messages = 1;
        check.window = 1;
        check.rate = 0;
        // A low-water mark meant for bulk runs could keep this one small line from waking its
        // receivers.
        check.lowWaterBytes = 0;
        runTraffic(set, check, progress, results);
    }
    if (!results.error.empty()) {
        return;
    }
    const std::uint64_t untilNs =
        std::min(set.deadlineNs(), monotonicNs() + secondsToNs(options.holdSeconds));
    results.error = hold(set, untilNs, progress);
}

}  // namespace hubrik::bench
