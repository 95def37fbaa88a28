// Delivery batches on their own: lines held per recipient until the flush, a recipient met
// again in a later round, the flush forced by the number of recipients, batches opened
// inside one another, broadcasts held once for a whole list among other lines, and
// broadcasts queued slice by slice, alone and from several threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "handler/CommHandler.h"
#include "handler/DeliveryBatch.h"

namespace hubrik {
namespace {

using handler::DeliveryBatch;

/// A recipient whose client is the test.
struct Recipient {
    CommHandlerPtr handler;
    net::Socket client;
    explicit Recipient(int id) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "socketpair");
        }
        handler = CommHandler::create(std::to_string(id), net::Socket(fds[0]));
        client = net::Socket(fds[1]);
    }
    /// What has arrived so far, without waiting.
    std::string arrived() const {
        std::string bytes;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(client.fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (got <= 0) {
                return bytes;
            }
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
    }
};

TEST(DeliveryBatchTest, HoldsLinesUntilTheFlushAndMeetsARecipientAgainInLaterRounds) {
    Recipient ann(1);
    Recipient bob(2);
    DeliveryBatch batch;
    ASSERT_EQ(DeliveryBatch::current(), &batch);
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        batch.add(*ann.handler, "a" + n + "\n");
        batch.add(*bob.handler, "b" + n + "\n");
        batch.add(*ann.handler, "c" + n + "\n");
        EXPECT_EQ(ann.arrived(), "") << "round " << round;
        batch.flush();
        // The second line for Ann joined her first one, in order, round after round.
        EXPECT_EQ(ann.arrived(), "a" + n + "\nc" + n + "\n");
        EXPECT_EQ(bob.arrived(), "b" + n + "\n");
    }
}

TEST(DeliveryBatchTest, WritesOnceItHoldsLinesForTwoHundredFiftySixRecipients) {
    constexpr std::size_t kLimit = 256;
    std::vector<std::unique_ptr<Recipient>> recipients;
    for (int id = 1; id <= static_cast<int>(kLimit) + 1; ++id) {
        recipients.push_back(std::make_unique<Recipient>(id));
    }
    DeliveryBatch batch;
    for (std::size_t i = 0; i < kLimit - 1; ++i) {
        batch.add(*recipients[i]->handler, "x\n");
    }
    EXPECT_EQ(recipients[0]->arrived(), "");
    batch.add(*recipients[kLimit - 1]->handler, "x\n");
    for (std::size_t i = 0; i < kLimit; ++i) {
        ASSERT_EQ(recipients[i]->arrived(), "x\n") << "recipient " << i + 1;
    }
    // The next recipient starts a new slice, held again until the flush.
    batch.add(*recipients[kLimit]->handler, "y\n");
    EXPECT_EQ(recipients[kLimit]->arrived(), "");
    batch.flush();
    EXPECT_EQ(recipients[kLimit]->arrived(), "y\n");
}

TEST(DeliveryBatchTest, AnInnerBatchWritesItsOwnLinesAndHandsBackTheOuterOne) {
    Recipient ann(1);
    DeliveryBatch outer;
    outer.add(*ann.handler, "outer\n");
    {
        DeliveryBatch inner;
        EXPECT_EQ(DeliveryBatch::current(), &inner);
        // The same recipient, whose tag names the outer batch's entry: a fresh entry here.
        inner.add(*ann.handler, "inner\n");
    }
    EXPECT_EQ(ann.arrived(), "inner\n");
    EXPECT_EQ(DeliveryBatch::current(), &outer);
    outer.add(*ann.handler, "outer again\n");
    outer.flush();
    EXPECT_EQ(ann.arrived(), "outer\nouter again\n");
}

/// Everything the recipients receive, read from all of them at once (one that nobody read
/// would hold the senders), until recipient i has lines[i] lines or nothing comes for 5 s.
std::vector<std::string> readAll(const std::vector<std::unique_ptr<Recipient>>& recipients,
                                 const std::vector<std::size_t>& lines) {
    std::vector<std::string> got(recipients.size());
    std::vector<pollfd> waitFor;
    for (const auto& recipient : recipients) {
        waitFor.push_back({recipient->client.fd(), POLLIN, 0});
    }
    const auto complete = [&](std::size_t i) {
        return static_cast<std::size_t>(std::count(got[i].begin(), got[i].end(), '\n')) >=
               lines[i];
    };
    for (;;) {
        bool all = true;
        for (std::size_t i = 0; i < got.size(); ++i) {
            waitFor[i].fd = complete(i) ? -1 : recipients[i]->client.fd();
            all = all && complete(i);
        }
        if (all || ::poll(waitFor.data(), waitFor.size(), 5000) <= 0) {
            return got;
        }
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (waitFor[i].revents != 0) {
                got[i] += recipients[i]->arrived();
            }
        }
    }
}

std::vector<std::unique_ptr<Recipient>> makeRecipients(int count,
                                                       std::vector<CommHandlerPtr>& handlers) {
    std::vector<std::unique_ptr<Recipient>> recipients;
    for (int id = 1; id <= count; ++id) {
        recipients.push_back(std::make_unique<Recipient>(id));
        handlers.push_back(recipients.back()->handler);
    }
    return recipients;
}

