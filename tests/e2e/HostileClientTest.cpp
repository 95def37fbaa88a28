// Hostile clients against the real server: what one connection, or a few acting together, can
// make the server log, hold, wait for or get wrong. Each case asserts the figure that matters:
// console bytes per line, resident memory from /proc, the time a sender was held, the order in
// which others see ids, and the console at a stop.
//
// Shown elsewhere and not repeated: a recipient that stops reading for good is dropped while
// its senders go on (RobustnessTest, and at scale SlowRecipientsTest); control bytes reach the
// console escaped (RobustnessTest); a quiet server's stop logs everything (OperationsTest).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ProcessMemory.h"
#include "ServerTest.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

/// An id no client holds while these tests run.
constexpr std::string_view kNobody = "9999";

/// Reads from `client` until a line satisfies `wanted`, passing over others (arrivals, lists).
std::optional<std::string> readUntil(TestClient& client,
                                     const std::function<bool(const std::string&)>& wanted,
                                     milliseconds timeout = kPatience) {
    const auto deadline = support::deadlineAfter(timeout);
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        auto line = client.tryReadLine(std::max(left, milliseconds{1}));
        if (!line) {
            break;
        }
        if (wanted(*line)) {
            return line;
        }
    }
    ADD_FAILURE() << "client " << client.id() << ": the awaited line did not come";
    return std::nullopt;
}

class HostileClientTest : public ServerTest {
protected:
    /// Sends each client a line to itself and reads up to its return: everything each sent
    /// before has been handled, and what reached it before is read.
    void settle(const std::vector<TestClient*>& clients) {
        for (TestClient* client : clients) {
            const std::string echo = "SYNC~" + client->id() + "~" + std::to_string(++settled_);
            client->send(echo + "\n");
            (void)readUntil(*client, [&echo](const std::string& line) { return line == echo; });
        }
    }

    [[nodiscard]] long residentKiB() { return statusKiB(server().pid(), "VmRSS").value_or(0); }

private:
    int settled_ = 0;
};

// A type repeated on every line that states none is logged with each of them: the console
// must show a bounded piece of it, or a few bytes a line fill any disk.
TEST_F(HostileClientTest, CarriedOverLongTypeCostsTheConsoleBoundedBytesPerLine) {
    constexpr std::size_t kTypeBytes = 65000;
    constexpr std::size_t kBareLines = 2000;
    constexpr double kConsoleBytesPerLineAtMost = 8 * 1024;
    TestClient& mallory = join("Mallory");
    const std::size_t from = server().lineCount();
    std::string burst(kTypeBytes, '\x01');
    burst += "~" + std::string(kNobody) + "~x\n";
    burst.append(kBareLines, '\n');
    mallory.send(burst);
    const std::size_t last = expectNothingQueued(mallory);

    const auto lines = server().lines();
    std::size_t bytes = 0;
    std::size_t unknown = 0;
    for (std::size_t i = from; i < last && i < lines.size(); ++i) {
        bytes += lines[i].size() + 1;
        if (lines[i] == tagged(mallory.id(), "ERROR: No client with id 9999.")) {
            ++unknown;
        }
    }
    // Every bare line carried the type and the destination over, so each was logged.
    EXPECT_EQ(unknown, kBareLines + 1);
    const double perLine = static_cast<double>(bytes) / static_cast<double>(kBareLines + 1);
    RecordProperty("console_bytes_per_line", static_cast<int>(perLine));
    EXPECT_LE(perLine, kConsoleBytesPerLineAtMost);
}

/// Sets every holder's info and status to `bytes` each, sent to nobody, so only a newcomer's
/// client list carries them.
void setLongTexts(const std::vector<TestClient*>& holders, std::size_t bytes) {
    const std::string texts = "PC~" + std::string(kNobody) + "~" + std::string(bytes, 'i') +
                              "\nQC~" + std::string(kNobody) + "~" + std::string(bytes, 's') +
                              "\n";
    for (TestClient* holder : holders) {
        holder->send(texts);
    }
}

/// Checks that `list` ("CL~0~entry|entry...") names every holder once with its whole texts.
void expectWholeList(const std::string& list, const std::vector<TestClient*>& holders,
                     std::size_t textBytes) {
    ASSERT_TRUE(list.starts_with("CL~0~"));
    const std::string tail = "~" + std::string(textBytes, 's') + "~" + std::string(textBytes, 'i');
    std::set<std::string> whole;
    std::size_t start = 5;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find('|', start), list.size());
        const std::string_view entry(list.data() + start, end - start);
        if (entry.ends_with(tail)) {
            whole.emplace(entry.substr(0, entry.size() - tail.size()));
        }
        start = end + 1;
    }
    for (TestClient* holder : holders) {
        EXPECT_EQ(whole.count(holder->id()), 1u) << "holder " << holder->id() << " not whole";
    }
}

