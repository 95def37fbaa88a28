// The allocator settings must reach the C library: once they silently compiled to nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace hubrik::platform {
namespace {

#if defined(__GLIBC__)
/// Whether a fresh allocation of `bytes` is mapped on its own rather than carved from a heap.
bool mappedOnItsOwn(std::size_t bytes) {
    const auto before = ::mallinfo2().hblks;
    void* const block = std::malloc(bytes);
    const bool mapped = ::mallinfo2().hblks > before;
    std::free(block);
    return mapped;
}

TEST(AllocatorSettingsTest, MappingThresholdTakesEffect) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
    configureAllocator();
    // The library's own threshold starts at 128 KiB; ours keeps mid-size buffers in the heap.
    EXPECT_FALSE(mappedOnItsOwn(kMappedOnTheirOwnBytes / 2));
    EXPECT_TRUE(mappedOnItsOwn(kMappedOnTheirOwnBytes * 2));
}
#endif

TEST(AllocatorSettingsTest, ThreadCacheIsTurnedOffUnlessTheOperatorSizedIt) {
    struct Case {
        const char* given;
        std::optional<std::string> wanted;
    };
    const Case cases[] = {
        {nullptr, "glibc.malloc.tcache_count=0"},
        {"", "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=4", "glibc.malloc.arena_max=4:glibc.malloc.tcache_count=0"},
        // Already there, whatever the count: the operator's choice, or the restarted server.
        {"glibc.malloc.tcache_count=0", std::nullopt},
        {"glibc.malloc.tcache_count=7", std::nullopt},
        {"glibc.malloc.arena_max=4:glibc.malloc.tcache_count=3", std::nullopt},
        // A longer name that ends with ours is another tunable.
        {"x.glibc.malloc.tcache_count=5", "x.glibc.malloc.tcache_count=5:glibc.malloc.tcache_count=0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tunablesWithoutThreadCache(c.given), c.wanted)
            << (c.given == nullptr ? "(unset)" : c.given);
    }
}

}  // namespace
}  // namespace hubrik::platform
