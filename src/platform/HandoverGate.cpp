#include "platform/HandoverGate.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include "platform/Mutex.h"

namespace hubrik::platform::handover {

namespace {

/// How often threads that have not parked yet are woken again.
constexpr std::chrono::milliseconds kWakeInterval{2};

std::atomic<bool> asking{false};

struct Sleeper {
    pthread_t thread;
    bool parks = false;
    bool parked = false;
};

struct Gate {
    Mutex mutex;  ///< guards everything below; a leaf
    /// The hand-over thread waits on it for threads to park (or end), parked threads on
    /// `released`: one notification per park, not a wake-up of every parked thread.
    ConditionVariable changed;
    ConditionVariable released;
    std::unordered_map<std::uint64_t, Sleeper> sleepers GUARDED_BY(mutex);
    std::uint64_t nextToken GUARDED_BY(mutex) = 1;
    std::size_t clientThreads GUARDED_BY(mutex) = 0;  ///< counting client threads
    /// Threads parked now: client threads and the accept loop.
    std::size_t parked GUARDED_BY(mutex) = 0;
    std::uint64_t generation GUARDED_BY(mutex) = 0;  ///< bumped by release()
};

Gate& gate() {
    // Never destroyed: detached threads may reach it at exit.
    static Gate* const instance = new Gate();
    return *instance;
}

thread_local std::uint64_t myToken = 0;

void wakeHandler(int /*signal*/) {}

}  // namespace

bool requested() noexcept { return asking.load(std::memory_order_acquire); }

int wakeSignal() noexcept { return SIGRTMIN + 5; }

void installWakeSignal() {
    struct sigaction action {};
    action.sa_handler = wakeHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
    if (::sigaction(wakeSignal(), &action, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

WakeMe::WakeMe(bool parks) {
    Gate& g = gate();
    const MutexLock lock(g.mutex);
    myToken = g.nextToken++;
    g.sleepers.emplace(myToken, Sleeper{pthread_self(), parks, false});
}

WakeMe::~WakeMe() {
    Gate& g = gate();
    const MutexLock lock(g.mutex);
    g.sleepers.erase(myToken);
    myToken = 0;
}

void clientThreadStarting() noexcept {
    Gate& g = gate();
    const MutexLock lock(g.mutex);
    ++g.clientThreads;
}

void clientThreadEnded() noexcept {
    Gate& g = gate();
    {
        const MutexLock lock(g.mutex);
        --g.clientThreads;
    }
    g.changed.notify_all();
}

void park() {
    if (!requested()) {
        return;
    }
    Gate& g = gate();
    MutexLock lock(g.mutex);
    if (!asking.load(std::memory_order_relaxed)) {
        return;
    }
    const auto me = g.sleepers.find(myToken);
    if (me != g.sleepers.end()) {
        me->second.parked = true;  // no longer woken
    }
    ++g.parked;
    const std::uint64_t generation = g.generation;
    g.changed.notify_one();
    g.released.wait(lock, [&g, generation]() REQUIRES(g.mutex) { return g.generation != generation; });
}

void request() {
    Gate& g = gate();
    const MutexLock lock(g.mutex);
    g.parked = 0;
    asking.store(true, std::memory_order_release);
}

bool waitUntilParked(std::size_t otherParkers, std::chrono::steady_clock::time_point deadline) {
    Gate& g = gate();
    MutexLock lock(g.mutex);
    auto nextWake = std::chrono::steady_clock::time_point::min();
    for (;;) {
        if (g.parked >= g.clientThreads + otherParkers) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Once an interval, not at every thread that parks: with a thousand clients, waking
        // all that have not parked yet each time one has would cost a million signals.
        if (now >= nextWake) {
            for (const auto& [token, sleeper] : g.sleepers) {
                if (!sleeper.parked) {
                    (void)pthread_kill(sleeper.thread, wakeSignal());
                }
            }
            nextWake = now + kWakeInterval;
        }
        g.changed.wait_until(lock, nextWake);
    }
}

void release() {
    Gate& g = gate();
    {
        const MutexLock lock(g.mutex);
        asking.store(false, std::memory_order_release);
        ++g.generation;
        g.parked = 0;
        for (auto& [token, sleeper] : g.sleepers) {
            sleeper.parked = false;
        }
    }
    g.released.notify_all();
}

}  // namespace hubrik::platform::handover
