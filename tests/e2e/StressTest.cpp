// Many clients broadcasting at once: nothing lost, duplicated, cut or mixed, on the wire or on
// the console, and every sender's lines in the order sent.
#include <poll.h>

#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ServerTest.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

constexpr int kClients = 20;
constexpr int kLinesEach = 200;
/// Broadcasts at this many times the speed of a plain debug build still finish well within it.
constexpr milliseconds kStressDeadline{120000};

/// The body of line `seq` from client `sender`; lengths vary so that lines straddle reads.
std::string payload(int sender, int seq) {
    std::string body = std::to_string(sender) + ":" + std::to_string(seq) + ":";
    body.append(static_cast<std::size_t>(20 + (seq * 7 + sender) % 90),
                static_cast<char>('a' + (seq + sender) % 26));
    return body;
}

std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// Whether `body` is exactly one of the bodies some sender sent.
bool isSentPayload(std::string_view body) {
    const auto first = body.find(':');
    const auto second = body.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return false;
    }
    const auto sender = number(body.substr(0, first));
    const auto seq = number(body.substr(first + 1, second - first - 1));
    return sender && seq && *sender >= 1 && *sender <= kClients && *seq >= 0 &&
           *seq < kLinesEach && body == payload(*sender, *seq);
}

/// A received broadcast line "GM~sender~body"; sender 0 when the line is not one.
struct Broadcast {
    int sender = 0;
    std::string_view body;
};

Broadcast parseBroadcast(std::string_view line) {
    static constexpr std::string_view kPrefix = "GM~";
    if (!line.starts_with(kPrefix)) {
        return {};
    }
    const auto rest = line.substr(kPrefix.size());
    const auto tilde = rest.find('~');
    if (tilde == std::string_view::npos) {
        return {};
    }
    return Broadcast{number(rest.substr(0, tilde)).value_or(0), rest.substr(tilde + 1)};
}

/// Whether a console line is whole: one of the lines this test can make the server print.
bool isKnownConsoleLine(const std::string& line) {
    static const std::regex kJoining(
        R"(Socket connect\.\.\.|Client connected\. \(CID=\d+\))"
        R"(|\(INCOMING\) MsgType=CC2 toCID=0 Buffer=1~20~S\d+)"
        R"(|\(REFLECT\) CC2~\d+~~~1~20~S\d+)"
        R"(|\(REFLECT\) CL~0~\d+~~~~~1~20~S\d+(\|\d+~~~~~1~20~S\d+)*)"
        // A list longer than the console's field limit shows its first 256 bytes.
        R"(|\(REFLECT\) CL~0~[0-9~|S]{251}\.\.\. \(\d+ more bytes\))"
        R"(|\(INCOMING\) MsgType=SYNC toCID=\d+ Buffer=\d+|\(REFLECT\) SYNC~\d+~\d+)");
    static constexpr std::string_view kIncoming = "(INCOMING) MsgType=GM toCID=0 Buffer=";
    static constexpr std::string_view kReflect = "(REFLECT) GM~";
    const std::string_view text(line);
    if (text.starts_with(kIncoming)) {
        return isSentPayload(text.substr(kIncoming.size()));
    }
    if (text.starts_with(kReflect)) {
        const auto rest = text.substr(kReflect.size());
        const auto tilde = rest.find('~');
        return tilde != std::string_view::npos && number(rest.substr(0, tilde)) &&
               isSentPayload(rest.substr(tilde + 1));
    }
    return std::regex_match(line, kJoining);
}

/// One client's side of the exchange.
struct Peer {
    TestClient* client = nullptr;
    int id = 0;
    std::string outgoing;      ///< all its broadcasts, one after the other
    std::size_t sent = 0;      ///< bytes of outgoing already on their way
    std::map<int, int> nextSeq;  ///< per sender: the sequence number expected next
    int received = 0;
};

using StressTest = ServerTest;

TEST_F(StressTest, TwentyClientsBroadcastingAtOnceEachGetEveryOtherLineOnceInOrder) {
    std::vector<Peer> peers(kClients);
    for (int i = 0; i < kClients; ++i) {
        Peer& peer = peers[static_cast<std::size_t>(i)];
        peer.client = &join("S" + std::to_string(i + 1));
        ASSERT_FALSE(HasFailure());
        peer.id = i + 1;
        ASSERT_EQ(peer.client->id(), std::to_string(peer.id));
        for (int seq = 0; seq < kLinesEach; ++seq) {
            peer.outgoing += "GM~0~" + payload(peer.id, seq) + "\n";
        }
    }

    constexpr int kExpectedEach = (kClients - 1) * kLinesEach;
    const auto deadline = support::deadlineAfter(kStressDeadline);
    int complete = 0;
    int faults = 0;
    while (complete < kClients && faults == 0 && Clock::now() < deadline) {
        std::vector<pollfd> watched;
        for (const Peer& peer : peers) {
            const short events = peer.sent < peer.outgoing.size() ? POLLIN | POLLOUT : POLLIN;
            watched.push_back(pollfd{peer.client->fd(), events, 0});
        }
        if (::poll(watched.data(), watched.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            if ((watched[i].revents & POLLOUT) != 0) {
                const auto sent = peer.client->sendAvailable(
                    std::string_view(peer.outgoing).substr(peer.sent), milliseconds(0));
                ASSERT_TRUE(sent) << "client " << peer.id << " lost its connection";
                peer.sent += *sent;
            }
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            while (auto line = peer.client->tryReadLine(milliseconds(0))) {
                const Broadcast got = parseBroadcast(*line);
                int& seq = peer.nextSeq[got.sender];
                if (got.sender == 0 || got.sender == peer.id ||
                    got.body != payload(got.sender, seq)) {
                    ADD_FAILURE() << "client " << peer.id << " got " << *line
                                  << " but expected line " << seq << " of that sender";
                    ++faults;
                    break;
                }
                ++seq;
                if (++peer.received == kExpectedEach) {
                    ++complete;
                }
            }
        }
    }
    ASSERT_EQ(faults, 0);
    for (const Peer& peer : peers) {
        EXPECT_EQ(peer.received, kExpectedEach) << "client " << peer.id;
    }

    // Every broadcast was logged once per recipient before it was written, so all of them are
    // on the console by the time each client's echo is.
    for (const Peer& peer : peers) {
        expectNothingQueued(*peer.client);
    }
    const auto lines = server().lines();
    int reflected = 0;
    int shown = 0;
    for (std::size_t i = 11; i < lines.size(); ++i) {
        reflected += lines[i].starts_with("(REFLECT) GM~") ? 1 : 0;
        if (!isKnownConsoleLine(lines[i]) && ++shown <= 5) {
            ADD_FAILURE() << "console line not whole: " << lines[i].substr(0, 300);
        }
    }
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(reflected, kClients * kExpectedEach);
}

}  // namespace
}  // namespace hubrik::e2e
