// Slow and dead recipients at scale: among many clients, a few stop reading for good while the
// others broadcast. The others lose nothing, the stuck ones are announced as gone once the send
// timeout has run out, and no sender is held up much longer than that timeout.
//
// Loopback connections absorb megabytes before a writer blocks (the server's send buffer grows
// to several MiB even when the reader's receive buffer is small), so the broadcasts are large
// enough for the stuck clients to fill up within a second or two.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ServerTest.h"
#include "support/Waiting.h"

namespace hubrik::reliability {
namespace {

using e2e::CaseName;
using e2e::Clock;
using e2e::milliseconds;
using e2e::ServerTest;
using e2e::tagged;
using e2e::TestClient;

#ifdef HUBRIK_SANITIZED
// Sanitized builds of the server and of this test run many times slower; fewer clients still
// make a crowd.
constexpr int kCrowd = 16;
#else
constexpr int kCrowd = 40;
#endif

/// The server's send timeout: a recipient that does not drain for this long is dropped.
constexpr milliseconds kSendTimeout{5000};
/// How long a sender may be held up: the timeout, and room for a loaded machine. This is about
/// not being held for ever, not about speed.
constexpr milliseconds kHeldAtMost{8000};
/// When every stuck client must have been announced as gone, from the first broadcast.
constexpr milliseconds kAnnouncedWithin = kSendTimeout + milliseconds(10000);
/// Once the stuck ones are gone: the last rounds, and every broadcast reaching everyone.
constexpr milliseconds kWindDown{30000};
/// A sender starts a round at most this often, which keeps the load bounded.
constexpr milliseconds kRoundPace{50};
/// Rounds every sender completes after the stuck clients are gone, to show traffic flows.
constexpr int kRoundsAfter = 3;
/// A stuck client with this receive buffer still takes a few MiB before the server's writes
/// block; broadcasts of this size fill it in a few rounds.
constexpr std::size_t kLineBytes = 16 * 1024;
constexpr int kStuckReceiveBuffer = 4096;

struct Crowd {
    const char* name;
    int clients;
    int stuck;  ///< the first ones to connect, so they come first in every broadcast
};

void PrintTo(const Crowd& crowd, std::ostream* out) { *out << crowd.name; }

/// Body of broadcast `seq` from sender `index`; the padding depends on both, so a line that
/// was cut, mixed with another or misattributed does not match.
std::string broadcastBody(int index, int seq) {
    std::string body = std::to_string(index) + ":" + std::to_string(seq) + ":";
    const char fill = static_cast<char>('a' + (index * 7 + seq) % 26);
    body.append(kLineBytes - body.size(), fill);
    return body;
}

std::optional<int> number(std::string_view text) {
    int value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || stop != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

/// A client that keeps reading and sends rounds: one broadcast, then a line to itself whose
/// return closes the round. A round's duration is how long the server held that sender up.
struct Sender {
    TestClient* client = nullptr;
    int index = 0;
    std::string outbox;
    int sent = 0;               ///< broadcasts sent so far
    std::vector<int> received;  ///< per sender index: broadcasts received, in order
    std::map<std::string, Clock::time_point> farewells;  ///< stuck id -> when announced
    bool roundOpen = false;
    int round = 0;
    int roundsAfter = 0;  ///< rounds begun after every stuck client was announced
    Clock::time_point roundStarted;
    milliseconds longestRound{0};
};

class SlowRecipientsTest : public ServerTest, public ::testing::WithParamInterface<Crowd> {
protected:
    /// Connects and handshakes every client; each earlier client reads the newcomer's arrival
    /// and the newcomer its list, so all of them start with nothing queued.
    void joinAll() {
        std::vector<TestClient*> joined;
        for (int i = 0; i < GetParam().clients; ++i) {
            const bool stuck = i < GetParam().stuck;
            TestClient& client = connect(
                "127.0.0.1",
                TestClient::Options{.receiveBufferBytes = stuck ? kStuckReceiveBuffer : 0});
            ASSERT_TRUE(client.connected());
            const std::string name = (stuck ? "Stuck" : "Sender") + std::to_string(i);
            client.handshake(name);
            for (TestClient* other : joined) {
                ASSERT_EQ(other->readLine(), "CC2~" + client.id() + "~~~1~20~" + name);
            }
            if (joined.empty()) {
                // Its handshake must be through before the next one registers, or its list
                // would name that one.
                expectNothingQueued(client);
            } else {
                ASSERT_TRUE(client.readLine().starts_with("CL~0~"));
            }
            joined.push_back(&client);
            if (stuck) {
                stuck_.push_back(&client);
            } else {
                Sender& sender = senders_.emplace_back();
                sender.client = &client;
                sender.index = static_cast<int>(senders_.size()) - 1;
                sender.received.assign(static_cast<std::size_t>(GetParam().clients), 0);
            }
        }
    }

    [[nodiscard]] bool allStuckAnnounced() const {
        return std::all_of(senders_.begin(), senders_.end(), [](const Sender& sender) {
            return sender.farewells.size() == static_cast<std::size_t>(GetParam().stuck);
        });
    }

    void startRound(Sender& sender, Clock::time_point now) {
        sender.roundOpen = true;
        sender.roundStarted = now;
        ++sender.round;
        if (allStuckAnnounced()) {
            ++sender.roundsAfter;
        }
        sender.outbox += "GM~0~" + broadcastBody(sender.index, sender.sent++) + "\n";
        sender.outbox += syncLine(sender) + "\n";
    }

    static std::string syncLine(const Sender& sender) {
        return "SYNC~" + sender.client->id() + "~" + std::to_string(sender.round);
    }

    /// Handles one line that reached `sender`; false when it is not one the test can explain.
    bool take(Sender& sender, const std::string& line, Clock::time_point now) {
        if (sender.roundOpen && line == syncLine(sender)) {
            sender.roundOpen = false;
            sender.longestRound = std::max(
                sender.longestRound,
                std::chrono::duration_cast<milliseconds>(now - sender.roundStarted));
            return true;
        }
        if (line.starts_with("CD~")) {
            const std::string id = line.substr(3, line.find('~', 3) - 3);
            const bool isStuck = std::any_of(stuck_.begin(), stuck_.end(),
                                             [&id](TestClient* stuck) { return stuck->id() == id; });
            EXPECT_TRUE(isStuck && line == "CD~" + id + "~Bye.")
                << "sender " << sender.index << " was told of an unexpected departure: " << line;
            EXPECT_TRUE(sender.farewells.emplace(id, now).second)
                << "sender " << sender.index << " was told twice: " << line;
            return isStuck;
        }
        // GM~<source id>~<index>:<seq>:<padding>
        const std::size_t sourceEnd = line.find('~', 3);
        const std::size_t indexEnd = line.find(':', sourceEnd + 1);
        const std::size_t seqEnd = line.find(':', indexEnd + 1);
        if (!line.starts_with("GM~") || sourceEnd == std::string::npos ||
            indexEnd == std::string::npos || seqEnd == std::string::npos) {
            ADD_FAILURE() << "sender " << sender.index
                          << " got an unexpected line: " << line.substr(0, 80);
            return false;
        }
        const std::string_view text(line);
        const auto index = number(text.substr(sourceEnd + 1, indexEnd - sourceEnd - 1));
        const auto seq = number(text.substr(indexEnd + 1, seqEnd - indexEnd - 1));
        if (!index || !seq || *index < 0 || *index >= static_cast<int>(senders_.size()) ||
            line != "GM~" + senders_[static_cast<std::size_t>(*index)].client->id() + "~" +
                        broadcastBody(*index, *seq)) {
            ADD_FAILURE() << "sender " << sender.index
                          << " got a damaged line: " << line.substr(0, 80);
            return false;
        }
        int& expected = sender.received[static_cast<std::size_t>(*index)];
        EXPECT_EQ(*seq, expected) << "sender " << sender.index << " from sender " << *index
                                  << ": a line lost, repeated or out of order";
        expected = *seq + 1;
        return true;
    }

    /// Every round is over and every broadcast has reached every other sender.
    [[nodiscard]] bool everythingArrived() const {
        for (const Sender& sender : senders_) {
            if (sender.roundOpen || !sender.outbox.empty()) {
                return false;
            }
            for (const Sender& recipient : senders_) {
                if (&recipient != &sender &&
                    recipient.received[static_cast<std::size_t>(sender.index)] != sender.sent) {
                    return false;
                }
            }
        }
        return true;
    }

    [[nodiscard]] bool finished() const {
        return allStuckAnnounced() &&
               std::all_of(senders_.begin(), senders_.end(),
                           [](const Sender& sender) { return sender.roundsAfter >= kRoundsAfter; }) &&
               everythingArrived();
    }

    /// Sends, reads and starts rounds for every sender; false once a sender failed.
    bool pump() {
        std::vector<pollfd> watched;
        for (const Sender& sender : senders_) {
            const auto events = static_cast<short>(POLLIN | (sender.outbox.empty() ? 0 : POLLOUT));
            watched.push_back(pollfd{sender.client->fd(), events, 0});
        }
        (void)::poll(watched.data(), watched.size(), static_cast<int>(kRoundPace.count()));
        const auto now = Clock::now();
        bool healthy = true;
        for (std::size_t i = 0; i < senders_.size(); ++i) {
            Sender& sender = senders_[i];
            if (!sender.roundOpen && sender.roundsAfter < kRoundsAfter &&
                now - sender.roundStarted >= kRoundPace) {
                startRound(sender, now);
            }
            if (!sender.outbox.empty()) {
                const auto sent = sender.client->sendAvailable(sender.outbox, milliseconds(0));
                if (!sent) {
                    ADD_FAILURE() << "sender " << sender.index << " could not send";
                    return false;
                }
                sender.outbox.erase(0, *sent);
            }
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                while (const auto line = sender.client->tryReadLine(milliseconds(0))) {
                    healthy = take(sender, *line, now) && healthy;
                }
            }
            if (sender.client->gone()) {
                ADD_FAILURE() << "the server dropped sender " << sender.index;
                return false;
            }
        }
        return healthy;
    }

    std::vector<TestClient*> stuck_;
    std::vector<Sender> senders_;
};

TEST_P(SlowRecipientsTest, OthersLoseNothingStuckAreAnnouncedAndNoSenderIsHeldForLong) {
    ASSERT_NO_FATAL_FAILURE(joinAll());
    // From here on the stuck clients read nothing.
    const auto start = Clock::now();
    const auto announceBy = support::deadlineAfter(kAnnouncedWithin);  // cut short once failed
    while (!allStuckAnnounced() && Clock::now() < announceBy && pump()) {
    }
    const auto windDownEnd = support::deadlineAfter(kWindDown);
    while (allStuckAnnounced() && !finished() && Clock::now() < windDownEnd && pump()) {
    }

    // When was each stuck client announced, at the earliest and at the latest?
    for (TestClient* stuck : stuck_) {
        std::optional<Clock::time_point> first;
        std::optional<Clock::time_point> last;
        for (const Sender& sender : senders_) {
            const auto found = sender.farewells.find(stuck->id());
            if (found != sender.farewells.end()) {
                first = std::min(first.value_or(found->second), found->second);
                last = std::max(last.value_or(found->second), found->second);
            }
        }
        ASSERT_TRUE(last) << "stuck client " << stuck->id() << " was not announced as gone within "
                          << kAnnouncedWithin.count() << " ms";
        const auto since = [&start](Clock::time_point when) {
            return std::chrono::duration_cast<milliseconds>(when - start);
        };
        EXPECT_GE(since(*first), kSendTimeout)
            << "stuck client " << stuck->id() << " dropped before the send timeout ran out";
        EXPECT_LT(since(*last), kAnnouncedWithin)
            << "stuck client " << stuck->id() << " announced after " << since(*last).count()
            << " ms";
    }
    ASSERT_TRUE(finished()) << "not every broadcast reached every sender within "
                            << kWindDown.count() << " ms after the stuck clients were gone";

    // Each stuck client failed once, and only the stuck ones did.
    const auto lines = server().lines();
    for (TestClient* stuck : stuck_) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             tagged(stuck->id(), "ERROR: Send failed. Client disconnected.")),
                  1)
            << "client " << stuck->id();
    }
    for (const Sender& sender : senders_) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&sender](const std::string& line) {
                                    return line.starts_with("(CID=" + sender.client->id() + ")");
                                }),
                  0)
            << "sender " << sender.index << " had trouble";
    }

    std::vector<int> heldTooLong;
    milliseconds longest{0};
    for (const Sender& sender : senders_) {
        longest = std::max(longest, sender.longestRound);
        if (sender.longestRound >= kHeldAtMost) {
            heldTooLong.push_back(sender.index);
        }
    }
    RecordProperty("longest_hold_ms", static_cast<int>(longest.count()));
    EXPECT_TRUE(heldTooLong.empty())
        << heldTooLong.size() << " of " << senders_.size() << " senders were held up for "
        << kHeldAtMost.count() << " ms or more (the longest for " << longest.count()
        << " ms) with " << stuck_.size() << " stuck recipient(s)";
}

INSTANTIATE_TEST_SUITE_P(SlowRecipientsTest, SlowRecipientsTest,
                         ::testing::Values(Crowd{"OneStuckAmongMany", kCrowd, 1},
                                           Crowd{"SeveralStuckAmongMany", kCrowd, 3}),
                         CaseName());

}  // namespace
}  // namespace hubrik::reliability
