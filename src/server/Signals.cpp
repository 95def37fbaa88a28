#include "server/Signals.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console/Console.h"
#include "platform/Memory.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "stats/Counters.h"

namespace hubrik::signals {

namespace {

std::atomic<bool> stopRequested{false};
/// Written by the main thread before the signal thread starts; read by that thread only.
/// Never destroyed, like everything a running thread may reach at exit.
std::vector<std::function<void(const char*)>>& stopActions() {
    static auto* const actions = new std::vector<std::function<void(const char*)>>;
    return *actions;
}

const char* stopSignalName(int signal) {
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIGINT";
    }
}

/// How long the counters asked for with SIGUSR1 wait for room on a full console: the signal
/// thread must stay free to take a stop while standard output is stalled.
constexpr std::chrono::seconds kCountersWait{1};

/// How often the signal thread looks whether clients came or went, to give memory back.
constexpr timespec kHousekeepingInterval{10, 0};

/// Gives memory back once clients have come or gone, or lines have passed, since the last
/// look: at most once an interval while busy, never while nothing happens.
class Housekeeping {
public:
    void tick() {
        const std::uint64_t arrivals = counters::total(counters::Counter::kAccepted);
        const std::uint64_t clients = counters::clientsNow();
        const std::uint64_t lines = counters::total(counters::Counter::kLinesIn);
        if (arrivals != lastArrivals_ || clients != lastClients_ || lines != lastLines_) {
            platform::releaseFreeMemory();
            lastArrivals_ = arrivals;
            lastClients_ = clients;
            lastLines_ = lines;
        }
    }

private:
    std::uint64_t lastArrivals_ = 0;
    std::uint64_t lastClients_ = 0;
    std::uint64_t lastLines_ = 0;
};

/// The listener a stop shuts down; set before the signal thread starts.
std::atomic<int> stopListenerFd{-1};
/// Taken by the one stop that ends the process: a signal and a drain may come together.
std::atomic<bool> stopTaken{false};

enum class Handover { kNone, kUnderWay, kDone };
/// Guards handoverState and, with it, the moment a stop is taken; a leaf, held briefly.
platform::Mutex handoverMutex;
Handover handoverState GUARDED_BY(handoverMutex) = Handover::kNone;
/// The process that took over, once handoverState is kDone.
pid_t successor GUARDED_BY(handoverMutex) = -1;
/// A stop signal that came during the hand-over, for the process that takes over: passed on
/// by endHandover itself, since this process may end before the stop looks again.
int signalWaiting GUARDED_BY(handoverMutex) = 0;

/// `signal`: the stop signal that asked for it, or 0 (a drain).
[[noreturn]] void stopAndExit(int listenerFd, const std::string& cause, int signal) {
    bool waited = false;  // during a hand-over, which passes the signal on if it succeeds
    for (;;) {
        platform::MutexLock lock(handoverMutex);
        if (handoverState == Handover::kNone) {
            if (!stopTaken.exchange(true)) {
                break;
            }
            // Another thread is ending the process already.
        } else if (handoverState == Handover::kUnderWay) {
            if (signal != 0 && !waited) {
                signalWaiting = signal;
                waited = true;
            }
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        } else if (signal != 0 && successor > 0 && !waited) {
            // Meant for the server, which is the new process now (a drain went over with
            // the state and ends there by itself).
            (void)::kill(successor, signal);
        }
        // Another thread is ending the process already, or the hand-over does.
        lock.unlock();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    const auto giveUpAt = std::chrono::steady_clock::now() + kStopDrainLimit;
    // New connections are refused from here on; the accept loop sees the flag first and
    // logs no failure for the listener it lost.
    stopRequested.store(true);
    (void)::shutdown(listenerFd, SHUT_RDWR);
    for (const auto& action : stopActions()) {
        action(cause.c_str());
    }
    const std::string summary = counters::summaryLine();
    const std::string last = "Server stopped on " + cause + ".";
    console::finishAndExit({summary, last}, 0, giveUpAt);
}

[[noreturn]] void waitForSignals(int listenerFd) {
    const sigset_t set = handledSignals();
    Housekeeping housekeeping;
    for (;;) {
        const int signal = sigtimedwait(&set, nullptr, &kHousekeepingInterval);
        if (signal < 0) {
            if (errno == EAGAIN) {
                housekeeping.tick();
            }
            continue;
        }
        if (signal == SIGUSR1) {
            (void)console::printLineBy(std::chrono::steady_clock::now() + kCountersWait,
                                       counters::summaryLine());
            continue;
        }
        stopAndExit(listenerFd, stopSignalName(signal), signal);
    }
}

}  // namespace

sigset_t handledSignals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

bool stopping() noexcept { return stopRequested.load(); }

void blockServerSignals() {
    const sigset_t set = handledSignals();
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
}

void atStop(std::function<void()> action) {
    stopActions().push_back([action = std::move(action)](const char*) { action(); });
}

void atStop(std::function<void(const char* signalName)> action) {
    stopActions().push_back(std::move(action));
}

bool beginHandover() {
    const platform::MutexLock lock(handoverMutex);
    if (stopTaken.load()) {
        return false;
    }
    handoverState = Handover::kUnderWay;
    return true;
}

void endHandover(pid_t takenOverBy) {
    const platform::MutexLock lock(handoverMutex);
    handoverState = takenOverBy > 0 ? Handover::kDone : Handover::kNone;
    successor = takenOverBy;
    if (takenOverBy > 0 && signalWaiting != 0) {
        (void)::kill(takenOverBy, signalWaiting);
    }
    signalWaiting = 0;
}

void stopOn(const std::string& cause) { stopAndExit(stopListenerFd.load(), cause, 0); }

void startSignalThread(int listenerFd) {
    stopListenerFd.store(listenerFd);
    platform::startDetachedThread("signals", [listenerFd] { waitForSignals(listenerFd); });
}

}  // namespace hubrik::signals
