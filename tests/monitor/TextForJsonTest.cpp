// Client bytes to JSON text: whatever a client sends, the result is valid UTF-8 that any JSON
// parser takes, and well-formed UTF-8 arrives unchanged.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "monitor/TextForJson.h"

namespace hubrik::monitor {
namespace {

using namespace std::string_literals;

struct MappingCase {
    const char* name;
    std::string bytes;
    std::string expected;  ///< UTF-8
    bool exact;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MappingCase& c, std::ostream* out) { *out << c.name; }

class TextForJsonTest : public testing::TestWithParam<MappingCase> {};

TEST_P(TextForJsonTest, MapsBytesToValidUtf8) {
    const MappingCase& c = GetParam();
    const JsonText text = toJsonText(c.bytes, 1024);
    EXPECT_EQ(text.utf8, c.expected);
    EXPECT_EQ(text.exact, c.exact);
    // A strict parser takes the text and gives back the same code points.
    const std::string document = nlohmann::json(text.utf8).dump();
    EXPECT_EQ(nlohmann::json::parse(document).get<std::string>(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextForJsonTest,
    testing::Values(
        MappingCase{"Ascii", "Ann 1.20", "Ann 1.20", true},
        MappingCase{"Markup", "<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>",
                    true},
        MappingCase{"NulAndControls", "a\0b\x01\x1f\x7f"s, "a\0b\x01\x1f\x7f"s, true},
        MappingCase{"TwoThreeAndFourByteSequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                    "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        MappingCase{"LoneHighByteAsLatin1", "caf\xE9", "caf\xC3\xA9", false},
        MappingCase{"ByteFF", "\xFF", "\xC3\xBF", false},
        MappingCase{"LoneContinuation", "\x80z", "\xC2\x80z", false},
        MappingCase{"Overlong", "\xC0\xAF", "\xC3\x80\xC2\xAF", false},
        MappingCase{"Surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", false},
        MappingCase{"AboveUnicode", "\xF4\x90\x80\x80",
                    "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80", false},
        MappingCase{"TruncatedSequenceThenAscii", "\xE2\x82" "A", "\xC3\xA2\xC2\x82" "A",
                    false}),
    [](const testing::TestParamInfo<MappingCase>& param) { return param.param.name; });

TEST(TextForJsonLimitTest, CutsLongTextWithoutSplittingASequence) {
    // 1023 ASCII bytes then a 3-byte sequence: a cut at 1024 would split it.
    const std::string bytes = std::string(1023, 'a') + "\xE2\x82\xAC" + "tail";
    const JsonText text = toJsonText(bytes, 1024);
    EXPECT_TRUE(text.exact);
    EXPECT_EQ(text.utf8, std::string(1023, 'a'));
    EXPECT_EQ(toJsonText(bytes, 1026).utf8, std::string(1023, 'a') + "\xE2\x82\xAC");
}

TEST(TextForJsonLimitTest, HexGivesTheExactBytes) {
    EXPECT_EQ(toHex("\x00\x7f\x80\xff"s), "007f80ff");
}

}  // namespace
}  // namespace hubrik::monitor
