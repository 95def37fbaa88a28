/*
 * Feeds lines to Roster::observe in order and checks what the roster then reports: who is present,
 * their details and names, the printed table, and a guess at the client's own id. Order matters,
 * because later lines change or remove what earlier ones added. Each table row starts with a fresh
 * Roster so that nothing carries over.
 */
#include "cli/Roster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

// A client list replaces what was known: client 5, added by its own message, is gone after a list
// without it. Id 0 is the server and does not become a member, whether it sends a list or a
// notice.
TEST(RosterTest, FollowsTheTraffic) {
    struct Case {
        std::vector<std::string_view> seen;
        std::string_view id;
        bool present;
    };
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

// A member is stored as its version and name in one string, then its status. In
// "10~away~1~21~Bo|b|3~~" the bar inside "Bo|b" belongs to the name, and only the one before "3~"
// starts a new client. QD sets the status back to "~~~", which the table shows as a dash. Client
// 12 is known from a message alone, so both strings are empty and nameOf gives nullopt.
TEST(RosterTest, KeepsWhatTheLobbySaysOfEachClient) {
    Roster roster;
    for (const auto line : {"CL~0~2~~~~~1~20~Ann|10~away~1~21~Bo|b|3~~", "CC2~11~~~1~20~Cy",
                            "QC~11~brb", "PC~2~1~22~Ann B.", "QD~10~", "CD~3~Bye.",
                            "SM~12~unannounced"}) {
        roster.observe(line);
    }
    const Roster::Members expected = {
        {"2", {"1~22~Ann B.", "~~~"}},
        {"10", {"1~21~Bo|b", "~~~"}},
        {"11", {"1~20~Cy", "brb"}},
        {"12", {"", ""}},
    };
    EXPECT_EQ(roster.members(), expected);
    EXPECT_EQ(roster.nameOf("10"), "Bo|b");
    EXPECT_EQ(roster.nameOf("12"), std::nullopt);
    EXPECT_EQ(roster.nameOf("3"), std::nullopt);
    // Ordered by number, not by text: 2 before 10.
    EXPECT_EQ(roster.table(),
              "  ID  NAME    VERSION  STATUS\n"
              "  2   Ann B.  1.22     -\n"
              "  10  Bo|b    1.21     -\n"
              "  11  Cy      1.20     brb\n"
              "  12  -       -        -\n");
}

// The guess is one more than the highest id in the list, wherever it stands: ids 9 and 3 give 10.
// An arrival without a list gives no guess.
TEST(RosterTest, OwnIdIsGuessedFromTheFirstClientList) {
    struct Case {
        std::vector<std::string_view> seen;
        std::optional<std::string> ownId;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"CC2~4~~~1~20~Dan"}, std::nullopt},
        {{"CL~0~1~~~~~1~20~Ann|3~~"}, "4"},
        {{"CL~0~9~~~~~1~20~Ann|3~~"}, "10"},
        // Past the last id the server starts again at 1.
        {{"CL~0~32766~~"}, "1"},
        // Only the first list counts: later ones answer a handshake someone else sent.
        {{"CL~0~1~~", "CL~0~5~~"}, "2"},
    };
    for (const auto& testCase : cases) {
        Roster roster;
        for (const auto line : testCase.seen) {
            roster.observe(line);
        }
        EXPECT_EQ(roster.likelyOwnId(), testCase.ownId) << testCase.seen.size() << " lines";
    }
}

}  // namespace
}  // namespace hubrik::cli
