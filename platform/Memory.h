// File: platform/Memory.h
// Giving memory that the allocator holds but nobody uses back to the system.
#pragma once

namespace hubrik::platform {

/// Returns free heap pages to the system. Bursts of arrivals (each newcomer's client list, the
/// copies of the registry, the console's blocks) leave the allocator holding memory that idle
/// clients no longer need; without this, a server that once had a rush keeps its peak size.
/// Costs a walk over the allocator's free lists: call it now and then, not per line.
void releaseFreeMemory() noexcept;

/// Keeps the allocator to a couple of arenas. With one thread per client it would otherwise
/// open one per core and more, each keeping a megabyte or two resident after the clients that
/// used it have gone; the hot path hardly allocates, so fewer arenas cost no speed. Call once,
/// before any client thread starts.
void limitAllocatorArenas() noexcept;

}  // namespace hubrik::platform
