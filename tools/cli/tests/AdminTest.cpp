/*
 * Checks the steps of an admin command inside the cli, with no server or socket: arguments are
 * parsed into options and command words, the words become one request line, and the JSON answer
 * becomes text for people. The quoting is checked against the server's own splitWords, so the two
 * sides can't drift apart unnoticed. Most checks run over tables of cases, and the tests share no
 * state, so their order doesn't matter.
 */
#include "cli/Admin.h"
#include "cli/AdminTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

using namespace std::chrono_literals;

// Quotes every word, joins them with single spaces and expects the server's splitter to return the
// same list. The empty word must survive too, which works only if it is written as a pair of
// quotes.
TEST(AdminTest, AwkwardWordsComeBackWholeFromTheServersReading) {
    const std::vector<std::string> words = {
        "plain", "two words", "", "say \"hi\"", "back\\slash", "\\\"", "tab\there", "--dashes",
        "\"", "ünïcode"};
    std::string line;
    for (const auto& word : words) {
        line += (line.empty() ? "" : " ") + quoteWord(word);
    }
    const auto split = admin::splitWords(line);
    const auto* read = std::get_if<std::vector<admin::Word>>(&split);
    // Null means that the splitter returned something other than words. This check and the next
    // are fatal because the loop dereferences `read` and indexes it by the size of `words`.
    ASSERT_NE(read, nullptr) << line;
    ASSERT_EQ(read->size(), words.size()) << line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ((*read)[i].text, words[i]) << line;
    }
    // Only what needs it is quoted; a quoted word is never an option.
    EXPECT_EQ(quoteWord("7"), "7");
    EXPECT_EQ(quoteWord("a b"), "\"a b\"");
    // The four characters a, backslash, quote, b become eight: the backslash and the quote each
    // gain a backslash, and a quote goes on either end.
    EXPECT_EQ(quoteWord("a\\\"b"), "\"a\\\\\\\"b\"");
}

TEST(AdminTest, RequestLines) {
    struct Case {
        std::vector<std::string> words;
        std::string line;  ///< empty: a usage error
    };
    // The refused cases cover too few and too many arguments, an option the command doesn't take,
    // an option without its value, and a line break, which can't be part of a one-line request.
    const std::vector<Case> cases = {
        {{"clients"}, "clients"},
        {{"kick", "7", "--reason", "be nice"}, "kick 7 --reason \"be nice\""},
        {{"ban", "198.51.100.0/24", "--for", "7d", "--reason", "flooding \"lobby\" 2", "--force"},
         "ban 198.51.100.0/24 --for 7d --reason \"flooding \\\"lobby\\\" 2\" --force"},
        // A value that looks like an option is still the value.
        {{"kick", "7", "--reason", "--force"}, "kick 7 --reason --force"},
        {{"set", "max_clients", "100"}, "set max_clients 100"},
        {{"drain", "--notice", "back soon", "--deadline", "30"},
         "drain --notice \"back soon\" --deadline 30"},
        {{"kick"}, ""},
        {{"kick", "1", "2"}, ""},
        {{"kick", "1", "--force"}, ""},
        {{"ban", "10.0.0.0/8", "--for"}, ""},
        {{"set", "x"}, ""},
        {{"unban", "10.0.0.0/8", "--reason", "x"}, ""},
        {{"kick", "1", "--reason", "two\nlines"}, ""},
    };
    for (const auto& testCase : cases) {
        const auto result = requestLine(testCase.words);
        if (testCase.line.empty()) {
            ASSERT_TRUE(std::holds_alternative<AdminUsageError>(result)) << testCase.words[0];
            EXPECT_FALSE(std::get<AdminUsageError>(result).message.empty());
        } else {
            // The message is evaluated only when the assertion fails, so std::get isn't reached
            // while `result` holds a string.
            ASSERT_TRUE(std::holds_alternative<std::string>(result))
                << std::get<AdminUsageError>(result).message;
            EXPECT_EQ(std::get<std::string>(result), testCase.line);
        }
    }
}

