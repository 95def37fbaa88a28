/*
 * Pins how one protocol line is cut apart and put together: a table drives splitLine over lines
 * with no, one, two and more tildes, and a plain test checks buildLine and appendLine. An absent
 * field (nullopt) and a present but empty one are different results here and must stay so.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "protocol/Line.h"

namespace hubrik::protocol {
namespace {

struct SplitCase {
    std::string line;
    std::optional<std::string> msgType;
    std::optional<std::string> toCID;
    std::string buffer;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << testing::PrintToString(c.line); }

class SplitLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLineTest, CutsAtTheFirstTwoSeparators) {
    const auto& c = GetParam();
    const SplitLine split = splitLine(c.line);
    EXPECT_EQ(split.msgType, c.msgType);
    EXPECT_EQ(split.toCID, c.toCID);
    EXPECT_EQ(split.buffer, c.buffer);
}

// With one tilde, as in "QC~5", toCID stays absent and "5" falls to the buffer; "~~x" has both
// fields, each empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitLineTest,
    testing::Values(SplitCase{"A~B~C~D", "A", "B", "C~D"},
                    SplitCase{"CC2~", "CC2", std::nullopt, ""},
                    SplitCase{"QC~5", "QC", std::nullopt, "5"},
                    SplitCase{"~~x", "", "", "x"},
                    SplitCase{"hello", std::nullopt, std::nullopt, "hello"},
                    SplitCase{"", std::nullopt, std::nullopt, ""},
                    SplitCase{"SM~1~", "SM", "1", ""},
                    SplitCase{"a~b~~~", "a", "b", "~~"},
                    SplitCase{std::string("T~1~\x01\xff", 6), "T", "1", std::string("\x01\xff", 2)}));

TEST(BuildLineTest, JoinsFieldsAndEndsWithOneLineFeed) {
    EXPECT_EQ(buildLine("QC", "7", "a~b"), "QC~7~a~b\n");
    EXPECT_EQ(buildLine("SM", "0", ""), "SM~0~\n");
    // A line already in the string must survive, since appendLine adds behind it.
    std::string reused = "CD~1~x\n";
    appendLine(reused, "CL", "0", "1~~");
    EXPECT_EQ(reused, "CD~1~x\nCL~0~1~~\n");
}

}  // namespace
}  // namespace hubrik::protocol
