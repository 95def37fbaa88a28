// The raw material of the soak's mischief.
#include <gtest/gtest.h>

#include <string>

#include "soak/Mischief.h"

namespace hubrik::soak {
namespace {

// Only a "CC~" at the very start or right after \n or \r has its first letter lowered; those after
// "x" and "~" stay as they are.
TEST(MischiefTest, EveryLineOfTheEarlierHandshakeIsSpoilt) {
    std::string bytes = "CC~1\nCC~\r\nxCC~\rCC~2~CC~";
    spoilOldHandshakes(bytes);
    EXPECT_EQ(bytes, "cC~1\ncC~\r\nxCC~\rcC~2~CC~");
}

TEST(MischiefTest, GarbageHoldsEveryByteButNoLineOfTheEarlierHandshake) {
    Random random(3);
    std::string all;
    for (int round = 0; round < 200; ++round) {
        const std::string bytes = garbage(random, 2048);
        std::string spoilt = bytes;
        spoilOldHandshakes(spoilt);
        // Unchanged by spoiling means there was no such line left to spoil.
        ASSERT_EQ(spoilt, bytes);
        all += bytes;
    }
    // An int, because an 8-bit counter could never reach 256.
    for (int value = 0; value < 256; ++value) {
        EXPECT_NE(all.find(static_cast<char>(value)), std::string::npos) << value;
    }
}

}  // namespace
}  // namespace hubrik::soak