TEST(DeliveryBatchTest, BroadcastComesAfterHeldLinesSkipsTheSenderAndSurvivesAFailedRecipient) {
    struct Case {
        int recipients;
        std::size_t lineBytes;  // lines long enough are queued in several slices
    };
    for (const Case c : {Case{7, 6}, Case{300, 6}, Case{300, 2000}}) {
        SCOPED_TRACE(std::to_string(c.recipients) + " recipients, " +
                     std::to_string(c.lineBytes) + " B");
        std::vector<CommHandlerPtr> everyone;
        const auto recipients = makeRecipients(c.recipients, everyone);
        const std::string line = std::string(c.lineBytes - 1, 'x') + "\n";
        const CommHandler* sender = everyone[2].get();
        recipients[4]->client.close();  // its write fails; the others must not notice
        {
            DeliveryBatch batch;
            batch.add(*everyone[0], "held\n");
            batch.addToAll(everyone, sender, line, "(REFLECT) test");
        }
        // A wide broadcast is written by the wide writer, after the sender has moved on.
        std::vector<std::size_t> expected(recipients.size(), 1);
        expected[0] = 2;
        expected[2] = 0;
        expected[4] = 0;
        const auto got = readAll(recipients, expected);
        EXPECT_EQ(got[0], "held\n" + line);
        EXPECT_EQ(got[2] + recipients[2]->arrived(), "") << "the sender got its own broadcast";
        for (int i = 1; i < c.recipients; ++i) {
            if (i != 2 && i != 4) {
                ASSERT_EQ(got[static_cast<std::size_t>(i)], line) << "recipient " << i + 1;
            }
        }
    }
}

// Broadcasts to one list are held once for all of its members: a line of another kind, a
// broadcast skipping someone else or a flush must not let them overtake anything, nor be
// overtaken.
TEST(DeliveryBatchTest, BroadcastsHeldForAllKeepTheirPlaceAmongOtherLines) {
    std::vector<CommHandlerPtr> everyone;
    const auto recipients = makeRecipients(4, everyone);
    const auto list = std::make_shared<const handler::HandlerList>(everyone);
    const CommHandler* const first = everyone[0].get();
    {
        DeliveryBatch batch;
        batch.add(*everyone[3], "d0\n");
        batch.addToAll(list, nullptr, "b1\n", "(REFLECT) test");
        batch.addToAll(list, nullptr, "b2\n", "(REFLECT) test");
        batch.add(*everyone[1], "d1\n");
        batch.addToAll(list, nullptr, "b3\n", "(REFLECT) test");
        batch.addToAll(list, first, "b4\n", "(REFLECT) test");
        batch.flush();
        batch.addToAll(list, first, "b5\n", "(REFLECT) test");
        batch.addToAll(list, nullptr, "b6\n", "(REFLECT) test");
    }
    const auto got = readAll(recipients, {4, 7, 6, 7});
    EXPECT_EQ(got[0], "b1\nb2\nb3\nb6\n");
    EXPECT_EQ(got[1], "b1\nb2\nd1\nb3\nb4\nb5\nb6\n");
    EXPECT_EQ(got[2], "b1\nb2\nb3\nb4\nb5\nb6\n");
    EXPECT_EQ(got[3], "d0\nb1\nb2\nb3\nb4\nb5\nb6\n");
}

TEST(DeliveryBatchTest, BroadcastsFromManyThreadsArriveOnceEachInEachSendersOrder) {
    constexpr int kSenders = 4;
    constexpr int kLinesEach = 30;
    for (const int count : {6, 300}) {
        SCOPED_TRACE(std::to_string(count) + " recipients");
        std::vector<CommHandlerPtr> everyone;
        const auto recipients = makeRecipients(count, everyone);
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                DeliveryBatch batch;
                for (int n = 0; n < kLinesEach; ++n) {
                    // Held lines between broadcasts, as a sender's mixed input makes them.
                    const std::string line = std::to_string(s) + " " + std::to_string(n) + "\n";
                    if (n % 3 == 0) {
                        batch.add(*everyone[0], line);
                        batch.addToAll(everyone, everyone[0].get(), line, "(REFLECT) test");
                    } else {
                        batch.addToAll(everyone, nullptr, line, "(REFLECT) test");
                    }
                }
            });
        }
        const auto got = readAll(recipients, std::vector<std::size_t>(recipients.size(),
                                                                std::size_t{kSenders} * kLinesEach));
        for (std::thread& thread : senders) {
            thread.join();
        }
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::vector<int> next(kSenders, 0);
            std::size_t from = 0;
            for (std::size_t end; (end = got[i].find('\n', from)) != std::string::npos;
                 from = end + 1) {
                const std::string text = got[i].substr(from, end - from);
                const std::size_t s = std::stoul(text.substr(0, text.find(' ')));
                const int n = std::stoi(text.substr(text.find(' ') + 1));
                ASSERT_LT(s, next.size()) << "recipient " << i + 1 << ": " << text;
                ASSERT_EQ(n, next[s]) << "recipient " << i + 1 << ", sender " << s;
                ++next[s];
            }
            ASSERT_EQ(next, std::vector<int>(kSenders, kLinesEach)) << "recipient " << i + 1;
        }
    }
}

}  // namespace
}  // namespace hubrik