/// The client list each of `clients` receives, read from all of them at once.
std::vector<std::optional<std::string>> readListsTogether(const std::vector<TestClient*>& clients) {
    std::vector<std::optional<std::string>> lists(clients.size());
    const auto deadline = support::deadlineAfter(kPatience);
    std::size_t done = 0;
    while (done < clients.size() && Clock::now() < deadline) {
        std::vector<pollfd> watched;
        for (TestClient* client : clients) {
            watched.push_back(pollfd{client->fd(), POLLIN, 0});
        }
        (void)::poll(watched.data(), watched.size(), 50);
        for (std::size_t i = 0; i < clients.size(); ++i) {
            while (!lists[i] && (watched[i].revents & POLLIN) != 0) {
                const auto line = clients[i]->tryReadLine(milliseconds{0});
                if (!line) {
                    break;
                }
                if (line->starts_with("CL~0~")) {
                    lists[i] = *line;
                    ++done;
                }
            }
        }
    }
    return lists;
}

// Newcomers arriving together each get a list of every client's texts: the server may hold
// each list about once, not once per stage it passes through.
TEST_F(HostileClientTest, NewcomersTogetherCostAboutOneCopyOfTheirListsAndGetThemWhole) {
#ifdef HUBRIK_SANITIZED
    GTEST_SKIP() << "resident memory of a sanitized build says nothing about the server's";
#endif
    constexpr int kHolders = 200;
    constexpr std::size_t kTextBytes = 64000;
    constexpr int kNewcomers = 5;
    // Five lists of 25.6 MB each: about one copy of each, and room for the console's lines.
    constexpr long kPeakRiseAtMostKiB = 192 * 1024;
    const auto holders = crowd(kHolders, "Holder");
    // Every handshake is through before the texts grow, so no holder's own list carries them.
    settle(holders);
    setLongTexts(holders, kTextBytes);
    settle(holders);

    const long before = residentKiB();
    ASSERT_TRUE(resetPeak(server().pid()));
    std::vector<TestClient*> newcomers;
    for (int i = 0; i < kNewcomers; ++i) {
        newcomers.push_back(&connect());
    }
    for (std::size_t i = 0; i < newcomers.size(); ++i) {
        newcomers[i]->handshake("Newcomer" + std::to_string(i));
    }
    // Read together: a newcomer left unread for the send timeout would be dropped.
    const auto lists = readListsTogether(newcomers);
    for (const auto& list : lists) {
        ASSERT_TRUE(list);
        expectWholeList(*list, holders, kTextBytes);
    }
    const long peak = statusKiB(server().pid(), "VmHWM").value_or(0);
    RecordProperty("peak_rise_kib", static_cast<int>(peak - before));
    EXPECT_LE(peak - before, kPeakRiseAtMostKiB)
        << kNewcomers << " lists of " << kHolders << " x 2 x " << kTextBytes << " bytes";
}

// A client that sent one long line and went quiet holds almost nothing more than one that
// only ever sent short lines, within about a second, however many such clients wait.
TEST_F(HostileClientTest, ClientsWaitingAfterOneLongLineHoldLittleMoreThanAfterShortOnes) {
#ifdef HUBRIK_SANITIZED
    GTEST_SKIP() << "resident memory of a sanitized build says nothing about the server's";
#endif
    constexpr int kWaiting = 300;
    constexpr std::size_t kLongLine = 60000;
    constexpr long kMoreKiBPerClientAtMost = 16;
    constexpr milliseconds kGivenBackWithin{1500};
    const auto clients = crowd(kWaiting, "Pair");
    settle(clients);
    // Each pair sends one line each way and reads its partner's.
    const auto exchange = [&clients](std::size_t bytes) {
        const std::string body(bytes, 'p');
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->send("PM~" + clients[i ^ 1]->id() + "~" + body + "\n");
        }
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string expected = "PM~" + clients[i ^ 1]->id() + "~" + body;
            ASSERT_TRUE(readUntil(*clients[i], [&expected](const std::string& line) {
                return line == expected;
            }));
        }
    };
    ASSERT_NO_FATAL_FAILURE(exchange(10));
    // Not a wait for anything: the short lines' figure is taken as long after them as the
    // long lines' may be at the latest, so what the server gives back in that time counts
    // alike on both sides.
    std::this_thread::sleep_for(kGivenBackWithin);
    const long afterShort = residentKiB();

    ASSERT_NO_FATAL_FAILURE(exchange(kLongLine));
    long morePerClient = 0;
    (void)support::waitUntil(
        [&] {
            morePerClient = (residentKiB() - afterShort) / kWaiting;
            return morePerClient <= kMoreKiBPerClientAtMost;
        },
        kGivenBackWithin, milliseconds{100});
    RecordProperty("more_kib_per_waiting_client", static_cast<int>(morePerClient));
    EXPECT_LE(morePerClient, kMoreKiBPerClientAtMost)
        << "KiB more per waiting client than after short lines, "
        << kGivenBackWithin.count() << " ms after the long lines";
}

