// File: cli/Received.h
// What a line from the server is, as far as the client needs to know. Every line the server
// writes is "type~source~body"; source "0" is the server itself, which only ever sends the
// client list (in reply to our handshake) and the version notice (instead of accepting it).
// Other clients can't forge source "0": the server stamps their own id on what they send.
#pragma once

#include <optional>
#include <string_view>

namespace hubrik::cli {

struct Received {
    std::string_view type;
    std::string_view from;  ///< the sender's id, "0" for the server
    std::string_view body;
    bool operator==(const Received&) const = default;
};

/// The fields of `line`, or none when it lacks the two "~" every server line has.
[[nodiscard]] std::optional<Received> parseReceived(std::string_view line) noexcept;

[[nodiscard]] bool isFromServer(const Received& line) noexcept;

/// The server's refusal of our handshake.
[[nodiscard]] bool isVersionNotice(const Received& line) noexcept;

/// The client list the server sends in reply to a handshake.
[[nodiscard]] bool isServerClientList(const Received& line) noexcept;

}  // namespace hubrik::cli
