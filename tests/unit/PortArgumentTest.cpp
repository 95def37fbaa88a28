/*
 * Checks that parsePortArgument takes plain decimal digits from 0 to 65535, leading zeros
 * included, and gives nullopt for signs, spaces, letters, empty text and larger numbers.
 */
#include <gtest/gtest.h>

#include "server/PortArgument.h"

namespace hubrik {
namespace {

TEST(PortArgumentTest, DecimalPortsFromZeroTo65535) {
    EXPECT_EQ(parsePortArgument("5500"), 5500);
    EXPECT_EQ(parsePortArgument("0"), 0);
    EXPECT_EQ(parsePortArgument("65535"), 65535);
    EXPECT_EQ(parsePortArgument("06000"), 6000);
}

TEST(PortArgumentTest, AnythingElseIsRefused) {
    for (const char* bad : {"", "abc", "-1", "+5", "65536", "99999999999", "12x", " 5500", "5500 "}) {
        EXPECT_EQ(parsePortArgument(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace hubrik
