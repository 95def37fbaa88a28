// How the lobby splits a client's info into the version and the name it shows, on the
// layout the handshake gives it (major "~" minor "~" rest), and leaves any other info whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/Lobby.h"

namespace hubrik::monitor {
namespace {

struct InfoCase {
    std::string info;
    std::optional<std::string> version;  ///< none: the info does not split
    std::string name;
};

TEST(LobbySplitInfoTest, SplitsWhereTheVersionCheckReadsTwoNumbers) {
    const std::vector<InfoCase> cases{
        {"1~22~Player01", "1.22", "Player01"},
        {"1~020~Ann", "1.20", "Ann"},              // numbers, not digits: as the check reads them
        {"2~0~", "2.0", ""},                       // an empty name
        {"1~20~a~b|c~~~", "1.20", "a~b|c~~~"},     // the rest is the client's, "~" and all
        {"-1~5~x", "-1.5", "x"},
        {"1~22", std::nullopt, ""},                // no "~" after the minor
        {"Player01", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"~20~Ann", std::nullopt, ""},             // an empty number
        {"1~~Ann", std::nullopt, ""},
        {"x~22~Ann", std::nullopt, ""},
        {"1~2x~Ann", std::nullopt, ""},
        {"+1~22~Ann", std::nullopt, ""},
        {"2147483648~0~Ann", std::nullopt, ""},    // beyond 32 bits
        {" 1~22~Ann", std::nullopt, ""},
    };
    for (const InfoCase& c : cases) {
        const auto fields = splitInfo(c.info);
        ASSERT_EQ(fields.has_value(), c.version.has_value()) << c.info;
        if (fields) {
            EXPECT_EQ(fields->version, *c.version) << c.info;
            EXPECT_EQ(fields->name, c.name) << c.info;
        }
    }
}

}  // namespace
}  // namespace hubrik::monitor