// Recipients that take a few bytes now and then, just enough never to stop, must not set the
// pace of a sender that broadcasts to them: what they have not taken within the send timeout
// counts as refused, they are dropped, and the sender is held about one timeout at most.
TEST_F(HostileClientTest, DrippingRecipientsHoldABroadcasterAboutOneSendTimeoutAtMost) {
    constexpr int kDrips = 3;
    constexpr milliseconds kSendTimeout{5000};
    constexpr milliseconds kHeldAtMost{8000};
    constexpr milliseconds kDroppedWithin{20000};
    constexpr std::size_t kBroadcastBytes = 32 * 1024;
    constexpr std::size_t kDripBytes = 256;
    constexpr milliseconds kDripEvery{200};
    TestClient& sender = join("Sender");
    std::vector<TestClient*> drips;
    for (int i = 0; i < kDrips; ++i) {
        TestClient& drip = connect("127.0.0.1", TestClient::Options{.receiveBufferBytes = 4096});
        drip.handshake("Drip" + std::to_string(i));
        ASSERT_EQ(sender.readLine(), "CC2~" + drip.id() + "~~~1~20~Drip" + std::to_string(i));
        drips.push_back(&drip);
    }

    const std::string body(kBroadcastBytes, 'b');
    std::string outbox;
    int round = 0;
    bool roundOpen = false;
    Clock::time_point roundStarted;
    milliseconds longest{0};
    std::map<std::string, milliseconds> dropped;  // drip id -> when the sender heard of it
    const auto start = Clock::now();
    auto nextDrip = start;
    while (dropped.size() < drips.size() && Clock::now() < start + kDroppedWithin) {
        const auto now = Clock::now();
        if (!roundOpen) {
            roundOpen = true;
            roundStarted = now;
            outbox += "GM~0~" + body + "\nSYNC~" + sender.id() + "~" + std::to_string(++round) +
                      "\n";
        }
        const auto sent = sender.sendAvailable(outbox, milliseconds{0});
        ASSERT_TRUE(sent) << "the server dropped the sender";
        outbox.erase(0, *sent);
        pollfd watched{sender.fd(), POLLIN, 0};
        (void)::poll(&watched, 1, 20);
        while (const auto line = sender.tryReadLine(milliseconds{0})) {
            if (*line == "SYNC~" + sender.id() + "~" + std::to_string(round)) {
                roundOpen = false;
                longest = std::max(longest, std::chrono::duration_cast<milliseconds>(
                                                Clock::now() - roundStarted));
            } else if (line->starts_with("CD~")) {
                dropped.emplace(line->substr(3, line->find('~', 3) - 3),
                                std::chrono::duration_cast<milliseconds>(Clock::now() - start));
            }
        }
        if (Clock::now() >= nextDrip) {
            nextDrip += kDripEvery;
            for (TestClient* drip : drips) {
                char taken[kDripBytes];
                (void)::recv(drip->fd(), taken, sizeof taken, MSG_DONTWAIT);
            }
        }
    }
    RecordProperty("longest_hold_ms", static_cast<int>(longest.count()));
    // The open round ends; then the sender's lines flow at once.
    sender.send(outbox);
    if (roundOpen) {
        const std::string echo = "SYNC~" + sender.id() + "~" + std::to_string(round);
        EXPECT_TRUE(readUntil(sender, [&echo](const std::string& line) { return line == echo; }));
    }
    expectNothingQueued(sender);
    for (TestClient* drip : drips) {
        expectConsoleLine(tagged(drip->id(), "ERROR: Send failed. Client disconnected."));
    }
    const auto lines = server().lines();
    for (TestClient* drip : drips) {
        const auto found = dropped.find(drip->id());
        ASSERT_NE(found, dropped.end()) << "drip " << drip->id() << " still served after "
                                        << kDroppedWithin.count() << " ms";
        EXPECT_GE(found->second, kSendTimeout) << "drip " << drip->id() << " dropped early";
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             tagged(drip->id(), "ERROR: Send failed. Client disconnected.")),
                  1);
    }
    EXPECT_LT(longest, kHeldAtMost) << "the broadcaster was held for " << longest.count() << " ms";
}

