// File: server/RateAllowances.h
// What recently closed connections left of their line rate, by address, so that a client
// cannot buy a fresh burst by reconnecting. A closing connection whose bucket is not full
// leaves the moment it would be full again; the next connection from that address starts
// with that bucket instead of a full one. An entry is worth keeping only until that moment
// (one second at most: a bucket of N lines fills at N a second), so the table holds only
// the last second's departures, and never more than its bound.
//
// Each live connection keeps its own bucket: players sharing an address (behind one NAT)
// are not throttled together. An address that never holds more than K connections at once
// never has more than K buckets (live ones and entries here): a newcomer takes an entry
// when there is one and makes a bucket only when there is none. So over any stretch it
// relays at most K times the rate, plus K bursts, however often it reconnects.
//
// Example:
//   auto fullAt = allowances.take(key, now);      // accept: none means a fresh, full bucket
//   LineRate rate = fullAt ? LineRate(n, now, *fullAt) : LineRate(n, now);
//   ...
//   allowances.keep(key, rate.fullAt(), Clock::now());  // the connection closes
//
// Synchronisation: mutex_ guards both indexes and is a leaf lock; nothing else is done
// under it. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/Mutex.h"

namespace hubrik {

class RateAllowances {
public:
    using Clock = std::chrono::steady_clock;

    /// Entries the process's table holds at most: well over a second's departures of a full
    /// server, and some 4 MiB at worst (two index nodes and two copies of the key each).
    static constexpr std::size_t kMaxEntries = 16384;

    explicit RateAllowances(std::size_t maxEntries = kMaxEntries) noexcept
        : maxEntries_(maxEntries) {}

    /// When the bucket of a connection from `key` starting at `now` is full again: the
    /// emptiest one the address's closed connections left, which leaves the table. None:
    /// nothing is left, the connection starts full.
    [[nodiscard]] std::optional<Clock::time_point> take(const std::string& key,
                                                        Clock::time_point now);

    /// Keeps what a connection from `key` closing at `now` left: a bucket full at `fullAt`.
    /// Nothing is kept when it is full already. With the table at its bound, the entry that
    /// would be full first goes (the one worth least), which may be this one.
    void keep(const std::string& key, Clock::time_point fullAt, Clock::time_point now);

    /// Entries held now, full ones included until the next take or keep drops them.
    [[nodiscard]] std::size_t entries();

    /// The process's table. Never destroyed: client threads that close connections are not
    /// joined at exit.
    [[nodiscard]] static RateAllowances& process();

private:
    /// Drops the entries that are full by `now`. mutex_ held.
    void dropFull(Clock::time_point now) REQUIRES(mutex_);
    /// Removes the entry that fills first. mutex_ held, the table not empty.
    void eraseFirst() REQUIRES(mutex_);
    /// Removes one entry from both indexes. mutex_ held.
    void erase(const std::string& key, Clock::time_point fullAt) REQUIRES(mutex_);

    const std::size_t maxEntries_;
    platform::Mutex mutex_;
    /// Every entry twice: in the order they fill, and by address (then fill time).
    std::multiset<std::pair<Clock::time_point, std::string>> byFullAt_ GUARDED_BY(mutex_);
    std::multiset<std::pair<std::string, Clock::time_point>> byAddress_ GUARDED_BY(mutex_);
};

}  // namespace hubrik
