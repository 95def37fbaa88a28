// Broadcasts to more clients than a sender writes to itself: the wide writer writes them, and
// a client that stops reading is its problem alone. The others get every line, each sender's
// lines in order (its broadcasts and the direct lines after them), the stuck one is announced
// as gone once the send timeout has run out, and the broadcasters go on all the while.
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ServerTest.h"
#include "support/Waiting.h"

namespace hubrik::reliability {
namespace {

using e2e::Clock;
using e2e::milliseconds;
using e2e::ServerTest;
using e2e::tagged;
using e2e::TestClient;

/// More than a sender's delivery batch holds (256 recipients), so broadcasts take the wide
/// path whatever the build.
constexpr int kClients = 264;
constexpr int kBroadcasters = 2;
constexpr milliseconds kSendTimeout{5000};
/// A round that waited for the stuck client would take the whole send timeout; one that
/// does not takes milliseconds. Room for a loaded machine, well below the timeout. Sanitized
/// builds move the GiB many times slower, and rounds wait for the readers' share of it: there
/// the bound only says that nobody is held for ever.
#ifdef HUBRIK_SANITIZED
constexpr milliseconds kHeldAtMost{30000};
#else
constexpr milliseconds kHeldAtMost{3500};
#endif
/// The stuck client fails once its buffers are full (several MiB, as each broadcast goes to
/// all the others too, about a GiB through the server) and the send timeout has run out. This
/// bounds both, with room for sanitized builds and a loaded machine.
#ifdef HUBRIK_SANITIZED
constexpr milliseconds kAnnouncedWithin = kSendTimeout + milliseconds(90000);
#else
constexpr milliseconds kAnnouncedWithin = kSendTimeout + milliseconds(40000);
#endif
constexpr milliseconds kWindDown{30000};
/// Broadcasts this large fill the stuck client's few MiB of buffers within seconds.
constexpr std::size_t kLineBytes = 16 * 1024;
constexpr int kStuckReceiveBuffer = 4096;
constexpr int kRoundsAfter = 3;

std::string body(int broadcaster, int seq) {
    std::string text = std::to_string(broadcaster) + ":" + std::to_string(seq) + ":";
    text.append(kLineBytes - text.size(), static_cast<char>('a' + (broadcaster * 5 + seq) % 26));
    return text;
}

class WideBroadcastTest : public ServerTest {
protected:
    struct Reader {
        TestClient* client = nullptr;
        std::vector<int> broadcasts = std::vector<int>(kBroadcasters, 0);  ///< next seq expected
        bool farewell = false;
    };
    struct Broadcaster {
        TestClient* client = nullptr;
        std::string outbox;
        int sent = 0;
        int round = 0;
        bool roundOpen = false;
        int roundsAfter = 0;
        Clock::time_point roundStarted;
        milliseconds longestRound{0};
    };

    /// Everyone joins one after the other; each earlier client reads the newcomer's arrival.
    void joinAll() {
        std::vector<TestClient*> joined;
        for (int i = 0; i < kClients; ++i) {
            const bool stuck = i == 0;
            TestClient& client =
                connect("127.0.0.1",
                        TestClient::Options{.receiveBufferBytes = stuck ? kStuckReceiveBuffer : 0});
            ASSERT_TRUE(client.connected());
            client.handshake("Player" + std::to_string(i));
            for (TestClient* other : joined) {
                ASSERT_EQ(other->readLine(),
                          "CC2~" + client.id() + "~~~1~20~Player" + std::to_string(i));
            }
            if (joined.empty()) {
                // Its handshake must be through before the next one registers, or the next
                // one would hear of it.
                expectNothingQueued(client);
            } else {
                const std::string list = client.readLine();
                ASSERT_TRUE(list.starts_with("CL~0~")) << "client " << i << ": " << list.substr(0, 80);
            }
            joined.push_back(&client);
            if (stuck) {
                stuck_ = &client;
            } else if (i <= kBroadcasters) {
                broadcasters_.emplace_back().client = &client;
            }
            if (!stuck) {
                readers_.emplace_back().client = &client;
            }
        }
    }

