// File: monitor/Monitor.h
// The monitoring endpoint: a small read-only HTTP server beside the relay.
//
//   GET /metrics   Prometheus text format: counters, client gauges, console backlog, process
//   GET /clients   JSON: the lobby, one object per client (text mapping: TextForJson.h)
//   GET /history   JSON: totals and the last ten minutes of clients and lines per second, and
//                  the server's version, limits, refusals and bans (ServerStatus.h)
//   GET /healthz   "ok" while the server accepts connections, else 503
//   GET /          the status page (with /app.js and /app.css)
//
// It runs on threads of its own (a few event-driven workers, a watchman, a sampler) and reads
// only the lock-free counters, per-client atomics and a registry snapshot, so scrapes never
// wait on the relay and the relay never waits on a scrape. A misbehaving scraper is bounded:
// a worker serves many connections and waits on none, each connection's memory is capped (a
// longer request is refused), a request must arrive within a deadline however slowly it
// drips, and connections are limited in all and per address (bounds: Monitor.cpp).
//
// Example:
//   monitor::Monitor monitor("127.0.0.1", 0, [] { return true; });
//   std::cout << monitor.port();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hubrik::monitor {

class Monitor {
public:
    /// Whether the server accepts connections now, for /healthz. Called on a worker thread.
    using HealthCheck = std::function<bool()>;

    /// Binds `address` (numeric IPv4 or IPv6, no brackets) and `port` (0: any free port) and
    /// starts serving. Throws std::runtime_error when the address cannot be bound.
    Monitor(const std::string& address, std::uint16_t port, HealthCheck accepting);
    /// Serves on `listenFd`, a listening socket handed over by the process this one replaced.
    Monitor(int listenFd, HealthCheck accepting);
    /// Stops, closing every monitor connection, and waits for the monitor's threads.
    ~Monitor();

    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    /// The port actually bound. Any thread.
    [[nodiscard]] std::uint16_t port() const noexcept;
    /// The listening socket, for a hand-over. Any thread.
    [[nodiscard]] int listenFd() const noexcept;

    /// Closes the listening socket so no new scrape starts; returns at once. Any thread, any
    /// number of times.
    void stop() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hubrik::monitor
