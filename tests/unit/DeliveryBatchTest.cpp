// Delivery batches on their own: lines held per recipient until the flush, a recipient met
// again in a later round, the flush forced by the number of recipients, and batches opened
// inside one another.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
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
    constexpr int kLimit = 256;
    std::vector<std::unique_ptr<Recipient>> recipients;
    for (int id = 1; id <= kLimit + 1; ++id) {
        recipients.push_back(std::make_unique<Recipient>(id));
    }
    DeliveryBatch batch;
    for (int i = 0; i < kLimit - 1; ++i) {
        batch.add(*recipients[i]->handler, "x\n");
    }
    EXPECT_EQ(recipients[0]->arrived(), "");
    batch.add(*recipients[kLimit - 1]->handler, "x\n");
    for (int i = 0; i < kLimit; ++i) {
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

}  // namespace
}  // namespace hubrik
