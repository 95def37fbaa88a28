// The raw material of the soak's mischief, and reading the server's memory figure.
#include <gtest/gtest.h>

#include <string>

#include "soak/Mischief.h"
#include "soak/ProcessResources.h"

namespace hubrik::soak {
namespace {

TEST(MischiefTest, EveryLineOfTheEarlierHandshakeIsSpoilt) {
    // A line starts at the front of the text or after "\n", "\r\n" or a lone "\r". The handshakes
    // behind "x" and behind "~" are inside a line and stay as they are.
    std::string bytes = "CC~1\nCC~\r\nxCC~\rCC~2~CC~";
    spoilOldHandshakes(bytes);
    EXPECT_EQ(bytes, "cC~1\ncC~\r\nxCC~\rcC~2~CC~");
}

TEST(MischiefTest, GarbageHoldsEveryByteButNoLineOfTheEarlierHandshake) {
    Random random(3);
    std::string all;
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = garbage(random, 2048);
        // Spoiling a copy must change nothing, which shows that garbage left no such handshake at
        // a line start.
        std::string spoilt = bytes;
        spoilOldHandshakes(spoilt);
        ASSERT_EQ(spoilt, bytes);
        all += bytes;
    }
    // Looks through all rounds together, since a single one need not hold every value.
    for (int value = 0; value < 256; ++value) {
        EXPECT_NE(all.find(static_cast<char>(value)), std::string::npos) << value;
    }
}

TEST(MischiefTest, ResidentMemoryIsReadFromTheStatusText) {
    EXPECT_EQ(parseResidentKiB("Name:\tx\nVmPeak:\t 100 kB\nVmRSS:\t    4321 kB\nThreads:\t3\n"),
              4321U);
    EXPECT_EQ(parseResidentKiB("VmRSS:\t12 kB\n"), 12U);
    EXPECT_FALSE(parseResidentKiB("Name:\tx\nVmHWM:\t12 kB\n"));
    EXPECT_FALSE(parseResidentKiB("VmRSS:\tlots\n"));
}

}  // namespace
}  // namespace hubrik::soak
