// File: platform/HandoverGate.h
// Where the threads that touch clients stop while the server hands itself over to a new
// binary (server/Upgrade), and how they are woken from their waits to get there.
//
// The hand-over asks (request()); every thread that reads from clients or accepts them stops
// at its own safe point (park(): everything it took in so far is routed and queued) and waits
// there until the hand-over is over: for good when the new binary took over (the process
// ends), or until release() when the hand-over failed and everything goes on as before.
// A thread that blocks in a system call is woken with a signal (wakeSignal(), its handler
// does nothing and is installed without SA_RESTART), sent again and again until it has
// parked, so a signal that comes just before the thread enters its wait is no loss. Code
// that waits must therefore treat EINTR while requested() as "go and see": return to where
// it parks.
//
// Threads: request(), waitUntilParked() and release() are for the one thread running the
// hand-over (the admin thread). Everything else: any thread. The gate's mutex (a leaf)
// guards its members; requested() is a lock-free flag.
#pragma once

#include <chrono>
#include <cstddef>

namespace hubrik::platform::handover {

/// Whether a hand-over is asking threads to park. Any thread, lock-free.
[[nodiscard]] bool requested() noexcept;

/// The signal that wakes a thread from its wait. Installed by installWakeSignal().
[[nodiscard]] int wakeSignal() noexcept;
/// Main thread, before other threads start. Throws std::system_error.
void installWakeSignal();

/// While alive, the calling thread is woken by the hand-over until it parks (`parks`), or
/// all through the hand-over (a thread that only needs to notice it, such as the wide
/// writer). Owner thread: made and destroyed on the same thread.
class WakeMe {
public:
    explicit WakeMe(bool parks);
    ~WakeMe();
    WakeMe(const WakeMe&) = delete;
    WakeMe& operator=(const WakeMe&) = delete;
};

/// A client thread counts from before it starts (so a thread just started cannot be missed)
/// until its receive loop has ended; the hand-over waits for all of those that count to park.
void clientThreadStarting() noexcept;
void clientThreadEnded() noexcept;

/// Parks the calling thread, which must be registered with WakeMe{true}, until release().
/// Returns at once when no hand-over is asking.
void park();

/// Asks every thread to park. Hand-over thread.
void request();
/// Waits until every client thread that counts and `otherParkers` further threads (the
/// accept loop) have parked, waking them meanwhile; false when they have not by `deadline`.
[[nodiscard]] bool waitUntilParked(std::size_t otherParkers,
                                   std::chrono::steady_clock::time_point deadline);
/// Ends the hand-over: parked threads go on. Hand-over thread.
void release();

}  // namespace hubrik::platform::handover
