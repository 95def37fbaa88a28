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
// Each limit is an option, described once in the options table (server/ServerOptions.cpp):
// its name, its check and its shown form are the option's, so the command line, `set`,
// `limits`, the status page and the upgrade state cannot tell a limit apart differently.
// This file only keeps the values.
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
#include <utility>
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

/// The names `set` takes: the live options' (ServerOptions.h), in the help's order.
[[nodiscard]] const std::vector<std::string_view>& settableNames();

/// Why `set` did not apply a value: the sentence for the operator.
struct SetRefusal {
    bool unknownName = false;  ///< no limit has that name (else the value or the moment is bad)
    std::string sentence;
    friend bool operator==(const SetRefusal&, const SetRefusal&) = default;
};

/// Checks `value` as the command line would and applies it; none on success. Any thread.
[[nodiscard]] std::optional<SetRefusal> set(std::string_view name, std::string_view value);

/// Every settable value now, name to value as the options show them (numbers as numbers,
/// log-traffic as its word).
[[nodiscard]] nlohmann::json inForce();

/// An option's shown value as JSON: a number, true or false, or a string. Any thread.
[[nodiscard]] nlohmann::json toJson(const OptionValue& value);

/// Every settable value now as `set` takes it back, by name: what an upgrade carries.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> carried();

}  // namespace hubrik::limits
