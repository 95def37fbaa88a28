/*
 * Runs a table of client info texts through the version judgement and checks the verdict together
 * with the major and minor numbers left in the output arguments. The numbers matter for refused
 * clients too, since they show how far reading got. The parser of a single number is tested
 * separately.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "protocol/VersionCheck.h"

namespace hubrik::protocol {
namespace {

struct VersionCase {
    std::string info;
    VersionVerdict verdict;
    std::int32_t major;
    std::int32_t minor;
};

// GoogleTest finds this by argument-dependent lookup and prints a case as its info text rather
// than as the bytes of the struct.
void PrintTo(const VersionCase& c, std::ostream* out) { *out << testing::PrintToString(c.info); }

class JudgeClientVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(JudgeClientVersionTest, ReadsClosedFieldsAndJudges) {
    const auto& c = GetParam();
    std::int32_t major = 0;
    std::int32_t minor = 0;
    EXPECT_EQ(judgeClientVersion(c.info, major, minor), c.verdict) << c.info;
    EXPECT_EQ(major, c.major) << c.info;
    EXPECT_EQ(minor, c.minor) << c.info;
}

using V = VersionVerdict;
// Versions from 1.20 on are accepted, and the major decides first, so 2~0 passes. "2~x" passes as
// 2.0 because its second field is never closed, while the closed "1~x~" is malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeClientVersionTest,
    testing::Values(VersionCase{"1~20~Ann", V::kAccepted, 1, 20},
                    VersionCase{"1~19~Ann", V::kTooOld, 1, 19},
                    VersionCase{"1~020~x", V::kAccepted, 1, 20},
                    VersionCase{"1~2~x", V::kTooOld, 1, 2},
                    VersionCase{"2~0~x", V::kAccepted, 2, 0},
                    VersionCase{"3~99~x", V::kAccepted, 3, 99},
                    VersionCase{"0~99~x", V::kTooOld, 0, 99},
                    VersionCase{"-1~50~x", V::kTooOld, -1, 50},
                    // A number without its closing "~" is not read at all.
                    VersionCase{"1~20", V::kTooOld, 1, 0},
                    VersionCase{"2", V::kTooOld, 0, 0},
                    VersionCase{"2~x", V::kAccepted, 2, 0},
                    VersionCase{"", V::kTooOld, 0, 0},
                    // Unparsable numbers; what was read before the failure stays.
                    VersionCase{"1~x~", V::kMalformed, 1, 0},
                    VersionCase{"~20~", V::kMalformed, 0, 0},
                    VersionCase{"+1~20~", V::kMalformed, 0, 0},
                    VersionCase{" 1~20~", V::kMalformed, 0, 0},
                    VersionCase{"2147483648~1~", V::kMalformed, 0, 0},
                    VersionCase{"2147483647~-2147483648~", V::kAccepted, 2147483647, -2147483648}));

TEST(ParseVersionNumberTest, AcceptsOnlyAnOptionalMinusAndDigits) {
    EXPECT_EQ(parseVersionNumber("20"), 20);
    EXPECT_EQ(parseVersionNumber("-0"), 0);
    // The last entry is all digits but exceeds 32 bits, so it must be refused rather than wrapped.
    for (const char* bad : {"", "-", "1x", "x1", "1 ", "0x10", "99999999999"}) {
        EXPECT_EQ(parseVersionNumber(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace hubrik::protocol
