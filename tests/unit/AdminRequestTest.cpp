/*
 * Feeds single request lines to splitWords and parseRequest and compares the results with tables
 * of expected outcomes. What comes back is first flattened to short strings, so a row shows the
 * words, options and switches, or the refusal, and a failure prints both sides. No command is run
 * and no socket is opened here. The last test checks the JSON line that an Answer turns into.
 */
#include "admin/AdminRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace hubrik::admin;

TEST(AdminRequestTest, SplitsWordsByTheQuotingRule) {
    struct Case {
        std::string line;
        std::vector<std::string> words;  // "*" before a word: it was quoted
        // When false, the split must give an Answer with the code invalid, and the words of the
        // row are not looked at.
        bool ok = true;
    };
    // Quotes may open in the middle of a word: ab"c d"e is the one word "abc de", and it counts as
    // quoted as a whole. A pair of quotes with nothing between them is still a word, written here
    // as a bare "*".
    const std::vector<Case> cases = {
        {"stats", {"stats"}},
        {"  kick\t 7  ", {"kick", "7"}},
        {"", {}},
        {" \t ", {}},
        {R"(ban 10.0.0.0/8 --reason "two words")", {"ban", "10.0.0.0/8", "--reason", "*two words"}},
        {R"(x "" y)", {"x", "*", "y"}},
        {R"(x ab"c d"e)", {"x", "*abc de"}},
        {R"(x "say \"hi\" \\ \n")", {"x", R"(*say "hi" \ n)"}},
        {R"(x back\slash)", {"x", R"(back\slash)"}},  // outside quotes: ordinary
        {R"(x "--force")", {"x", "*--force"}},
        {"x \"tab\tinside\"", {"x", "*tab\tinside"}},
        {"x \xc3\xa9t\xe9", {"x", "\xc3\xa9t\xe9"}},  // bytes pass as they are
        {R"(x "open)", {}, false},
        {R"(x "ends in backslash\")", {}, false},
        {R"(x "a" "b)", {}, false},
        {std::string("x \0 y", 5), {}, false},
        {"x \r y", {}, false},
        {"x \x1b[2J", {}, false},
        {"x \x7f", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto split = splitWords(c.line);
        if (!c.ok) {
            ASSERT_TRUE(std::holds_alternative<Answer>(split));
            EXPECT_EQ(std::get<Answer>(split).code(), ErrorCode::invalid);
            continue;
        }
        // Stops the test before the std::get below would throw on the wrong alternative. The
        // message is only fetched when the check fails, that is when an Answer is there to ask.
        ASSERT_TRUE(std::holds_alternative<std::vector<Word>>(split))
            << std::get<Answer>(split).message();
        std::vector<std::string> got;
        for (const Word& word : std::get<std::vector<Word>>(split)) {
            got.push_back((word.quoted ? "*" : "") + word.text);
        }
        EXPECT_EQ(got, c.words);
    }
}

// Declares just enough for parseRequest to check against: the least and greatest number of
// arguments, the options that take a value, the switches, and the usage text quoted in refusals.
// The handlers are null because these tests stop at parsing.
CommandTable commands() {
    CommandTable table;
    table["ban"] = Command{1,
                           1,
                           {"for", "reason"},
                           {"force"},
                           "ban CIDR [--for DURATION] [--reason TEXT] [--force]",
                           nullptr};
    table["stats"] = Command{0, 0, {}, {}, "stats", nullptr};
    // Takes no options at all, so "set limit -1" shows that a single dash does not make a word an
    // option.
    table["set"] = Command{2, 2, {}, {}, "set NAME VALUE", nullptr};
    return table;
}

TEST(AdminRequestTest, ChecksWordsAgainstTheCommandsDeclaration) {
    struct Case {
        std::string line;
        std::string parsed;  // "command|args,..|opt=value,..|switch,.." or "!code: message part"
    };
    // Options are expected in name order, not as typed: --reason comes before --for in the third
    // row, yet the result reads "for=7d,reason=a b".
    const std::vector<Case> cases = {
        {"stats", "stats|||"},
        {"ban 10.0.0.0/8", "ban|10.0.0.0/8||"},
        {R"(ban --force --reason "a b" 10.0.0.0/8 --for 7d)",
         "ban|10.0.0.0/8|for=7d,reason=a b|force"},
        {"ban 10.0.0.0/8 --reason --force",
         "ban|10.0.0.0/8|reason=--force|"},     // a value is the next word
        {R"(ban "--force")", "ban|--force||"},  // quoted: an argument
        {"set limit -1", "set|limit,-1||"},
        {"", "!usage: empty request"},
        {"nonesuch 1", "!usage: unknown command 'nonesuch'; commands: ban, set, stats"},
        {R"("stats")", "!usage: unknown command"},
        {"STATS", "!usage: unknown command"},
        {"stats extra", "!usage: too many arguments; usage: stats"},
        {"ban", "!usage: too few arguments; usage: ban CIDR"},
        {"ban a b", "!usage: too many arguments"},
        {"ban a --for", "!usage: --for needs a value"},
        {"ban a --for 1d --for 2d", "!usage: --for given twice"},
        {"ban a --force --force", "!usage: --force given twice"},
        {"ban a --deadline 5", "!usage: unknown option '--deadline'"},
        {"ban a --", "!usage: unknown option '--'"},
        {R"(ban a --reason "x)", "!invalid: a double quote is not closed"},
    };
    const CommandTable table = commands();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = parseRequest(c.line, table);
        std::string got;
        if (const auto* answer = std::get_if<Answer>(&parsed)) {
            got = "!" + std::string(errorCodeText(answer->code())) + ": " + answer->message();
            // Searching backwards from position 0 can only match at the very start, so a row may
            // give just the beginning of a long message.
            EXPECT_EQ(got.rfind(c.parsed, 0), 0U) << got;
            continue;
        }
        const Request& request = std::get<Request>(parsed);
        got = request.command + "|";
        for (std::size_t i = 0; i < request.args.size(); ++i) {
            got += (i ? "," : "") + request.args[i];
        }
        // The bars are added even around empty parts, so "stats" alone becomes "stats|||" and an
        // argument cannot pass for a switch.
        got += "|";
        bool first = true;
        for (const auto& [name, value] : request.options) {
            got += (first ? "" : ",") + name + "=" + value;
            first = false;
        }
        got += "|";
        first = true;
        for (const auto& name : request.switches) {
            got += (first ? "" : ",") + name;
            first = false;
        }
        EXPECT_EQ(got, c.parsed);
    }
}

