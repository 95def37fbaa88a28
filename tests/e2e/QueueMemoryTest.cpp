// What recipients that never read can make the server's queues hold, measured from /proc: a
// long line queued for many recipients is held once, not once per recipient, and long lines
// and client lists together wait within one budget instead of growing the heap. Each case
// also checks that the clients that do read get every line whole and in order, so sharing
// and waiting for room cost no byte and no deadlock.
#include <sys/types.h>

#include <gtest/gtest.h>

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
/// Clients that never read get a small receive buffer, so the kernel takes little of what is
/// queued for them and the server's queues show.
constexpr int kStuckReceiveBytes = 4096;

/// Resident memory of a sanitized build says nothing about the server's: there the cases
/// check only what the clients get.
#ifdef HUBRIK_SANITIZED
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

class QueueMemoryTest : public ServerTest {
protected:
    /// Waits until `client` has read the line `wanted`, passing over others.
    static bool readUntil(TestClient& client, std::string_view wanted) {
        const auto deadline = support::deadlineAfter(kPatience);
        while (Clock::now() < deadline) {
            const auto line = client.tryReadLine(milliseconds{100});
            if (line && *line == wanted) {
                return true;
            }
        }
        return false;
    }

    /// Echoes a line off each client, so everything it sent before has been handled.
    void settle(const std::vector<TestClient*>& clients) {
        for (TestClient* client : clients) {
            const std::string echo = "SYNC~" + client->id() + "~" + std::to_string(++settled_);
            client->send(echo + "\n");
            ASSERT_TRUE(readUntil(*client, echo)) << "client " << client->id();
        }
    }

    /// How many clients the console reports as dropped for not taking their lines.
    std::size_t sendFailures() {
        std::size_t failures = 0;
        for (const std::string& line : server().lines()) {
            failures += line.ends_with("ERROR: Send failed. Client disconnected.") ? 1 : 0;
        }
        return failures;
    }

    /// Waits until at least `count` clients have been dropped, up to `timeout`.
    bool waitForFailures(std::size_t count, milliseconds timeout) {
        return support::waitUntil([&] { return sendFailures() >= count; }, timeout,
                                  milliseconds{50});
    }

    [[nodiscard]] long residentKiB() { return statusKiB(server().pid(), "VmRSS").value_or(0); }
    [[nodiscard]] long peakKiB() { return statusKiB(server().pid(), "VmHWM").value_or(0); }

private:
    int settled_ = 0;
};

// 64 clients that never read each broadcast one 65,000-byte line to the 63 others (and a
// witness that reads): held once for all its recipients, the 64 lines cost about 4 MB, where
// a copy per recipient cost about 250 MB until the send timeout dropped them.
TEST_F(QueueMemoryTest, LongBroadcastsToRecipientsThatNeverReadAreHeldOnceEach) {
    constexpr int kStuck = 64;
    constexpr std::size_t kBodyBytes = 65000;
    constexpr long kPeakRiseAtMostKiB = 80 * 1024;
    TestClient& witness = join("Witness");
    const auto stuck = crowd(kStuck, "Stuck", {.receiveBufferBytes = kStuckReceiveBytes});
    ASSERT_NO_FATAL_FAILURE(settle({&witness}));

    const long before = residentKiB();
    ASSERT_TRUE(resetPeak(server().pid()));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < stuck.size(); ++i) {
        // Each sender's own byte, so a line that reached the witness mixed up shows.
        const std::string body(kBodyBytes, static_cast<char>('a' + i % 26));
        lines.push_back("LB~" + stuck[i]->id() + "~" + body);
        stuck[i]->send("LB~0~" + body + "\n");
    }
    // Every line reaches the one that reads, whole, while the others hold their queues.
    std::set<std::string> expected(lines.begin(), lines.end());
    const auto deadline = support::deadlineAfter(kPatience);
    while (!expected.empty() && Clock::now() < deadline) {
        if (const auto line = witness.tryReadLine(milliseconds{100})) {
            if (line->starts_with("LB~")) {
                EXPECT_EQ(expected.erase(*line), 1u) << "a line the witness got is not whole";
            }
        }
    }
    EXPECT_TRUE(expected.empty()) << expected.size() << " lines did not reach the witness";
    // The stuck clients are dropped after the send timeout: by then every queue has peaked.
    EXPECT_TRUE(waitForFailures(kStuck, kPatience));
    const long peak = peakKiB();
    RecordProperty("peak_rise_kib", static_cast<int>(peak - before));
    EXPECT_TRUE(!kMeasuresMemory || peak - before <= kPeakRiseAtMostKiB)
        << "peak rose by " << peak - before << " KiB: " << kStuck << " lines of " << kBodyBytes << " bytes, each to " << kStuck << " clients";
    // The witness goes on as before.
    ASSERT_NO_FATAL_FAILURE(settle({&witness}));
}

