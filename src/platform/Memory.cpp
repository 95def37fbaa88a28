#include "platform/Memory.h"

// Any C library header defines __GLIBC__ where it applies; it must come before the test.
#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hubrik::platform {

void releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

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