    [[nodiscard]] bool announced() const {
        return std::all_of(readers_.begin(), readers_.end(),
                           [](const Reader& reader) { return reader.farewell; });
    }

    [[nodiscard]] int indexOf(const std::string& id) const {
        for (std::size_t b = 0; b < broadcasters_.size(); ++b) {
            if (broadcasters_[b].client->id() == id) {
                return static_cast<int>(b);
            }
        }
        return -1;
    }

    /// A round: a broadcast, a direct line to one of the readers (which must come after the
    /// broadcast there), and a line to itself whose return ends the round.
    void startRound(Broadcaster& b, int index, Clock::time_point now) {
        b.roundOpen = true;
        b.roundStarted = now;
        ++b.round;
        if (announced()) {
            ++b.roundsAfter;
        }
        const int seq = b.sent++;
        // Readers after the broadcasters, who come first: never the broadcaster itself.
        const Reader& target =
            readers_[kBroadcasters + static_cast<std::size_t>(seq) % (readers_.size() - kBroadcasters)];
        b.outbox += "GM~0~" + body(index, seq) + "\n";
        b.outbox += "AFTER~" + target.client->id() + "~" + std::to_string(index) + ":" +
                    std::to_string(seq) + "\n";
        b.outbox += "SYNC~" + b.client->id() + "~" + std::to_string(b.round) + "\n";
    }

    /// Checks one line that reached `reader`; false when it cannot be explained.
    bool take(Reader& reader, const std::string& line, Clock::time_point now) {
        for (Broadcaster& b : broadcasters_) {
            if (b.client == reader.client && b.roundOpen &&
                line == "SYNC~" + b.client->id() + "~" + std::to_string(b.round)) {
                b.roundOpen = false;
                b.longestRound = std::max(
                    b.longestRound, std::chrono::duration_cast<milliseconds>(now - b.roundStarted));
                return true;
            }
        }
        if (line == "CD~" + stuck_->id() + "~Bye.") {
            EXPECT_FALSE(reader.farewell) << reader.client->id() << " was told twice";
            reader.farewell = true;
            return true;
        }
        const std::string type = line.substr(0, line.find('~'));
        const std::size_t idEnd = line.find('~', type.size() + 1);
        const int from = idEnd == std::string::npos
                             ? -1
                             : indexOf(line.substr(type.size() + 1, idEnd - type.size() - 1));
        if (from < 0 || (type != "GM" && type != "AFTER")) {
            ADD_FAILURE() << reader.client->id() << " got " << line.substr(0, 80);
            return false;
        }
        int& expected = reader.broadcasts[static_cast<std::size_t>(from)];
        const std::string rest = line.substr(idEnd + 1);
        if (type == "AFTER") {
            // The broadcast of the same round must be there already.
            EXPECT_EQ(rest, std::to_string(from) + ":" + std::to_string(expected - 1))
                << reader.client->id() << ": a direct line overtook its broadcast";
            return true;
        }
        const std::string wanted = body(from, expected);
        EXPECT_EQ(rest.substr(0, 40), wanted.substr(0, 40))
            << reader.client->id() << " from broadcaster " << from
            << ": a line lost, repeated or out of order";
        EXPECT_EQ(rest, wanted);
        ++expected;
        return true;
    }

    [[nodiscard]] bool finished() const {
        for (const Broadcaster& b : broadcasters_) {
            if (b.roundOpen || !b.outbox.empty() || b.roundsAfter < kRoundsAfter) {
                return false;
            }
        }
        for (const Reader& reader : readers_) {
            for (std::size_t b = 0; b < broadcasters_.size(); ++b) {
                if (broadcasters_[b].client != reader.client &&
                    reader.broadcasts[b] != broadcasters_[b].sent) {
                    return false;
                }
            }
        }
        return announced();
    }