// Past 256 recipients a broadcast is left to the wide writer; a long one is held once there
// too, where a copy per recipient filled the whole budget (64 MiB) with a few lines. (The
// kernel takes these few lines from the server, so nobody is dropped here.)
TEST_F(QueueMemoryTest, LongWideBroadcastsToRecipientsThatNeverReadAreHeldOnceEach) {
    constexpr int kStuck = 300;
    constexpr int kLines = 12;
    constexpr std::size_t kBodyBytes = 60000;
    constexpr long kPeakRiseAtMostKiB = 24 * 1024;
    TestClient& witness = join("Witness");
    TestClient& sender = join("Sender");
    (void)crowd(kStuck, "Stuck", {.receiveBufferBytes = kStuckReceiveBytes});
    ASSERT_NO_FATAL_FAILURE(settle({&witness, &sender}));

    const long before = residentKiB();
    ASSERT_TRUE(resetPeak(server().pid()));
    std::vector<std::string> bodies;
    for (int i = 0; i < kLines; ++i) {
        bodies.emplace_back(kBodyBytes, static_cast<char>('a' + i));
        sender.send("WB~0~" + bodies.back() + "\n");
    }
    // The witness gets them whole and in order while the stuck clients hold their queues.
    for (const std::string& body : bodies) {
        const std::string expected = "WB~" + sender.id() + "~" + body;
        ASSERT_TRUE(readUntil(witness, expected)) << "line " << body.front() << " missing";
    }
    // The sender's echo comes back once it has queued every line for everybody.
    ASSERT_NO_FATAL_FAILURE(settle({&witness, &sender}));
    const long peak = peakKiB();
    RecordProperty("peak_rise_kib", static_cast<int>(peak - before));
    EXPECT_TRUE(!kMeasuresMemory || peak - before <= kPeakRiseAtMostKiB)
        << "peak rose by " << peak - before << " KiB: " << kLines << " lines of " << kBodyBytes
        << " bytes, each to " << kStuck + 1 << " clients";
}

/// Sets each holder's info and status to `bytes` each, sent to nobody.
void setLongTexts(const std::vector<TestClient*>& holders, std::size_t bytes) {
    const std::string texts = "PC~" + std::string(kNobody) + "~" + std::string(bytes, 'i') +
                              "\nQC~" + std::string(kNobody) + "~" + std::string(bytes, 's') +
                              "\n";
    for (TestClient* holder : holders) {
        holder->send(texts);
    }
}

// 100 members with 128 KB of texts each make a client list of 12.8 MB. 40 newcomers that
// never read their lists wait for room in one budget instead of holding a list each (or two,
// as they did), and a newcomer that reads, arriving behind them, still gets its whole list.
TEST_F(QueueMemoryTest, ListsForNewcomersThatNeverReadWaitForRoomInOneBudget) {
    constexpr int kMembers = 100;
    constexpr std::size_t kTextBytes = 64000;
    constexpr int kNewcomers = 40;
    constexpr long kPeakRiseAtMostKiB = 74 * 1024;
    // Long enough for several rounds of lists to fill the budget and be dropped.
    constexpr milliseconds kWatched{12000};
    const auto members = crowd(kMembers, "Member");
    ASSERT_NO_FATAL_FAILURE(settle(members));
    setLongTexts(members, kTextBytes);
    ASSERT_NO_FATAL_FAILURE(settle(members));

    const long before = residentKiB();
    ASSERT_TRUE(resetPeak(server().pid()));
    const auto newcomers =
        crowd(kNewcomers, "Newcomer", {.receiveBufferBytes = kStuckReceiveBytes});
    // Some have been dropped, and others got room in their place.
    EXPECT_TRUE(waitForFailures(kNewcomers / 4, kWatched + kPatience));
    const long peak = peakKiB();
    RecordProperty("peak_rise_kib", static_cast<int>(peak - before));
    EXPECT_TRUE(!kMeasuresMemory || peak - before <= kPeakRiseAtMostKiB)
        << "peak rose by " << peak - before << " KiB: " << kNewcomers << " lists of " << kMembers << " x 2 x " << kTextBytes << " bytes";

    // One that reads gets its list whole once the others have gone: those still waiting for
    // room find their connections reset, and give it back at once.
    for (TestClient* newcomer : newcomers) {
        newcomer->reset();
    }
    TestClient& late = connect();
    late.handshake("Late");
    std::optional<std::string> list;
    const auto deadline = support::deadlineAfter(kPatience);
    while (!list && Clock::now() < deadline) {
        if (auto line = late.tryReadLine(milliseconds{100}); line && line->starts_with("CL~0~")) {
            list = std::move(line);
        }
    }
    ASSERT_TRUE(list) << "the late newcomer got no list";
    const std::string tail =
        "~" + std::string(kTextBytes, 's') + "~" + std::string(kTextBytes, 'i');
    for (TestClient* member : members) {
        const bool first = list->starts_with("CL~0~" + member->id() + tail);
        EXPECT_TRUE(first || list->find("|" + member->id() + tail) != std::string::npos)
            << "member " << member->id() << " is not whole in the list";
    }
}

}  // namespace
}  // namespace hubrik::e2e
