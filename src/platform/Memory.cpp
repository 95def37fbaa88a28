#include "platform/Memory.h"

// Any C library header defines __GLIBC__ where it applies; it must come before the test.
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/Thread.h"

namespace hubrik::platform {

namespace {

/// 1 while a release has been asked for and not yet begun. An int, so waiting on it is a
/// plain futex. Release and acquire order the requester's frees before the walk that
/// answers it.
std::atomic<int> releaseRequested{0};

/// Requested walks are spaced by at least this many times the last one's duration, so they
/// take at most about a twentieth of the time.
constexpr int kWalkSpacing = 20;

[[noreturn]] void serveReleaseRequests() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last{};
    Clock::duration walk{};
    for (;;) {
        releaseRequested.wait(0, std::memory_order_acquire);
        // The requests of a burst of threads going quiet together are served by one walk:
        // those that come while this one runs set the flag again and get the next. A walk
        // over a large heap (a rush of thousands of newcomers, each sent a long list) takes
        // tens of milliseconds: the next one waits long enough that walking stays a small
        // share of the server's time, however large the heap.
        std::this_thread::sleep_until(
            last + std::max<Clock::duration>(kRequestedReleaseInterval, kWalkSpacing * walk));
        (void)releaseRequested.exchange(0, std::memory_order_acquire);
        const Clock::time_point start = Clock::now();
        releaseFreeMemory();
        last = Clock::now();
        walk = last - start;
    }
}

}  // namespace

std::string tunablesForServer(const char* given) {
    std::string tunables = kNoThreadCacheTunable;
    if (given != nullptr && *given != '\0') {
        tunables.append(":").append(given);
    }
    return tunables;
}

void releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

void requestRelease() noexcept {
    // Only threads that handled long lines ask, so the write to the shared flag is rare.
    if (releaseRequested.exchange(1, std::memory_order_release) == 0) {
        releaseRequested.notify_one();
    }
}

namespace {
/// The calling thread's: a long line was handled since its last wait. Plain data, so a thread
/// that touches it registers nothing to run at its end.
thread_local bool longLineNoted = false;
}  // namespace

void noteLongLine() noexcept { longLineNoted = true; }

void releaseAfterLongLine() noexcept {
    if (longLineNoted) {
        longLineNoted = false;
        requestRelease();
    }
}

void startReleasingOnRequest() { startDetachedThread("release", serveReleaseRequests); }

void configureAllocator() noexcept {
#if defined(__GLIBC__)
    // Two arenas: one thread per client would otherwise open eight per core, each keeping
    // its own free memory resident.
    (void)::mallopt(M_ARENA_MAX, 2);
    // Buffers the hot path frees and takes again at once (a sender's gathered lines, a
    // recipient's queue) must not go back to the system in between: giving back a few pages
    // and faulting them in again costs more than the copy they hold. Free memory is given
    // back by releaseFreeMemory() instead, now and then; but that cannot shrink the top of a
    // non-main arena's heap, which only a free beyond this threshold does. Without it the
    // client threads' arena keeps its peak top resident for good.
    (void)::mallopt(M_TRIM_THRESHOLD, kKeptOnTopAfterFreeBytes);
    // Fixed, so one large buffer freed (a newcomer's client list among thousands) does not
    // raise it for good; large and rare buffers are mapped on their own and unmapped at once.
    (void)::mallopt(M_MMAP_THRESHOLD, kMappedOnTheirOwnBytes);
#endif
}

}  // namespace hubrik::platform