TEST(AdminTest, CommandLines) {
    using Args = std::vector<std::string_view>;
    // `variable` takes the place of the socket path from the environment; by default there is
    // none.
    const auto parse = [](const Args& args, std::optional<std::string_view> variable = {}) {
        return parseAdminOptions(args, variable);
    };
    // Fields not named in the expected AdminOptions keep their defaults, so these comparisons rely
    // on the defaults of the struct as well.
    EXPECT_EQ(parse({"stats"}), AdminParseResult(AdminOptions{.words = {"stats"}}));
    EXPECT_EQ(parse({"stats"}, "/tmp/env.sock"),
              AdminParseResult(AdminOptions{.socket = "/tmp/env.sock", .words = {"stats"}}));
    EXPECT_EQ(parse({"--socket", "/tmp/a.sock", "stats"}, "/tmp/env.sock"),
              AdminParseResult(AdminOptions{.socket = "/tmp/a.sock", .words = {"stats"}}));
    // Our options may also follow the command, take their value after "=" or as the next argument,
    // and a timeout of 0.5 seconds becomes 500 ms.
    EXPECT_EQ(parse({"clients", "--json", "--socket=/tmp/b.sock", "--timeout", "0.5"}),
              AdminParseResult(AdminOptions{
                  .socket = "/tmp/b.sock", .json = true, .timeout = 500ms, .words = {"clients"}}));
    // The command's own options keep their values, even ones spelled like ours.
    EXPECT_EQ(parse({"kick", "3", "--reason", "--json"}),
              AdminParseResult(AdminOptions{.words = {"kick", "3", "--reason", "--json"}}));
    // The server has a working directory of its own: a relative binary is sent as ours
    // makes it.
    const std::string here = std::filesystem::current_path().string();
    EXPECT_EQ(parse({"upgrade", "--binary", "next/hubrik-server"}),
              AdminParseResult(
                  AdminOptions{.words = {"upgrade", "--binary", here + "/next/hubrik-server"}}));
    EXPECT_EQ(parse({"upgrade", "--binary", "/opt/hubrik-server"}),
              AdminParseResult(AdminOptions{.words = {"upgrade", "--binary", "/opt/hubrik-server"}}));
    EXPECT_EQ(parse({"--help"}), AdminParseResult(AdminHelp{}));
    EXPECT_EQ(parse({"ban", "--help"}), AdminParseResult(AdminHelp{}));
    // In order: no command at all, only an option, an unknown command, an unknown option, a
    // missing and an empty socket path, and then timeouts that are zero, in exponent form or
    // missing.
    for (const Args& wrong : std::vector<Args>{{},
                                               {"--json"},
                                               {"nope"},
                                               {"--bogus", "stats"},
                                               {"--socket"},
                                               {"--socket", "", "stats"},
                                               {"stats", "--timeout", "0"},
                                               {"stats", "--timeout", "1e3"},
                                               {"stats", "--timeout"}}) {
        // The empty list has no first element to print, hence the substitute text.
        EXPECT_TRUE(std::holds_alternative<AdminUsageError>(parse(wrong)))
            << (wrong.empty() ? "(nothing)" : wrong[0]);
    }
}

TEST(AdminTest, AnswersReadAsTables) {
    struct Case {
        std::string_view answer;
        std::string_view shown;
    };
    // "ok" is shown only when the answer has nothing else. Cells are escaped before widths are
    // measured: the ESC byte counts as four characters, so that INFO cell is 12 wide and the next
    // column starts 14 after it, two spaces being the gap. Null and an empty array both appear as
    // "-".
    const std::vector<Case> cases = {
        {R"({"ok":true})", "ok\n"},
        // Preferred columns first, the others in the server's order; missing cells as "-".
        {R"({"ok":true,"clients":[{"lines_out":5,"id":1,"zeta":true,"address":"127.0.0.1"},)"
         R"({"id":12,"address":"::1","info":"1~20~\u001b[2J","lines_in":30}]})",
         "  ID  ADDRESS    INFO          LINES IN  LINES OUT  ZETA\n"
         "  1   127.0.0.1  -             -         5          true\n"
         "  12  ::1        1~20~\\x1b[2J  30        -          -\n"},
        // Name/value rows for plain fields, nested objects flattened.
        {R"({"ok":true,"clients":3,"limits":{"max_line":4096,"idle":"30s"},"tags":["a","b"]})",
         "  clients          3\n"
         "  limits.max_line  4096\n"
         "  limits.idle      30s\n"
         "  tags             a, b\n"},
        // A table among other fields gets its name.
        {R"({"ok":true,"count":1,"bans":[{"network":"10.0.0.0/8","expires":null}]})",
         "  count  1\n"
         "\n"
         "bans (1):\n"
         "  NETWORK     EXPIRES\n"
         "  10.0.0.0/8  -\n"},
        {R"({"ok":true,"bans":[]})", "  bans  -\n"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(formatAnswer(testCase.answer), testCase.shown) << testCase.answer;
    }
}

}  // namespace
}  // namespace hubrik::cli
