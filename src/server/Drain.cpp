#include "server/Drain.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "server/Signals.h"
#include "stats/Counters.h"

namespace hubrik::drain {

namespace {

/// How often a watcher looks whether the last client has left: a stop a tenth of a second
/// late is nothing next to a drain's minutes, and the look is two atomic loads.
constexpr std::chrono::milliseconds kWatchInterval{100};

std::atomic<bool> drainingNow{false};

struct State {
    platform::Mutex mutex;                           ///< guards generation and until
    std::uint64_t generation GUARDED_BY(mutex) = 0;  ///< bumped by every begin and end
    /// The current drain's deadline, if it has one.
    std::optional<std::chrono::steady_clock::time_point> until GUARDED_BY(mutex);
};

State& state() {
    static State* const instance = new State();
    return *instance;
}

bool stillCurrent(std::uint64_t generation) {
    State& s = state();
    const platform::MutexLock lock(s.mutex);
    return s.generation == generation;
}

void watch(std::uint64_t generation, std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
        if (!stillCurrent(generation)) {
            return;
        }
        if (counters::clientsNow() == 0 ||
            (until && std::chrono::steady_clock::now() >= *until)) {
            signals::stopOn("drain");
        }
        std::this_thread::sleep_for(kWatchInterval);
    }
}

}  // namespace

bool draining() noexcept { return drainingNow.load(std::memory_order_acquire); }

void begin(std::optional<std::chrono::seconds> deadline) {
    std::optional<std::chrono::steady_clock::time_point> until;
    if (deadline) {
        until = std::chrono::steady_clock::now() + *deadline;
    }
    resume(until);
}

void resume(std::optional<std::chrono::steady_clock::time_point> until) {
    State& s = state();
    std::uint64_t generation = 0;
    {
        const platform::MutexLock lock(s.mutex);
        generation = ++s.generation;
        s.until = until;
    }
    try {
        platform::startDetachedThread("drain", [generation, until] { watch(generation, until); });
    } catch (...) {
        const platform::MutexLock lock(s.mutex);
        if (s.generation == generation) {
            --s.generation;
        }
        throw;
    }
    drainingNow.store(true, std::memory_order_release);
}

std::optional<std::optional<std::chrono::steady_clock::time_point>> underWay() {
    State& s = state();
    const platform::MutexLock lock(s.mutex);
    if (!draining()) {
        return std::nullopt;
    }
    return s.until;
}

bool end() {
    State& s = state();
    const platform::MutexLock lock(s.mutex);
    ++s.generation;
    return drainingNow.exchange(false, std::memory_order_acq_rel);
}

}  // namespace hubrik::drain
