/*
 * Checks the lines the client sends: those made from what a user types, and the handshake.
 * parseCommand() turns a typed line into a kind, a protocol line and, for /to, the addressee.
 * isLeavingLine() then tells which protocol lines end the session.
 */
#include "cli/Commands.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace hubrik::cli {
namespace {

using Kind = Command::Kind;

TEST(CommandsTest, TypedLinesBecomeProtocolLines) {
    struct Case {
        std::string_view typed;
        Command expected;
    };
    // Blanks around the id are skipped but those inside the text are kept, so "/to  32766   spaced
    // out" sends "spaced  out". A doubled slash loses one, which lets a raw line start with "/".
    const std::vector<Case> cases = {
        {"", {Kind::kNothing, "", ""}},
        {"SM~3~hi", {Kind::kSend, "SM~3~hi", ""}},
        {"just text", {Kind::kSend, "just text", ""}},
        {"/to 3 hello there", {Kind::kSend, "SM~3~hello there", "3"}},
        {"/to  32766   spaced  out", {Kind::kSend, "SM~32766~spaced  out", "32766"}},
        {"/all hi all", {Kind::kSend, "SM~0~hi all", ""}},
        {"/status away~far", {Kind::kSend, "QC~0~away~far", ""}},
        {"/status", {Kind::kSend, "QC~0~", ""}},
        {"/clear", {Kind::kSend, "QD~0~", ""}},
        {"/quit", {Kind::kQuit, "CD~0~Bye.", ""}},
        {"/quit see you", {Kind::kQuit, "CD~0~see you", ""}},
        {"/help", {Kind::kHelp, "", ""}},
        {"//x~0~y", {Kind::kSend, "/x~0~y", ""}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(parseCommand(testCase.typed), testCase.expected) << testCase.typed;
    }
}

TEST(CommandsTest, MisusedCommandsExplainThemselves) {
    for (const auto typed :
         {"/to 3", "/to x hi", "/to 03 hi", "/to 123456 hi", "/all", "/clear now", "/nope", "/"}) {
        const auto command = parseCommand(typed);
        EXPECT_EQ(command.kind, Kind::kError) << typed;
        // For an error, line holds the explanation for the user, not something to send.
        EXPECT_FALSE(command.line.empty()) << typed;
    }
}

TEST(CommandsTest, HandshakeCarriesVersionAndName) {
    Options options;
    EXPECT_EQ(handshakeLine(options), "CC2~0~1~20~hubrik-cli");
    options.versionMajor = "1";
    options.versionMinor = "10";
    options.name = "Ann~the~Bold";
    EXPECT_EQ(handshakeLine(options), "CC2~0~1~10~Ann~the~Bold");
}

TEST(CommandsTest, LeavingLinesAreTheOnesTheServerEndsOn) {
    struct Case {
        std::string_view line;
        bool leaves;
    };
    // The type must be exactly CD or CC and be followed by "~", so the handshake's CC2 does not
    // count, nor does a bare "CD".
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