    /// The server's console lines about `client`, to say why it was dropped.
    [[nodiscard]] std::string consoleOf(const TestClient& client) {
        const std::string tag = "(CID=" + client.id() + ")";
        std::string text;
        for (const std::string& line : server().lines()) {
            if (line.find(tag) != std::string::npos && !line.starts_with(tag + " (REFLECT)")) {
                text += line.substr(0, 200) + "\n";
            }
        }
        return text;
    }

    /// Sends, reads and starts rounds; false once a client failed.
    bool pump() {
        std::vector<pollfd> watched;
        for (const Reader& reader : readers_) {
            watched.push_back(pollfd{reader.client->fd(), POLLIN, 0});
        }
        (void)::poll(watched.data(), watched.size(), 20);
        const auto now = Clock::now();
        for (std::size_t b = 0; b < broadcasters_.size(); ++b) {
            Broadcaster& broadcaster = broadcasters_[b];
            if (!broadcaster.roundOpen && broadcaster.roundsAfter < kRoundsAfter) {
                startRound(broadcaster, static_cast<int>(b), now);
            }
            if (!broadcaster.outbox.empty()) {
                const auto sent = broadcaster.client->sendAvailable(broadcaster.outbox,
                                                                    milliseconds(0));
                if (!sent) {
                    ADD_FAILURE() << "broadcaster " << b << " could not send";
                    return false;
                }
                broadcaster.outbox.erase(0, *sent);
            }
        }
        bool healthy = true;
        for (std::size_t i = 0; i < readers_.size(); ++i) {
            Reader& reader = readers_[i];
            if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                while (const auto line = reader.client->tryReadLine(milliseconds(0))) {
                    healthy = take(reader, *line, now) && healthy;
                }
            }
            if (reader.client->gone()) {
                ADD_FAILURE() << "the server dropped " << reader.client->id()
                              << "; its console lines:\n" << consoleOf(*reader.client);
                return false;
            }
        }
        return healthy;
    }

    TestClient* stuck_ = nullptr;
    std::vector<Broadcaster> broadcasters_;
    std::vector<Reader> readers_;
};

TEST_F(WideBroadcastTest, AStuckClientIsDroppedInTimeWhileTheOthersGetEveryLineInOrder) {
    ASSERT_NO_FATAL_FAILURE(joinAll());
    // From here on the stuck client reads nothing.
    const auto start = Clock::now();
    const auto announceBy = support::deadlineAfter(kAnnouncedWithin);  // cut short once failed
    while (!announced() && Clock::now() < announceBy && pump()) {
    }
    const auto announcedAt = Clock::now();
    ASSERT_TRUE(announced()) << "the stuck client was not announced as gone within "
                             << kAnnouncedWithin.count() << " ms; rounds "
                             << broadcasters_[0].sent << " and " << broadcasters_[1].sent
                             << ", told " << std::count_if(readers_.begin(), readers_.end(),
                                                          [](const Reader& r) { return r.farewell; })
                             << " of " << readers_.size();
    EXPECT_GE(announcedAt - start, kSendTimeout) << "dropped before the send timeout ran out";
    const auto windDownEnd = support::deadlineAfter(kWindDown);
    while (!finished() && Clock::now() < windDownEnd && pump()) {
    }
    ASSERT_TRUE(finished()) << "not every line reached every reader within " << kWindDown.count()
                            << " ms after the stuck client was gone";

    const auto lines = server().lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         tagged(stuck_->id(), "ERROR: Send failed. Client disconnected.")),
              1);
    for (const Reader& reader : readers_) {
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&reader](const std::string& line) {
                                    return line.starts_with("(CID=" + reader.client->id() + ")");
                                }),
                  0)
            << reader.client->id() << " had trouble";
    }
    for (const Broadcaster& b : broadcasters_) {
        RecordProperty("longest_round_ms_" + b.client->id(),
                       static_cast<int>(b.longestRound.count()));
        EXPECT_LT(b.longestRound, kHeldAtMost)
            << "broadcaster " << b.client->id() << " was held up by the stuck client; "
            << b.sent << " rounds";
    }
}

}  // namespace
}  // namespace hubrik::reliability
