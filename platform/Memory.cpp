/*
 * Tunes glibc's malloc; with other C libraries both functions do nothing.
 */
#include "platform/Memory.h"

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
    // Blocks from 131072 bytes up normally get their own mapping, which free() returns directly.
    constexpr int kLargeBlockBytes = 128 * 1024;
    (void)::mallopt(M_ARENA_MAX, 2);
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
    (void)::mallopt(M_TRIM_THRESHOLD, kLargeBlockBytes);
#endif
}

}  // namespace hubrik::platform
