/*
 * Checks how the body of a client list is taken apart and shown as a table. Entries are joined by
 * "|" and their fields by "~", yet names and statuses may contain both, so the cases fix which
 * reading wins when a text is ambiguous. The info that parseClientList() cuts out is the kind of
 * text parseClientInfo() splits into version and name, and formatClientTable() shows the result.
 */
#include "cli/ClientList.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

TEST(ClientListTest, ClientInfoShapes) {
    struct Case {
        std::string_view info;
        std::optional<ClientInfo> expected;
    };
    // The first two "~" end the version numbers and the rest is the name, separators included. The
    // name may be empty, but a version part that is empty or no number gives nullopt.
    const std::vector<Case> cases = {
        {"1~20~Carol", ClientInfo{"1", "20", "Carol"}},
        {"2~0~", ClientInfo{"2", "0", ""}},
        {"1~20~a~b|c", ClientInfo{"1", "20", "a~b|c"}},
        {"-1~5~x", ClientInfo{"-1", "5", "x"}},
        {"1~20", std::nullopt},
        {"", std::nullopt},
        {"x~1~y", std::nullopt},
        {"1~~x", std::nullopt},
        {"~20~x", std::nullopt},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseClientInfo(testCase.info), testCase.expected) << testCase.info;
    }
}

TEST(ClientListTest, EntriesAreReadAsTheyAreAlmostAlwaysWritten) {
    struct Case {
        std::string_view body;
        std::vector<ClientEntry> expected;
    };
    // In "3~5~6~x~1~20~Carol" the status begins at 5; "6~x" is no pair of numbers, so the info
    // begins at "1~20". In "A|B|0~x|4~~" the 0 is not taken as a client's id, so the name runs on
    // until "|4~~" starts an entry.
    const std::vector<Case> cases = {
        {"", {}},
        {"1~~~~~1~20~Ann", {{"1", "~~~", "1~20~Ann"}}},
        {"1~~~~~1~20~Ann|2~~~~~1~20~Bob", {{"1", "~~~", "1~20~Ann"}, {"2", "~~~", "1~20~Bob"}}},
        // Connected, not yet introduced: empty status and info.
        {"7~~|8~~~~~1~20~Hal", {{"7", "", ""}, {"8", "~~~", "1~20~Hal"}}},
        {"3~away~1~20~Carol", {{"3", "away", "1~20~Carol"}}},
        {"3~~1~20~Carol", {{"3", "", "1~20~Carol"}}},
        {"3~a~b~1~20~Carol", {{"3", "a~b", "1~20~Carol"}}},
        {"3~5~6~x~1~20~Carol", {{"3", "5~6~x", "1~20~Carol"}}},
        // A "|" not followed by an id belongs to the text around it.
        {"3~a|b~1~20~Carol|4~~~~~1~20~Dan", {{"3", "a|b", "1~20~Carol"}, {"4", "~~~", "1~20~Dan"}}},
        {"3~~~~~1~20~A|B|0~x|4~~", {{"3", "~~~", "1~20~A|B|0~x"}, {"4", "", ""}}},
        // Info set to free text: cut at the first "~".
        {"3~busy~free text", {{"3", "busy", "free text"}}},
        {"5~~~~~", {{"5", "~~~", ""}}},
        // Two "~" are no placeholder: the info still starts at its version shape.
        {"3~~~~1~20~Carol", {{"3", "~~", "1~20~Carol"}}},
        {"9", {{"9", "", ""}}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseClientList(testCase.body), testCase.expected) << testCase.body;
    }
}

TEST(ClientListTest, TableLinesUpColumnsAndShowsBlanksAsDashes) {
    const std::vector<ClientEntry> entries = {
        {"1", "~~~", "1~20~Ann"},
        {"12", "away", "2~5~Bartholomew"},
        {"7", "", ""},
    };
    EXPECT_EQ(formatClientTable(entries),
              "  ID  NAME         VERSION  STATUS\n"
              "  1   Ann          1.20     -\n"
              "  12  Bartholomew  2.5      away\n"
              "  7   -            -        -\n");
}

TEST(ClientListTest, TableEscapesControlBytes) {
    // The literal is split because a hex escape takes in every hex digit after it, and the E of
    // "Eve" is one.
    const std::vector<ClientEntry> entries = {{"4", "\x1b[2J",
                                               "1~20~\x07"
                                               "Eve"}};
    const auto table = formatClientTable(entries);
    EXPECT_NE(table.find("\\x07Eve"), std::string::npos);
    EXPECT_NE(table.find("\\x1b[2J"), std::string::npos);
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace hubrik::cli
