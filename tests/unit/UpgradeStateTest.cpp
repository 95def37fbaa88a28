/*
 * Encodes a populated server state and checks the format both ways: decoding gives back an equal
 * state, and altered or shortened bytes throw StateError with a fitting message. One sample feeds
 * the tests, and some refusal cases patch single bytes of its encoding at fixed offsets, so they
 * depend on the order in which the first fields are written.
 */
#include "upgrade/State.h"

#include <gtest/gtest.h>

#include <string>

namespace hubrik::upgrade {
namespace {

ServerState sampleState() {
    ServerState state;
    state.fromVersion = "1.10.0";
    state.listenerFd = 3;
    state.listenerPort = 5500;
    state.dualStack = true;
    state.monitorFd = 7;
    state.adminFd = -1;
    state.nextId = 32766;
    // The last counter has all 64 bits set, so a value narrowed on its way through the bytes would
    // come back different.
    state.counters = {9, 1, 0, ~std::uint64_t{0}};
    state.peakClients = 5;
    state.limits = {{"max-clients", "10"}, {"log-traffic", "summary"}};
    state.draining = true;
    state.drainUntilNs = 42;
    state.bansFromAdmin = true;
    state.bans.push_back({"198.51.100.0/24", 1'900'000'000'000'000'000, 0, 1, "flood\n"});
    state.bans.push_back({"2001:db8::/48", std::nullopt, 1000, -5, ""});
    ClientState quiet;
    quiet.fd = 12;
    quiet.cid = "1";
    ClientState busy;
    busy.fd = 13;
    busy.cid = "32766";
    // The explicit length 11 keeps the NUL and the letter after it; built from the literal alone,
    // the text would end after nine characters.
    busy.info = std::string("1~20~Caro\0l", 11);
    busy.status = "~~~";
    busy.versionMajor = 1;
    busy.versionMinor = 20;
    busy.handshaken = true;
    busy.admitted = true;
    busy.input = "SM~1~whole\nhalf a li";
    busy.swallowLf = true;
    busy.msgType = "SM";
    busy.toCID = "1";
    busy.acceptedAtNs = -1;
    busy.lineRate = 20;
    busy.lineRateFullAtNs = 123456789;
    busy.linesIn = 4;
    // Output may start inside a line, as after a partial send; the remainder still counts, which
    // makes two lines here.
    busy.output = "ne~3~rest of a line\nSM~2~next\n";
    busy.outputLines = 2;
    busy.outputQueuedAtNs = 77;
    busy.unacknowledged = {{1000, 5}, {4096, -6}};
    state.clients = {quiet, busy};
    return state;
}

TEST(UpgradeStateTest, EveryFieldSurvivesTheRoundTrip) {
    const ServerState state = sampleState();
    EXPECT_EQ(decode(encode(state)), state);
    EXPECT_EQ(decode(encode(ServerState{})), ServerState{});
}

TEST(UpgradeStateTest, AStateItDoesNotUnderstandIsRefused) {
    const std::string good = encode(sampleState());
    std::string otherFormat = good;
    otherFormat[8 + kStateMagic.size()] = 2;  // the format number's low byte
    std::string otherMagic = good;
    otherMagic[8] = 'X';
    std::string longerText = good;
    // Eight bytes come before the magic and eight between it and this length, which is
    // little-endian: setting byte 6 adds 2^48 to the six of "1.10.0".
    longerText[8 + kStateMagic.size() + 8 + 6] = 1;  // fromVersion said 2^48 bytes long
    const struct {
        const char* name;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"empty", "", "not an upgrade state"},
        {"another magic", otherMagic, "not an upgrade state"},
        {"a later format", otherFormat, "unknown upgrade state format 2"},
        {"cut short", good.substr(0, good.size() - 1), "damaged"},
        {"cut after the magic", good.substr(0, 8 + kStateMagic.size() + 8), "ends early"},
        {"a byte too many", good + "x", "bytes after its end"},
        {"a text past the end", longerText, "damaged"},
    };
    for (const auto& c : cases) {
        try {
            (void)decode(c.bytes);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const StateError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST(UpgradeStateTest, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    const std::string good = encode(sampleState());
    // Stops one short of the full size, because the whole encoding is valid; size 0 covers empty
    // input.
    for (std::size_t size = 0; size < good.size(); ++size) {
        EXPECT_THROW((void)decode(std::string_view(good).substr(0, size)), StateError) << size;
    }
}

}  // namespace
}  // namespace hubrik::upgrade
