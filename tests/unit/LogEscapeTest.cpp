/*
 * Pins how text is made printable for the log. escapeForLog doubles a backslash and writes other
 * bytes outside 0x20 to 0x7E as hex, escapeControls touches control bytes only, and
 * appendEscapedCut adds a limit and a count of what was left out. Tables cover chosen inputs and a
 * loop covers all 256 byte values. The last test ties appendClientPiece to the process's field
 * limit, which it must put back because other tests share it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "console/LogEscape.h"

namespace hubrik::console {
namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::string shown;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its name and not as a dump of its fields.
void PrintTo(const EscapeCase& escape, std::ostream* out) { *out << escape.name; }

class LogEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscapeTest, ShowsOnlyPrintableAsciiAndReadsBackUnambiguously) {
    const std::string shown = escapeForLog(GetParam().text);
    EXPECT_EQ(shown, GetParam().shown);
    for (const char c : shown) {
        // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it
        // is unsigned they fail the upper one. The double cast prints the byte as 0 to 255.
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(static_cast<unsigned char>(c));
    }
}

INSTANTIATE_TEST_SUITE_P(
    LogEscapeTest, LogEscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"PlainTextUnchanged", "plain ~|{}\"' text 0-9", "plain ~|{}\"' text 0-9"},
        EscapeCase{"ControlByte", "A\x01Z", "A\\x01Z"},
        // What a client spells out must not read as what another sent.
        EscapeCase{"SpelledOutEscape", "A\\x01Z", "A\\\\x01Z"},
        EscapeCase{"Backslash", "\\", "\\\\"},
        EscapeCase{"BackslashesDoubleEach", "a\\\\b\\", "a\\\\\\\\b\\\\"},
        EscapeCase{"LineEndsAndNul", std::string("\0\r\n\t", 4), "\\x00\\x0d\\x0a\\x09"},
        EscapeCase{"TerminalControl", "a\x1b[2Jb\x1b]0;t\x07", "a\\x1b[2Jb\\x1b]0;t\\x07"},
        EscapeCase{"Delete", "\x7f", "\\x7f"},
        EscapeCase{"LowestHighByte", "\x80", "\\x80"},
        EscapeCase{"HighestByte", "\xff", "\\xff"},
        EscapeCase{"SingleByteControlAbove127", "a\x9b" "31mb", "a\\x9b31mb"},
        EscapeCase{"Utf8LetterByteForByte", "caf\xc3\xa9", "caf\\xc3\\xa9"},
        // U+202E right-to-left override: would turn the rest of the line around on screen.
        EscapeCase{"BidiOverride", "abc\xe2\x80\xae" "fed", "abc\\xe2\\x80\\xae" "fed"},
        EscapeCase{"LongPlainRunThenEscape", std::string(40, 'q') + "\\" + std::string(20, 'r'),
                   std::string(40, 'q') + "\\\\" + std::string(20, 'r')}),
    [](const ::testing::TestParamInfo<EscapeCase>& testCase) {
        // The result becomes part of the test's name, so a row's name must be unique and free of
        // spaces and punctuation.
        return std::string(testCase.param.name);
    });

TEST(LogEscapeTest, EveryByteOutsidePrintableAsciiIsLowerCaseHex) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        std::string expected;
        // Backslash is 0x5C, inside the printable range, so it has to be tested before the range
        // is.
        if (value == '\\') {
            expected = "\\\\";
        } else if (value >= 0x20 && value <= 0x7E) {
            expected = byte;
        } else {
            // High half first, then low: 155 is 0x9b, so 155 >> 4 picks '9' and 155 & 0xF picks
            // 'b'.
            expected = {'\\', 'x', kHex[value >> 4], kHex[value & 0xF]};
        }
        // Alone, and past a whole vector block of plain text, where the fast scan finds it.
        ASSERT_EQ(escapeForLog(byte), expected) << value;
        ASSERT_EQ(escapeForLog(std::string(19, '.') + byte), std::string(19, '.') + expected)
            << value;
    }
}

TEST(LogEscapeTest, ToolsEscapeOnlyControlBytes) {
    // The length 9 keeps the closing NUL in the input. The literal is split after \x01 because the
    // letter b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(escapeControls(std::string("a\x01" "b\x1b[2J\x7f\0", 9)),
              "a\\x01b\\x1b[2J\\x7f\\x00");
    const std::string text = "plain ~|\\ text \xc3\xa9\xe2\x80\xae\xff";
    EXPECT_EQ(escapeControls(text), text);
}

struct CutCase {
    const char* name;
    std::string text;
    // 0 turns the cut off, as the row with 70000 bytes shows.
    std::size_t limit;
    std::string shown;
};

void PrintTo(const CutCase& cut, std::ostream* out) { *out << cut.name; }

class LogCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LogCutTest, ShowsAtMostTheLimitThenCountsWhatWasLeftOut) {
    // Starting with text proves that the call appends, and that what is already there does not
    // count: these 7 bytes alone exceed a limit of 4.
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
        CutCase{"BackslashesCountOnceEach", std::string(6, '\\'), 4,
                "\\\\\\\\\\\\\\\\... (2 more bytes)"},
        CutCase{"HighBytesCountOnceEach", std::string(300, '\xff'), 256,
                [] {
                    // Each shown byte becomes four characters, which the fill constructor of
                    // std::string cannot repeat, so the text is built in a loop. Of 300 bytes 256
                    // are shown, which leaves 44.
                    std::string shown;
                    for (int i = 0; i < 256; ++i) {
                        shown += "\\xff";
                    }
                    return shown + "... (44 more bytes)";
                }()},
        // An escape stands for one byte, so the cut falls between escapes, never inside one.
        CutCase{"ControlByteLastShown", "abc\x7f" "def", 4, "abc\\x7f... (3 more bytes)"},
        CutCase{"BackslashLastShown", "abc\\" "def", 4, "abc\\\\... (3 more bytes)"},
        CutCase{"ControlByteFirstLeftOut", "abcd\x0a" "ef", 4, "abcd... (3 more bytes)"},
        // Bytes are bytes: a character across the edge is cut inside, never shifted.
        CutCase{"MultiByteAcrossTheEdge", "ab\xc3\xa9" "cd", 3, "ab\\xc3... (3 more bytes)"},
        CutCase{"MultiByteEndsAtTheEdge", "ab\xc3\xa9" "cd", 4, "ab\\xc3\\xa9... (2 more bytes)"},
        CutCase{"BidiOverrideAcrossTheEdge", "ab\xe2\x80\xae" "cd", 4,
                "ab\\xe2\\x80... (3 more bytes)"},
        CutCase{"LimitOfOne", "xy", 1, "x... (1 more bytes)"}),
    [](const ::testing::TestParamInfo<CutCase>& testCase) { return std::string(testCase.param.name); });

TEST(LogCutTest, ClientPiecesFollowTheProcessLimit) {
    // Holds only if no earlier test in the process left the limit changed.
    EXPECT_EQ(fieldLimit(), kDefaultFieldLimit);
    const std::string longPiece(300, 'z');
    std::string out;
    appendClientPiece(out, longPiece);
    // The default is thus 256 bytes: 300 - 256 = 44 left out.
    EXPECT_EQ(out, std::string(256, 'z') + "... (44 more bytes)");

    setFieldLimit(0);
    out.clear();
    appendClientPiece(out, longPiece);
    EXPECT_EQ(out, longPiece);
    // A failed EXPECT does not end the test, so the default is put back even when a check above
    // fails.
    setFieldLimit(kDefaultFieldLimit);
}

}  // namespace
}  // namespace hubrik::console
