// The table of valued options every tool reads its command line with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/CommandLine.h"

namespace hubrik::tools {
namespace {

/// Two options, each refused with a message naming what the table passes on.
struct Table {
    std::uint16_t port = 0;
    std::uint32_t count = 7;
    std::vector<ValueOption> options{
        {"-p,--port", readWhole(port, 1, 65535),
         [](std::string_view name, std::string_view given) {
             return std::string(name) + " " + inQuotes(given);
         }},
        {"--count", readWhole(count, 1, 9), complainWith("bad count")},
    };
};

std::optional<Answer> parse(Table& table, std::vector<std::string_view> arguments) {
    CommandLine line;
    line.app().set_help_flag("-h,--help");
    line.addValues(table.options);
    return line.parseAndRead(arguments, table.options);
}

TEST(CommandLineTest, ReadsEachGivenValueInTheTablesOrder) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string error;  ///< empty: runs
        std::uint16_t port;
        std::uint32_t count;
    };
    const std::vector<Case> cases = {
        {{}, "", 0, 7},  // nothing given: nothing read, the defaults stay
        {{"-p", "80", "--count=3"}, "", 80, 3},
        {{"--port", "1", "--port", "2"}, "", 2, 7},  // the later one counts
        // Both wrong: the first in the table is named, whatever the order on the line, by
        // its long name and the value as typed (control bytes escaped).
        {{"--count", "10", "-p", "0"}, "--port '0'", 0, 7},
        {{"--port", "1\n"}, "--port '1\\x0a'", 0, 7},
        {{"--count", "0"}, "bad count", 0, 7},
        {{"--count"}, "option --count needs a value", 0, 7},
        {{"--colour", "x"}, "unknown option '--colour'", 0, 7},
    };
    for (const Case& c : cases) {
        Table table;
        const auto answer = parse(table, c.arguments);
        SCOPED_TRACE(c.error);
        if (c.error.empty()) {
            EXPECT_FALSE(answer);
            EXPECT_EQ(table.port, c.port);
            EXPECT_EQ(table.count, c.count);
        } else {
            ASSERT_TRUE(answer);
            ASSERT_TRUE(std::holds_alternative<UsageError>(*answer));
            EXPECT_EQ(std::get<UsageError>(*answer).message, c.error);
        }
    }
}

TEST(CommandLineTest, HelpWinsOverAWrongValueAndBecomesTheToolsResult) {
    Table table;
    const auto answer = parse(table, {"--port", "0", "-h"});
    ASSERT_TRUE(answer);
    const ParseResult<int> result = asResult<int>(*answer);
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(result));
    EXPECT_EQ(usageMessage(result), "");
    EXPECT_EQ(usageMessage(asResult<int>(UsageError{"why"})), "why");
}

}  // namespace
}  // namespace hubrik::tools
