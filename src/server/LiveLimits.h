// File: server/LiveLimits.h
// The limits an operator may change while the server runs (the admin socket's `set`), and
// where every reader of them looks.
//
// - Arrival limits (max-clients, max-per-address, max-waiting, max-waiting-per-address) are
//   read by the accept loop for each connection: a change applies from the next arrival on.
//   Connections already in keep their place; a lowered max-clients refuses newcomers until
//   enough have left. max-waiting changes only between caps above 0: turning it on or off
//   changes how clients are counted, which clients already in cannot follow.
// - line-rate and handshake-timeout become part of a connection's terms when it arrives: a
//   change applies to new connections only.
// - log-field-limit and log-traffic live in the console and apply at once to every line.
//
// Guard: each number is an atomic of its own, stored by the admin thread (set) or the main
// thread (install, before any other thread starts) and loaded relaxed by the accept loop. A
// reader may see one change and not yet another made in the same moment; each value is
// always one the operator set. set() calls are serialised by a mutex of their own, taken by
// nobody else, so two changes never interleave their check and store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/ServerOptions.h"

namespace hubrik::limits {

/// The values the accept loop reads, as they are now.
struct Limits {
    unsigned handshakeTimeoutSeconds = 0;
    unsigned maxClients = 0;
    unsigned maxPerAddress = 0;
    unsigned maxWaiting = 0;
    unsigned maxWaitingPerAddress = 0;
    unsigned lineRate = 0;
};

/// Takes the starting values from the options. Main thread, before other threads start.
void install(const ServerOptions& options);

/// Any thread, lock-free.
[[nodiscard]] Limits current() noexcept;

/// The names `set` takes, in the order `limits` shows them.
[[nodiscard]] const std::vector<std::string_view>& settableNames();

/// Checks `value` as the command line would and applies it. Returns the error sentence, or
/// none on success. Any thread.
[[nodiscard]] std::optional<std::string> set(std::string_view name, std::string_view value);

/// Every settable value now, name to value (numbers as numbers, log-traffic as its word).
[[nodiscard]] nlohmann::json inForce();

}  // namespace hubrik::limits