// Out of memory while serving one client ends that client; the process and the others go on.
// The server runs with its address space capped a little above what it uses, and a newcomer
// asks for a client list larger than the headroom.
TEST_F(HostileClientTest, OutOfMemoryForOneClientEndsThatClientOnly) {
#ifdef HUBRIK_SANITIZED
    GTEST_SKIP() << "a sanitized build reserves far more address space than it maps";
#endif
    // A list of 71.7 MB: more than the allocator's heaps can hold (64 MiB each), so it must
    // be mapped on its own, which the cap refuses. A smaller one may fit in a heap's reserve.
    constexpr int kHolders = 560;
    constexpr std::size_t kTextBytes = 64000;
    constexpr long kHeadroomKiB = 6 * 1024;
    const auto holders = crowd(kHolders, "Holder");
    // Every handshake is through before the texts grow, so no holder's own list carries them.
    settle(holders);
    setLongTexts(holders, kTextBytes);
    settle(holders);

    const auto size = statusKiB(server().pid(), "VmSize");
    ASSERT_TRUE(size);
    rlimit capped{};
    ASSERT_EQ(::prlimit(server().pid(), RLIMIT_AS, nullptr, &capped), 0);
    capped.rlim_cur = static_cast<rlim_t>(*size + kHeadroomKiB) * 1024;
    ASSERT_EQ(::prlimit(server().pid(), RLIMIT_AS, &capped, nullptr), 0);

    TestClient& newcomer = connect();
    newcomer.handshake("Newcomer");
    // It is let go as if it had vanished: closed, and said goodbye to.
    EXPECT_TRUE(newcomer.expectClosed());
    EXPECT_TRUE(readUntil(*holders[0], [&newcomer](const std::string& line) {
        return line == "CD~" + newcomer.id() + "~Bye.";
    }));
    expectConsoleLine(tagged(newcomer.id(), "CommHandler Exception. Client disconnected."));
    // The others are still served.
    holders[1]->send("PM~" + holders[2]->id() + "~still here\n");
    EXPECT_TRUE(readUntil(*holders[2], [&holders](const std::string& line) {
        return line == "PM~" + holders[1]->id() + "~still here";
    }));
    EXPECT_FALSE(server().hasExited());
}

// Every line a client received is on the console when the server stops on a signal, even
// when the signal comes in the middle of a stream of broadcasts.
TEST(HostileClientStopTest, EveryLineAClientReceivedIsOnTheConsoleAfterAStop) {
    constexpr int kRecipients = 3;
    constexpr milliseconds kStreamBeforeStop{300};
    ServerProcess server({"0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    TestClient sender("127.0.0.1", *port);
    sender.handshake("Sender");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Sender"));
    std::vector<std::unique_ptr<TestClient>> recipients;
    for (int i = 0; i < kRecipients; ++i) {
        auto& recipient = *recipients.emplace_back(std::make_unique<TestClient>("127.0.0.1", *port));
        const std::string name = "Recipient" + std::to_string(i);
        recipient.handshake(name);
        ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~" + name));
    }

    std::vector<std::vector<std::string>> received(kRecipients);
    const auto readAll = [&recipients, &received] {
        for (std::size_t i = 0; i < recipients.size(); ++i) {
            while (const auto line = recipients[i]->tryReadLine(milliseconds{0})) {
                if (line->starts_with("GM~")) {
                    received[i].push_back(*line);
                }
            }
        }
    };
    int sent = 0;
    std::string outbox;
    const auto stopAt = Clock::now() + kStreamBeforeStop;
    bool stopped = false;
    const auto giveUpAt = support::deadlineAfter(kPatience);
    while (Clock::now() < giveUpAt &&
           !std::all_of(recipients.begin(), recipients.end(),
                        [](const auto& recipient) { return recipient->gone(); })) {
        if (!stopped && Clock::now() >= stopAt) {
            server.signal(SIGTERM);
            stopped = true;
        }
        if (outbox.size() < 4096) {
            for (int i = 0; i < 20; ++i) {
                outbox += "GM~0~" + std::to_string(sent++) + "\n";
            }
        }
        if (const auto taken = sender.sendAvailable(outbox, milliseconds{0})) {
            outbox.erase(0, *taken);
        }
        readAll();
    }
    ASSERT_EQ(server.waitForExit(), 0);
    readAll();

    const auto console = server.lines();
    const std::set<std::string> logged(console.begin(), console.end());
    std::size_t total = 0;
    for (std::size_t i = 0; i < received.size(); ++i) {
        total += received[i].size();
        for (const std::string& line : received[i]) {
            ASSERT_TRUE(logged.contains("(REFLECT) " + line))
                << "recipient " << i << " received " << line << ", missing from the console";
        }
    }
    RecordProperty("lines_received", static_cast<int>(total));
    EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace hubrik::e2e
