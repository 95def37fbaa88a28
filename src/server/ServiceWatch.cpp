#include "server/ServiceWatch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/ServiceNotify.h"
#include "platform/Thread.h"
#include "server/Drain.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"
#include "server/Signals.h"
#include "stats/Counters.h"

namespace hubrik::servicewatch {

namespace {

/// How often the client count may be sent: a manager's status line is read by people, and a
/// busy lobby must not send a datagram per arrival.
constexpr std::chrono::seconds kStatusInterval{2};

/// The accept loop's stamp: when it last came back from a wait (steady clock, nanoseconds),
/// or kWaiting while it waits. Written by the main thread only.
constexpr std::int64_t kWaiting = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> acceptStamp{kWaiting};

std::int64_t ticks(Clock::time_point at) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::optional<std::uint64_t> decimal(const char* text) noexcept {
    if (text == nullptr) {
        return std::nullopt;
    }
    const char* const end = text + std::strlen(text);
    std::uint64_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || stop == text) {
        return std::nullopt;
    }
    return value;
}

void pingForever(std::optional<std::chrono::microseconds> watchdog, std::string lastStatus) {
    // Pings at half the interval, as the manager expects, so one late ping still makes it in
    // time; the accept loop may spend as long on one connection before it counts as stuck. A
    // ping held back is tried again at every turn, so a server that recovers pings at once.
    const Clock::duration half = watchdog ? Clock::duration(*watchdog / 2) : kStatusInterval;
    const Clock::duration turn = std::min<Clock::duration>(half, kStatusInterval);
    Clock::time_point statusSentAt = Clock::now();
    Clock::time_point pingDue = statusSentAt + half;
    for (;;) {
        const Clock::time_point statusDue = statusSentAt + kStatusInterval;
        std::this_thread::sleep_until(watchdog ? std::min(pingDue, statusDue) : statusDue);
        if (signals::stopping()) {
            return;  // STOPPING=1 has gone; the process ends within moments
        }
        // The relay side: the registry's lock, which every arrival and departure takes. Held
        // for ever by a stuck thread, this waits for ever too, and no ping goes out.
        (void)HubrikServ::isIdHeld(kMinClientId);
        const Clock::time_point now = Clock::now();
        if (watchdog && now >= pingDue) {
            if (acceptLoopAlive(now, half)) {
                platform::notifyService("WATCHDOG=1");
                pingDue = now + half;
            } else {
                pingDue = now + turn;
            }
        }
        if (now >= statusDue) {
            std::string status = statusText(counters::clientsNow(), drain::draining());
            if (status != lastStatus) {
                platform::notifyService("STATUS=" + status);
                lastStatus = std::move(status);
            }
            // Looked at again a whole interval later, changed or not: a datagram every few
            // seconds at most, however fast clients come and go.
            statusSentAt = now;
        }
    }
}

}  // namespace

void acceptWaiting() noexcept { acceptStamp.store(kWaiting, std::memory_order_relaxed); }

void acceptWorking() noexcept {
    acceptStamp.store(ticks(Clock::now()), std::memory_order_relaxed);
}

bool acceptLoopAlive(Clock::time_point now, Clock::duration freshness) noexcept {
    const std::int64_t stamp = acceptStamp.load(std::memory_order_relaxed);
    return stamp == kWaiting ||
           ticks(now) - stamp < std::chrono::duration_cast<std::chrono::nanoseconds>(freshness).count();
}

std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid,
                                                          pid_t self) noexcept {
    const auto interval = decimal(usec);
    if (!interval || *interval == 0 ||
        *interval > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    if (pid != nullptr && pid[0] != '\0') {
        const auto named = decimal(pid);
        if (!named || *named != static_cast<std::uint64_t>(self)) {
            return std::nullopt;
        }
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(*interval));
}

std::string statusText(std::uint64_t clients, bool draining) {
    std::string text = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    return draining ? "Draining, " + text + " left" : text;
}

void start() {
    const char* const socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || socket[0] == '\0') {
        return;
    }
    const auto watchdog =
        watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
    signals::atStop([](const char* cause) {
        platform::notifyService("STOPPING=1\nSTATUS=Stopping on " + std::string(cause));
    });
    std::string status = statusText(counters::clientsNow(), drain::draining());
    platform::notifyService("READY=1\nSTATUS=" + status);
    platform::startDetachedThread("service", [watchdog, status = std::move(status)]() mutable {
        pingForever(watchdog, std::move(status));
    });
}

}  // namespace hubrik::servicewatch
