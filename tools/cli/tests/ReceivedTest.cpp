/*
 * Checks how parseReceived splits a line from the server into type, source and body, and how
 * isVersionNotice and isServerClientList then classify the result. Parsing comes first, since both
 * predicates take the parsed value and not the raw line.
 */
#include "cli/Received.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

// Two separators are required: "SM~0" is not parsed, while "CL~0~" is, with an empty body. A
// client list counts only from source 0, so the same content from client 3 is an ordinary line.
TEST(ReceivedTest, ServerLinesAreToldApartBySourceTypeAndNotice) {
    struct Case {
        std::string_view line;
        bool parsed;
        bool notice;
        bool clientList;
    };
    const std::vector<Case> cases = {
        {"SM~0~The client version you are using is with this version of the Hubrik server. "
         "Visit https://hubrik.example/download for the latest version",
         true, true, false},
        // An operator's notice (a kick's reason, a drain's notice) is no refusal.
        {"SM~0~maintenance in 5 minutes", true, false, false},
        {"CL~0~1~~~~~1~20~Ann", true, false, true},
        {"CL~0~", true, false, true},
        {"SM~3~not the server", true, false, false},
        {"CL~3~1~~~~~1~20~forged", true, false, false},
        {"SM~00~x", true, false, false},
        {"SM~0", false, false, false},
        {"", false, false, false},
    };
    for (const auto& testCase : cases) {
        const auto received = parseReceived(testCase.line);
        ASSERT_EQ(received.has_value(), testCase.parsed) << testCase.line;
        // Rows that are meant not to parse have nothing to classify, so their last two columns go
        // unchecked.
        if (received) {
            EXPECT_EQ(isVersionNotice(*received), testCase.notice) << testCase.line;
            EXPECT_EQ(isServerClientList(*received), testCase.clientList) << testCase.line;
        }
    }
}

// The first two separators end the type and the id. The third belongs to the body, which therefore
// begins with "~~1".
TEST(ReceivedTest, BodyKeepsEveryFurtherSeparator) {
    EXPECT_EQ(parseReceived("CC2~3~~~1~20~Carol"), (Received{"CC2", "3", "~~1~20~Carol"}));
}

}  // namespace
}  // namespace hubrik::cli
