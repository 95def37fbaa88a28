// File: common/AdminSocket.h
// One request to a running server's admin socket and its answer, for every tool that asks
// (hubrik-cli admin, hubrik-soak's upgrades). The answer is the server's JSON line (see
// admin/AdminRequest.h): {"ok":true,...} or {"ok":false,"error":CODE,"message":TEXT}.
//
// Example:
//   const auto answered = askAdmin("/run/hubrik-server/5500.sock", "stats", 10s);
//   if (const auto* line = std::get_if<std::string>(&answered)) {
//       if (const auto answer = adminAnswer(*line); answer && answer->at("ok")) { ... }
//   }
//
// Blocking, with one deadline for the whole exchange; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace hubrik::tools {

/// A client table of a full lobby with long texts runs to megabytes; past this the answer is
/// not read on, so a broken server cannot make a tool hold without end.
inline constexpr std::size_t kMaxAdminAnswerBytes = std::size_t{16} << 20;

/// The server could not be reached or did not answer within the time: what went wrong, with
/// the socket's path, fit for a terminal.
struct AdminUnreachable {
    std::string message;
};

/// Sends `request` and a line feed on the socket at `path` and returns the answer line,
/// without its line feed.
[[nodiscard]] std::variant<std::string, AdminUnreachable> askAdmin(
    const std::string& path, const std::string& request, std::chrono::milliseconds timeout);

/// `line` as an admin answer: a JSON object with a boolean "ok"; none for anything else.
[[nodiscard]] std::optional<nlohmann::json> adminAnswer(std::string_view line);

}  // namespace hubrik::tools
