/*
 * Checks how client bytes are written into log text: control bytes as hex escapes, the rest
 * unchanged, and long pieces cut with a count of what was left out. The append functions add to a
 * string the caller already has. The limit used by appendClientPiece is shared by the whole
 * process, so a test that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "console/LogEscape.h"

namespace hubrik::console {
namespace {

TEST(LogEscapeTest, ControlBytesAndDeleteBecomeHexEscapes) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\x01b"
    // would be the single byte 0x1b.
    EXPECT_EQ(escapeForLog(std::string("a\x01" "b\x1b[2J\x7f", 8)), "a\\x01b\\x1b[2J\\x7f");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    EXPECT_EQ(escapeForLog(std::string("\0\r\n\t", 4)), "\\x00\\x0d\\x0a\\x09");
}

TEST(LogEscapeTest, PrintableAndHighBytesPassUnchanged) {
    const std::string text = "plain ~|\\ text \xc3\xa9\xff";
    EXPECT_EQ(escapeForLog(text), text);
    EXPECT_EQ(escapeForLog(""), "");
}

struct CutCase {
    const char* name;
    std::string text;
    // Zero means no limit.
    std::size_t limit;
    std::string shown;
};

// gtest calls this when it prints a parameter, which keeps texts of up to 70000 bytes out of its
// messages.
void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.name; }

class LogCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LogCutTest, ShowsAtMostTheLimitThenCountsWhatWasLeftOut) {
    std::string out = "prefix ";
    appendEscapedCut(out, GetParam().text, GetParam().limit);
    EXPECT_EQ(out, "prefix " + GetParam().shown);
}

// The limit counts bytes as the client sent them, before escaping.
INSTANTIATE_TEST_SUITE_P(
    LogCutTest, LogCutTest,
    ::testing::Values(
        CutCase{"Empty", "", 4, ""},
        CutCase{"UnderTheLimit", "abc", 4, "abc"},
        CutCase{"AtTheLimit", "abcd", 4, "abcd"},
        CutCase{"OneOver", "abcde", 4, "abcd... (1 more bytes)"},
        CutCase{"FarOver", std::string(65000, 'x'), 256,
                std::string(256, 'x') + "... (64744 more bytes)"},
        CutCase{"NoLimitShowsEverything", std::string(70000, 'y'), 0, std::string(70000, 'y')},
        CutCase{"ControlBytesUnderTheLimitAreOnlyEscaped", "\x01\x02\x03\x04", 4,
                "\\x01\\x02\\x03\\x04"},
        CutCase{"ControlBytesCountOnceEach", std::string(10, '\x1b'), 3,
                "\\x1b\\x1b\\x1b... (7 more bytes)"},
        CutCase{"ControlByteLastShown", "abc\x7f" "def", 4, "abc\\x7f... (3 more bytes)"},
        CutCase{"ControlByteFirstLeftOut", "abcd\x0a" "ef", 4, "abcd... (3 more bytes)"},
        // Bytes are bytes: a character across the edge is cut inside, never shifted.
        CutCase{"MultiByteAcrossTheEdge", "ab\xc3\xa9" "cd", 3, "ab\xc3... (3 more bytes)"},
        CutCase{"MultiByteEndsAtTheEdge", "ab\xc3\xa9" "cd", 4, "ab\xc3\xa9... (2 more bytes)"},
        CutCase{"LimitOfOne", "xy", 1, "x... (1 more bytes)"}),
    [](const ::testing::TestParamInfo<CutCase>& testCase) { return std::string(testCase.param.name); });

TEST(LogCutTest, ClientPiecesFollowTheProcessLimit) {
    EXPECT_EQ(fieldLimit(), kDefaultFieldLimit);
    const std::string longPiece(300, 'z');
    std::string out;
    appendClientPiece(out, longPiece);
    EXPECT_EQ(out, std::string(256, 'z') + "... (44 more bytes)");

    setFieldLimit(0);
    out.clear();
    appendClientPiece(out, longPiece);
    EXPECT_EQ(out, longPiece);
    // Later tests in the same process would otherwise run without a limit. The checks above are
    // EXPECTs, so a failure still gets here.
    setFieldLimit(kDefaultFieldLimit);
}

}  // namespace
}  // namespace hubrik::console
