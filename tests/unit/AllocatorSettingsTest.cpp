// The allocator settings must reach the C library: once they silently compiled to nothing.
// The one made at start-up is tested through a probe started with each environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Memory.h"
#include "support/ChildProcess.h"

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

/// What the probe says of the allocator it was started with: "cached" or "returned".
std::string probeStartedWith(const std::string& tunables) {
    support::ChildProcess probe(support::ChildProcess::Options{
        {HUBRIK_ALLOCATOR_PROBE}, support::ChildProcess::Input::kNothing, true, {},
        support::ChildProcess::Output::kRead, {"GLIBC_TUNABLES=" + tunables}});
    EXPECT_EQ(probe.waitForExit(std::chrono::seconds(30)), std::optional<int>(0)) << probe.err();
    std::string said = probe.out();
    while (!said.empty() && said.back() == '\n') {
        said.pop_back();
    }
    return said;
}

// The setting the units, ./hubrik run, the harness and the soak put ahead of the operator's
// tunables reaches the library; a count of the operator's own, later in the list, wins.
TEST(AllocatorSettingsTest, TheLaunchersSettingTurnsTheThreadCacheOffUnlessTheOperatorSizedIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers bring their own allocator";
#endif
    struct Case {
        std::string tunables;
        const char* wanted;
    };
    const Case cases[] = {
        {"", "cached"},  // the library's default: what the setting is for
        {tunablesForServer(nullptr), "returned"},
        {tunablesForServer(""), "returned"},
        {tunablesForServer("glibc.malloc.arena_max=4"), "returned"},
        {tunablesForServer("glibc.malloc.tcache_count=7"), "cached"},
        // The later count wins: the reason the launchers put theirs first.
        {std::string("glibc.malloc.tcache_count=7:") + kNoThreadCacheTunable, "returned"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probeStartedWith(c.tunables), c.wanted) << c.tunables;
    }
}

}  // namespace
}  // namespace hubrik::platform
