/*
 * Runs tables of inputs through parseCommand, handshakeLine and isLeavingLine and compares the
 * results. A typed line goes in, and the Command that comes out is compared whole: its kind, its
 * line and an id. The loops stream the input into the assertion, so a failing row shows what was
 * typed.
 */
#include "cli/Commands.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

using Kind = Command::Kind;

// No Chat is passed here, so plain text goes out as type SM to id 0. The last value is the
// recipient's id, left empty when a message goes to everyone: "/to 3 hello there" gives "3", "/all
// hi all" gives "". A bare "/all" yields kTarget with "0" instead. /to drops extra spaces before
// the id and the text but keeps those inside the text, while /raw drops a single space and sends
// the rest untouched.
TEST(CommandsTest, TypedLinesBecomeProtocolLines) {
    struct Case {
        std::string_view typed;
        Command expected;
    };
    const std::vector<Case> cases = {
        {"", {Kind::kNothing, "", ""}},
        // Plain text is a chat line to everyone, never a raw line: "SM~3~hi" typed is text.
        {"just text", {Kind::kSend, "SM~0~just text", ""}},
        {"SM~3~hi", {Kind::kSend, "SM~0~SM~3~hi", ""}},
        {"/to 3 hello there", {Kind::kSend, "SM~3~hello there", "3"}},
        {"/to  32766   spaced  out", {Kind::kSend, "SM~32766~spaced  out", "32766"}},
        {"/to 3", {Kind::kTarget, "", "3"}},
        {"/all", {Kind::kTarget, "", "0"}},
        {"/all hi all", {Kind::kSend, "SM~0~hi all", ""}},
        {"/raw XY~3~hello", {Kind::kSend, "XY~3~hello", ""}},
        {"/raw  two  spaces", {Kind::kSend, " two  spaces", ""}},
        {"/who", {Kind::kWho, "", ""}},
        {"/status away~far", {Kind::kSend, "QC~0~away~far", ""}},
        {"/status", {Kind::kSend, "QC~0~", ""}},
        {"/clear", {Kind::kSend, "QD~0~", ""}},
        {"/quit", {Kind::kQuit, "CD~0~Bye.", ""}},
        {"/quit see you", {Kind::kQuit, "CD~0~see you", ""}},
        {"/help", {Kind::kHelp, "", ""}},
        {"//x~0~y", {Kind::kSend, "SM~0~/x~0~y", ""}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseCommand(testCase.typed), testCase.expected) << testCase.typed;
    }
}

// The Chat supplies the defaults for plain lines: type XY and id 7. "//slash" loses one slash and
// is then sent as plain text, so it follows the target too.
TEST(CommandsTest, PlainLinesFollowTheTargetAndType) {
    const Chat chat{"XY", "7"};
    struct Case {
        std::string_view typed;
        Command expected;
    };
    const std::vector<Case> cases = {
        {"hello", {Kind::kSend, "XY~7~hello", "7"}},
        {"//slash", {Kind::kSend, "XY~7~/slash", "7"}},
        // One-off sends take the type but leave the target alone.
        {"/to 3 once", {Kind::kSend, "XY~3~once", "3"}},
        {"/all once", {Kind::kSend, "XY~0~once", ""}},
        // Commands with fixed types keep them.
        {"/status busy", {Kind::kSend, "QC~0~busy", ""}},
        {"/raw SM~0~as typed", {Kind::kSend, "SM~0~as typed", ""}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseCommand(testCase.typed, chat), testCase.expected) << testCase.typed;
    }
}

// An error puts its explanation in the line field, so a caller has to look at kind before sending
// line anywhere. Ids are checked strictly: "03" fails for its leading zero and "123456" for its
// size, even with a message after them.
TEST(CommandsTest, MisusedCommandsExplainThemselves) {
    for (const auto typed :
         {"/to", "/to x", "/to x hi", "/raw", "/to 03 hi", "/to 123456 hi", "/clear now", "/nope", "/"}) {
        const auto command = parseCommand(typed);
        EXPECT_EQ(command.kind, Kind::kError) << typed;
        EXPECT_FALSE(command.line.empty()) << typed;
    }
}

// The name is the last field, so its own separators go out unescaped: "Ann~the~Bold" stays as
// typed.
TEST(CommandsTest, HandshakeCarriesVersionAndName) {
    Options options;
    EXPECT_EQ(handshakeLine(options), "CC2~0~1~20~hubrik-cli");
    options.versionMajor = "1";
    options.versionMinor = "10";
    options.name = "Ann~the~Bold";
    EXPECT_EQ(handshakeLine(options), "CC2~0~1~10~Ann~the~Bold");
}

// The type must match exactly and be followed by a separator. "CD" alone does not count, nor does
// "cd", and "CC2" must not be taken for "CC", or a handshake would read as a departure.
TEST(CommandsTest, LeavingLinesAreTheOnesTheServerEndsOn) {
    struct Case {
        std::string_view line;
        bool leaves;
    };
    const std::vector<Case> cases = {
        {"CD~0~Bye.", true}, {"CD~5~", true},    {"CC~0~", true},         {"CD", false},
        {"cd~0~x", false},   {"SM~0~CD", false}, {"CC2~0~1~20~x", false},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(isLeavingLine(testCase.line), testCase.leaves) << testCase.line;
    }
}

}  // namespace
}  // namespace hubrik::cli
