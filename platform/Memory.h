// File: platform/Memory.h
// Giving memory that the allocator holds but nobody uses back to the system.
#pragma once

namespace hubrik::platform {

/// Returns free heap pages to the system. Bursts of arrivals (each newcomer's client list, the
/// copies of the registry, the console's blocks) leave the allocator holding memory that idle
/// clients no longer need; without this, a server that once had a rush keeps its peak size.
/// Costs a walk over the allocator's free lists: call it now and then, not per line.
void releaseFreeMemory() noexcept;

/// Keeps the allocator from holding on to what departed clients used. With one thread per
/// client it would open an arena per core and more, each keeping megabytes resident; and after
/// a large buffer is freed (a stuck client's queue, a newcomer's client list) it raises its own
/// thresholds so that later large buffers stay in the heap and are never returned. Fixed, low
/// thresholds and a couple of arenas cost the hot path nothing: it hardly allocates. Call
/// once, before any client thread starts.
void configureAllocator() noexcept;

}  // namespace hubrik::platform
