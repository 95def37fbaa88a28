/*
 * Checks that a Roster fed with received lines knows which client ids are present. Arrivals and
 * messages add their source, goodbyes remove it, and the server's 0 is not counted.
 */
#include "cli/Roster.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

TEST(RosterTest, FollowsTheTraffic) {
    struct Case {
        std::vector<std::string_view> seen;
        std::string_view id;
        bool present;
    };
    // A client list replaces what was known: after "SM~5~hi", a list naming only client 1 removes
    // 5.
    const std::vector<Case> cases = {
        {{}, "1", false},
        {{"CL~0~1~~~~~1~20~Ann|2~~"}, "2", true},
        {{"CL~0~1~~~~~1~20~Ann"}, "0", false},
        {{"CC2~4~~~1~20~Dan"}, "4", true},
        {{"CC2~4~~~1~20~Dan", "CD~4~Bye."}, "4", false},
        {{"SM~5~hi"}, "5", true},
        {{"SM~5~hi", "CL~0~1~~~~~1~20~Ann"}, "5", false},
        {{"SM~0~notice"}, "0", false},
        {{"garbage"}, "garbage", false},
    };
    for (const auto& testCase : cases) {
        Roster roster;
        for (const auto line : testCase.seen) {
            roster.observe(line);
        }
        EXPECT_EQ(roster.contains(testCase.id), testCase.present)
            << testCase.id << " after " << testCase.seen.size() << " lines";
    }
}

}  // namespace
}  // namespace hubrik::cli
