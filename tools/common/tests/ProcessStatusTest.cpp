#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "common/ProcessStatus.h"

namespace hubrik::tools {
namespace {

TEST(ProcessStatusTest, ReadsAFieldAtTheStartOfALine) {
    struct Case {
        std::string text;
        std::string field;
        std::optional<std::uint64_t> kib;
    };
    const Case cases[] = {
        {"Name:\tx\nVmPeak:\t  900 kB\nVmRSS:\t    1234 kB\nRssAnon:\t 1 kB\n", "VmRSS", 1234},
        {"Name:\tx\nVmPeak:\t 100 kB\nVmRSS:\t    4321 kB\nThreads:\t3\n", "VmRSS", 4321},
        {"VmRSS: 7 kB\n", "VmRSS", 7},
        {"VmRSS:\t12 kB\n", "VmRSS", 12},
        {"Name:\tx\nVmHWM:\t 5 kB\n", "VmRSS", std::nullopt},
        {"Name:\tx\nVmHWM:\t 5 kB\n", "VmHWM", 5},
        {"Name:\tnotVmRSS: 9 kB\n", "VmRSS", std::nullopt},   // not at the start of a line
        {"Name:\tnotVmRSS: 9 kB\nVmRSS: 3 kB\n", "VmRSS", 3},  // a later one that is
        {"VmRSSx: 9 kB\n", "VmRSS", std::nullopt},            // another field's name
        {"VmRSS:\t  twelve kB\n", "VmRSS", std::nullopt},
        {"VmRSS:\tlots\n", "VmRSS", std::nullopt},
        {"VmRSS:\t12\n", "VmRSS", std::nullopt},              // no unit
        {"VmRSS:", "VmRSS", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(statusFieldKiB(c.text, c.field), c.kib) << c.field << " in " << c.text;
    }
}

TEST(ProcessStatusTest, MeasuresThisProcess) {
    const int self = static_cast<int>(::getpid());
    const auto kib = residentKiB(self);
    ASSERT_TRUE(kib);
    EXPECT_GT(*kib, 0u);
    const auto resources = readResources(self);
    ASSERT_TRUE(resources);
    EXPECT_GE(resources->descriptors, 3u);
    EXPECT_GE(resources->threads, 1u);
    EXPECT_GT(resources->residentKiB, 0u);
}

TEST(ProcessStatusTest, AProcessThatIsGoneHasNoFigures) {
    // Beyond the kernel's pid range (at most 2^22), so no process can hold it.
    constexpr int kNoSuchPid = 1 << 23;
    EXPECT_FALSE(residentKiB(kNoSuchPid));
    EXPECT_FALSE(readResources(kNoSuchPid));
}

}  // namespace
}  // namespace hubrik::tools
