// File: platform/Memory.h
// What memory costs and when it goes back: the allocator's settings, how a reused buffer lets
// go of a burst, and what a thread going quiet asks for. The hot path says what happens (a
// buffer emptied, a thread about to wait); this file decides what that costs and keeps the
// measurements behind each choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace hubrik::platform {

/// Allocations at least this large are mapped on their own and returned when freed.
inline constexpr int kMappedOnTheirOwnBytes = 1024 * 1024;
/// Free memory at the top of a heap is kept up to this much after a free; more is returned.
/// Above what the hot path frees and takes again, so it does not churn (fan-out and pairs of
/// short lines ran as fast as with 8 MiB); low, because it is the one thing that gives back
/// the top of a client thread's heap, which malloc_trim() never touches outside the main
/// arena. What stays there is resident for good: with 8 MiB, a few hundred clients waiting
/// after long lines held up to 27 KiB more each.
inline constexpr int kKeptOnTopAfterFreeBytes = 2 * 1024 * 1024;

// ---------------------------------------------------------------- reused buffers
// A string or vector that is emptied and filled again keeps its capacity, so a thread that
// works line after line allocates nothing once warm. What a burst grew it to would stay with
// the thread for as long as its client idles: thousands of idle clients must stay small.

/// Lets go of all of `buffer`'s memory: for a buffer whose owner is about to wait, or whose
/// use is over.
template <typename Buffer>
void letGo(Buffer& buffer) noexcept {
    Buffer().swap(buffer);
}

/// An emptied buffer that is reused soon keeps its capacity up to `keptCapacity` (elements);
/// a burst beyond that leaves no lasting cost.
template <typename Buffer>
void keepUpTo(Buffer& buffer, std::size_t keptCapacity) noexcept {
    if (buffer.capacity() > keptCapacity) {
        letGo(buffer);
    }
}

/// A vector of reused entries keeps its first `keptCount` (each with what it holds); the
/// rest go, with their room.
template <typename Entries>
void keepFirst(Entries& entries, std::size_t keptCount) {
    if (entries.size() > keptCount) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(keptCount), entries.end());
        entries.shrink_to_fit();
    }
}

// ---------------------------------------------------------------- the heap

/// Returns free heap pages to the system. Bursts of arrivals (each newcomer's client list, the
/// copies of the registry, the console's blocks) leave the allocator holding memory that idle
/// clients no longer need; without this, a server that once had a rush keeps its peak size.
/// Costs a walk over the allocator's free lists: call it now and then, not per line.
void releaseFreeMemory() noexcept;

/// Sets the allocator up for one thread per client: a couple of arenas instead of several per
/// core, no giving back on every free (the hot path frees and reallocates the same sizes over
/// and over), and fixed thresholds. Memory is given back by releaseFreeMemory(). Call once,
/// before any client thread starts.
void configureAllocator() noexcept;

/// The allocator setting that only the environment at start-up can make: no per-thread cache
/// of freed blocks. Each thread's cache parks up to seven freed blocks of every small size, and
/// holds them apart from the heap's free space, so the neighbours cannot merge and the pages
/// stay resident: with a thread per client, that cache was the largest part of an idle
/// client's heap (11 to 12 KiB an idle client with it off, 16 to 19 with it, at 2,000). The
/// hot path reuses its buffers instead of freeing them, and was as fast without it.
///
/// Whoever starts the server puts it in GLIBC_TUNABLES, ahead of what is there already, so an
/// operator's own count comes later and wins: the systemd units, ./hubrik run, the benchmark
/// scripts and the test harness. The server does not restart itself to add it: the library
/// ignores the variable in a program with a file capability (secure mode), so the restarted
/// server never saw it and restarted again, and a server started by the dynamic loader found
/// the loader, not itself, behind /proc/self/exe. Started without it, the server runs as
/// usual and its idle clients cost more.
inline constexpr const char* kNoThreadCacheTunable = "glibc.malloc.tcache_count=0";

/// The GLIBC_TUNABLES value a program that starts the server gives it, from its own (null:
/// unset): kNoThreadCacheTunable, then what was given, whose own count then wins.
[[nodiscard]] std::string tunablesForServer(const char* given);

/// A thread that handled a line at least this long asks, before it waits, for what the line
/// cost to go back soon. Only then: while short lines flow, the buffers a thread lets go of
/// at a wait are taken again at once, and walking the free lists would hand them to the
/// system only to fault them back in (with a walk every interval, pairs of clients
/// exchanging short lines lost a sixth of their rate).
inline constexpr std::size_t kLongLineBytes = 16 * 1024;
/// Requested releases run at most this often, however many threads ask (less often when a
/// walk over the heap takes long).
inline constexpr std::chrono::milliseconds kRequestedReleaseInterval{250};

/// Asks for releaseFreeMemory() soon, on the thread startReleasingOnRequest() started: for a
/// thread that has just let go of a long line's buffers and is about to wait, so what it held
/// goes back to the system within an interval, not at the next housekeeping. What the waiting
/// thread freed sits between other threads' live blocks, where only a walk over the free
/// lists gives it back; threads that are about to wait must not each pay for that walk, nor
/// wait for each other under the allocator's locks. Lock-free; any thread. A request before
/// the thread is started is served once it is.
void requestRelease() noexcept;

/// Notes that the calling thread has handled a line at least kLongLineBytes long (read, or
/// sent to its own client: a newcomer's client list among thousands), for
/// releaseAfterLongLine(). Lock-free.
void noteLongLine() noexcept;
/// requestRelease() when the calling thread noted a long line since its last call: for a
/// thread about to wait, which has let go of what the line cost.
void releaseAfterLongLine() noexcept;

/// The calling thread handled a line of `bytes` (read, or sent to its own client): a long one
/// is noted for threadGoesIdle(). Lock-free.
inline void noteLineHandled(std::size_t bytes) noexcept {
    if (bytes >= kLongLineBytes) {
        noteLongLine();
    }
}

/// The calling thread has let go of its buffers and is about to wait for as long as its
/// client likes: what a long line cost it goes back within moments (releaseAfterLongLine).
inline void threadGoesIdle() noexcept { releaseAfterLongLine(); }

/// Buffers the wide writer lets go of (with as many clients' queues, a few KiB each) between
/// two sleeps before its sleep asks for the heap to be given back: a broadcast to thousands
/// leaves megabytes between other clients' live blocks that only a walk over the heap gives
/// back.
inline constexpr std::size_t kLetGoBeforeRelease = 256;

/// The wide writer is about to sleep, having let go of `queuesLetGo` clients' queue buffers
/// since it last slept.
inline void writerGoesIdle(std::size_t queuesLetGo) noexcept {
    if (queuesLetGo >= kLetGoBeforeRelease) {
        requestRelease();
    }
}

/// Starts the thread that serves requestRelease(). Call once. Throws std::system_error when
/// the thread cannot be started.
void startReleasingOnRequest();

}  // namespace hubrik::platform
