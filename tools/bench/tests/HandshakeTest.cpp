/*
 * Checks the text lines that bench clients exchange with the server: the ones they write, and the
 * parsers that pick useful lines out of what comes back. A client's index travels inside its name,
 * as in "hb5-3", so the name found in an arrival can be turned back into an index. Parsers that
 * return a value give an empty optional for input they refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bench/Handshake.h"

namespace hubrik::bench {
namespace {

TEST(HandshakeTest, LinesTheClientWrites) {
    EXPECT_EQ(helloLine("hb7-3"), "CC2~0~1~20~hb7-3\n");
    EXPECT_EQ(goodbyeLine(), "CD~0~Bye.\n");
}

TEST(HandshakeTest, NamesCarryTheIndexBackOnlyForTheirOwnTag) {
    EXPECT_EQ(clientIndexOf(clientName("hb12", 0), "hb12"), 0u);
    EXPECT_EQ(clientIndexOf(clientName("hb12", 9999), "hb12"), 9999u);
    // The tag must match whole and be followed by a hyphen and digits alone: "hb124" begins with
    // hb12 but has no hyphen, and "hb12-4x" ends in a letter.
    for (const std::string name : {"hb13-4", "hb12-", "hb12-x", "hb12-4x", "hb12-watch", "hb124"}) {
        EXPECT_FALSE(clientIndexOf(name, "hb12")) << name;
    }
}

struct ArrivalCase {
    std::string line;
    std::optional<std::pair<std::string, std::string>> idAndName;
};

class ParseArrivalTest : public testing::TestWithParam<ArrivalCase> {};

TEST_P(ParseArrivalTest, FindsIdAndName) {
    const auto arrival = parseArrival(GetParam().line);
    ASSERT_EQ(arrival.has_value(), GetParam().idAndName.has_value()) << GetParam().line;
    if (arrival) {
        EXPECT_EQ(arrival->id, GetParam().idAndName->first);
        EXPECT_EQ(arrival->name, GetParam().idAndName->second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArrivalTest,
    testing::Values(ArrivalCase{"CC2~12~~~1~20~hb5-3", std::pair{"12", "hb5-3"}},
                    ArrivalCase{"CC2~1~~~1~20~", std::pair{"1", ""}},
                    ArrivalCase{"CC2~12~1~20~hb5-3", std::nullopt},  // not an arrival body
                    ArrivalCase{"CD~12~~~1~20~hb5-3", std::nullopt},
                    ArrivalCase{"CC2", std::nullopt},
                    ArrivalCase{"", std::nullopt}));

TEST(HandshakeTest, RecognisesServerLinesAndBenchPayloads) {
    EXPECT_TRUE(isClientList("CL~0~3~~~~~1~20~a|4~~~~~1~20~b"));
    EXPECT_FALSE(isClientList("CLX~0~3"));
    EXPECT_TRUE(isServerNotice("SM~0~The client version you are using ..."));
    EXPECT_FALSE(isServerNotice("SM~5~from a client"));
    // An empty payload is still a payload: the second "~" decides between "" and no value at all.
    EXPECT_EQ(benchPayload("BM~7~0001abc"), "0001abc");
    EXPECT_EQ(benchPayload("BM~7~"), "");
    EXPECT_FALSE(benchPayload("BM~7"));
    EXPECT_FALSE(benchPayload("XM~7~0001"));
}

}  // namespace
}  // namespace hubrik::bench
