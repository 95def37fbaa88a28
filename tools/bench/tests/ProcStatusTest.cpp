/*
 * Checks reading a process's resident memory in KiB, first from sample texts in the format of
 * Linux's /proc status file and then for the running test itself. Without a line that starts with
 * "VmRSS:" and holds a number, there is no value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "bench/ProcStatus.h"

namespace hubrik::bench {
namespace {

TEST(ProcStatusTest, ReadsTheResidentSetLine) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> kib;
    };
    const Case cases[] = {
        {"Name:\tx\nVmPeak:\t  900 kB\nVmRSS:\t    1234 kB\nRssAnon:\t 1 kB\n", 1234},
        {"VmRSS: 7 kB\n", 7},
        {"Name:\tx\nVmHWM:\t 5 kB\n", std::nullopt},
        {"Name:\tnotVmRSS: 9 kB\n", std::nullopt},   // not at the start of a line
        {"VmRSS:\t  twelve kB\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseResidentKiB(c.text), c.kib) << c.text;
    }
}

TEST(ProcStatusTest, MeasuresThisProcess) {
    const auto kib = residentKiB(static_cast<int>(::getpid()));
    // Stops here when nothing was read, because the next line dereferences the optional.
    ASSERT_TRUE(kib);
    EXPECT_GT(*kib, 0u);
}

}  // namespace
}  // namespace hubrik::bench
