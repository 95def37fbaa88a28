// File: platform/Memory.h
// Giving memory that the allocator holds but nobody uses back to the system.
#pragma once

namespace hubrik::platform {

/// Allocations at least this large are mapped on their own and returned when freed.
inline constexpr int kMappedOnTheirOwnBytes = 1024 * 1024;
/// Free memory at the top of a heap is kept up to this much after a free; more is returned.
/// Well above what the hot path frees and takes again, so it does not churn; low enough that
/// a client thread's arena gives back the top of its heap, which malloc_trim() never touches
/// outside the main arena.
inline constexpr int kKeptOnTopAfterFreeBytes = 8 * 1024 * 1024;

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

}  // namespace hubrik::platform
