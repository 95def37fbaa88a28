/*
 * Asks the server for an upgrade over its admin socket whenever the interval has passed, and moves
 * the ServerChild on to the process named in the answer. The call blocks the soak thread until the
 * answer comes or the wait ends.
 */
#include "soak/Upgrades.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/AdminSocket.h"

namespace hubrik::soak {

namespace {
/// Longer than the server's own limits for a hand-over (2 s to stop, 5 s to take over).
constexpr std::chrono::milliseconds kAnswerWait{15000};

/// The whole number the answer gives as `name`, or none.
std::optional<std::int64_t> numberIn(const nlohmann::json& answer, const char* name) {
    const auto field = answer.find(name);
    if (field == answer.end() || !field->is_number_integer()) {
        return std::nullopt;
    }
    return field->get<std::int64_t>();
}

}  // namespace

Upgrades::Upgrades(std::string socketPath, Clock::duration interval)
    : socketPath_(std::move(socketPath)), interval_(interval), next_(Clock::now() + interval) {}

void Upgrades::tick(ServerChild& server, Violations& violations) {
    if (Clock::now() < next_) {
        return;
    }
    const auto answered = tools::askAdmin(socketPath_, "upgrade", kAnswerWait);
    // Timed from the answer, not from the request, so a slow hand-over is followed by a full
    // interval. A failed one also waits that long before the next try.
    next_ = Clock::now() + interval_;
    const auto* line = std::get_if<std::string>(&answered);
    const auto answer = line ? tools::adminAnswer(*line) : std::nullopt;
    const auto pid = answer ? numberIn(*answer, "pid") : std::nullopt;
    // An answer without a pid counts as failed, because there would be no successor to follow.
    if (!answer || !answer->at("ok").get<bool>() || !pid) {
        violations.add(Violation::kServer,
                       "upgrade " + std::to_string(done_ + 1) + " failed: " +
                           (line ? *line : std::get<tools::AdminUnreachable>(answered).message));
        return;
    }
    server.followSuccessor(static_cast<pid_t>(*pid));
    ++done_;
    if (const auto took = numberIn(*answer, "handover_ms"); took && *took > longestMs_) {
        longestMs_ = *took;
    }
}

}  // namespace hubrik::soak