TEST(AdminRequestTest, AnswersAreOneLineOfAsciiJsonWhateverTheyCarry) {
    struct Case {
        Answer answer;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Answer::success(), "{\"ok\":true}\n"},
        {Answer::success({{"clients", 3}, {"ok", "ignored"}}), "{\"clients\":3,\"ok\":true}\n"},
        {Answer::success(nlohmann::json::array({1, 2})), "{\"ok\":true,\"result\":[1,2]}\n"},
        {Answer::failure(ErrorCode::notFound, "no client 7"),
         "{\"error\":\"not_found\",\"message\":\"no client 7\",\"ok\":false}\n"},
        // A reason typed in another encoding, a line feed, an e acute in UTF-8: still one line.
        {Answer::success({{"reason", "caf\xe9\n\xc3\xa9"}}),
         "{\"ok\":true,\"reason\":\"caf\\ufffd\\n\\u00e9\"}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer.line(), c.line);
    }
    // Clients see these names in the "error" field, so changing one changes the protocol;
    // not_found is covered by the table above.
    EXPECT_EQ(errorCodeText(ErrorCode::usage), "usage");
    EXPECT_EQ(errorCodeText(ErrorCode::refused), "refused");
    EXPECT_EQ(errorCodeText(ErrorCode::invalid), "invalid");
    EXPECT_EQ(errorCodeText(ErrorCode::timeout), "timeout");
    EXPECT_EQ(errorCodeText(ErrorCode::internal), "internal");
}

}  // namespace
