/*
 * Checks the text describeLine makes of one protocol line: first on its own, then with a Roster
 * that supplies sender names, and last with control bytes in the input. The roster is optional and
 * passed by pointer, and it can name a sender only after observing a line that names it.
 */
#include "cli/Display.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

// Source 0 is shown as the server, and its type is left out for SM but kept for others, as in "!
// Server ZZ: odd". An arrival whose body lacks the expected version fields is shown with the body
// as it came, so "2~x" is not lost. A line without separators is echoed after a question mark.
TEST(DisplayTest, EachKindOfLineReadsAsItMeans) {
    struct Case {
        std::string_view line;
        std::string_view shown;
    };
    const std::vector<Case> cases = {
        {"CC2~3~~~1~20~Carol", "* 3 arrived: Carol (client 1.20)"},
        {"CC2~3~~~1~20~", "* 3 arrived: (no name) (client 1.20)"},
        {"CC2~3~~~2~x", "* 3 arrived: 2~x"},
        {"CD~3~Bye.", "* 3 left: Bye."},
        {"CD~3~", "* 3 left"},
        {"PC~3~1~21~Carol B.", "* 3 is now Carol B. (client 1.21)"},
        {"QC~3~away", "* 3 status: away"},
        {"QD~3~", "* 3 cleared their status"},
        {"SM~3~hello", "[3] SM: hello"},
        {"XY~12~a~b|c", "[12] XY: a~b|c"},
        {"~3~", "[3] : "},
        {"SM~0~Visit us.", "! Server: Visit us."},
        {"ZZ~0~odd", "! Server ZZ: odd"},
        {"CL~0~1~~~~~1~20~Ann",
         "Clients here (1):\n"
         "  ID  NAME  VERSION  STATUS\n"
         "  1   Ann   1.20     -"},
        {"no fields", "? no fields"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(describeLine(testCase.line), testCase.shown) << testCase.line;
    }
}

TEST(DisplayTest, SendersKnownByNameAreNamed) {
    Roster roster;
    // Client 4 has an escape sequence for a name, which shows that names taken from the roster are
    // escaped on output as well as text from the line itself.
    roster.observe("CL~0~3~~~~~1~20~Carol|4~~~~~1~20~\x1b[2J");
    struct Case {
        std::string_view line;
        std::string_view shown;
    };
    const std::vector<Case> cases = {
        {"SM~3~hello", "[3 Carol] SM: hello"},
        {"CD~3~Bye.", "* 3 Carol left: Bye."},
        {"QC~3~away", "* 3 Carol status: away"},
        {"PC~3~1~21~Caz", "* 3 Carol is now Caz (client 1.21)"},
        {"SM~4~x", "[4 \\x1b[2J] SM: x"},
        // The arrival names the newcomer from its own line, whatever was known before.
        {"CC2~3~~~1~20~Cy", "* 3 arrived: Cy (client 1.20)"},
        {"SM~5~who?", "[5] SM: who?"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(describeLine(testCase.line, &roster), testCase.shown) << testCase.line;
    }
}

TEST(DisplayTest, ControlBytesFromTheWireAreEscaped) {
    // The control bytes sit in different places: message text, client name, parting words, type
    // and client list. Each of these is formatted differently, so one row would not cover the
    // others.
    const std::vector<std::string_view> hostile = {
        "SM~3~\x1b]0;owned\x07", "CC2~3~~~1~20~\x1b[2J",         "CD~3~\r\x1b[1A",
        "\x1b[31m~3~x",          "CL~0~1~\x1b[5m~1~20~\x08\x08",
    };
    for (const auto line : hostile) {
        const auto shown = describeLine(line);
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
        // negative and fail the test as if it were a control byte.
        for (const char c : shown) {
            // Line feeds are our own, between the rows of a table.
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << shown;
        }
        // Output that silently dropped the control bytes would pass the loop above. This demands
        // that they stay visible as escapes.
        EXPECT_NE(shown.find("\\x"), std::string::npos) << shown;
    }
}

}  // namespace
}  // namespace hubrik::cli
