/*
 * Exercises the process-wide client registry behind HubrikServ: registration, lookup by id,
 * removal, snapshots, and the audience, which clients join at once or only on admission. The
 * fixture registers handlers through add() and takes them all out again in TearDown, so the tests
 * can share one process without seeing each other's clients. The later tests check that a thread's
 * own copy of the registry follows changes made elsewhere and can be let go. The last one runs
 * lookups while two other threads keep adding and removing handlers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/HubrikServ.h"

namespace hubrik {
namespace {

/// The registry is process-wide: each test registers its own handlers and removes them again.
class RegistryTest : public testing::Test {
protected:
    // Registers a handler on a default-constructed socket and keeps a reference for TearDown. A
    // handler registered in any other way has to be removed by the test itself, or the emptiness
    // check at the end fails.
    CommHandlerPtr add(const std::string& cid) {
        auto handler = CommHandler::create(cid, net::Socket());
        HubrikServ::addClient(handler);
        added_.push_back(handler);
        return handler;
    }
    // Ids in registry order, so comparing the result with a list checks order as well as content.
    static std::vector<std::string> registeredIds() {
        std::vector<std::string> ids;
        for (const auto& handler : *HubrikServ::snapshotClients()) {
            ids.push_back(handler->getCid());
        }
        return ids;
    }
    // Handlers that a test has already removed are removed a second time here, which relies on
    // removeHandler ignoring a handler that is not registered. The final check catches whatever
    // was registered without add().
    void TearDown() override {
        for (const auto& handler : added_) {
            HubrikServ::removeHandler(*handler);
        }
        EXPECT_TRUE(HubrikServ::snapshotClients()->empty());
    }

private:
    // These shared references keep each handler alive until the fixture is destroyed, even after
    // it has left the registry.
    std::vector<CommHandlerPtr> added_;
};

using Ids = std::vector<std::string>;

TEST_F(RegistryTest, FindsByExactIdText) {
    const auto one = add("1");
    const auto twelve = add("12");
    EXPECT_EQ(HubrikServ::findClient("1"), one);
    EXPECT_EQ(HubrikServ::findClient("12"), twelve);
    // Ids are matched as text, not as numbers: "01" and "+1" have the value 1 but do not find
    // client "1". isIdHeld below takes the number instead.
    for (const char* other : {"01", "2", "0", "", "1 ", "+1"}) {
        EXPECT_EQ(HubrikServ::findClient(other), nullptr) << other;
    }
    EXPECT_TRUE(HubrikServ::isIdHeld(12));
    EXPECT_FALSE(HubrikServ::isIdHeld(2));
}

TEST_F(RegistryTest, RemovalKeepsTheOrderOfTheOthers) {
    add("1");
    add("2");
    const auto three = add("3");
    add("4");
    HubrikServ::removeClient("2");
    EXPECT_EQ(registeredIds(), (Ids{"1", "3", "4"}));
    HubrikServ::removeHandler(*three);
    EXPECT_EQ(registeredIds(), (Ids{"1", "4"}));
    EXPECT_FALSE(HubrikServ::isIdHeld(3));
}

TEST_F(RegistryTest, RemovingSomeoneNotRegisteredChangesNothing) {
    add("5");
    // Created without add(), so the registry has never seen it.
    const auto stranger = CommHandler::create("6", net::Socket());
    HubrikServ::removeClient("6");
    HubrikServ::removeClient("05");
    HubrikServ::removeHandler(*stranger);
    EXPECT_EQ(registeredIds(), (Ids{"5"}));
}

// Ids in audience order, which is the order of admission and can differ from the order of
// registration.
std::vector<std::string> audienceIds() {
    std::vector<std::string> ids;
    for (const auto& handler : *HubrikServ::snapshotAudience()) {
        ids.push_back(handler->getCid());
    }
    return ids;
}

TEST_F(RegistryTest, WithoutQuietNewcomersTheAudienceIsEveryone) {
    const auto one = add("1");
    add("2");
    EXPECT_EQ(audienceIds(), (Ids{"1", "2"}));
    EXPECT_EQ(HubrikServ::findInAudience("1"), one.get());
    HubrikServ::admitClient(one);  // nothing to do
    EXPECT_EQ(audienceIds(), (Ids{"1", "2"}));
}

TEST_F(RegistryTest, QuietNewcomersJoinTheAudienceOnlyWhenAdmitted) {
    // The setting is process-wide like the registry, so it is switched back at the end. The checks
    // in between are EXPECTs, which do not leave the test early.
    HubrikServ::setQuietUntilHandshake(true);
    const auto seven = add("7");
    const auto eight = add("8");
    add("9");
    EXPECT_TRUE(audienceIds().empty());
    EXPECT_EQ(HubrikServ::findInAudience("7"), nullptr);
    EXPECT_EQ(HubrikServ::findClient("7"), seven);  // registered all the same
    HubrikServ::admitClient(eight);
    HubrikServ::admitClient(seven);
    HubrikServ::admitClient(seven);  // once only
    // Registered as 7, 8, 9 but admitted as 8, 7: the audience keeps the second order, and the
    // repeated admission of 7 adds no second entry.
    EXPECT_EQ(audienceIds(), (Ids{"8", "7"}));
    EXPECT_EQ(HubrikServ::findInAudience("7"), seven.get());
    EXPECT_EQ(registeredIds(), (Ids{"7", "8", "9"}));

    // Gone: out of the audience, and its id, taken again, belongs to a quiet newcomer.
    HubrikServ::removeHandler(*seven);
    const auto again = add("7");
    EXPECT_EQ(audienceIds(), (Ids{"8"}));
    EXPECT_EQ(HubrikServ::findInAudience("7"), nullptr);
    // A late admission of the departed handler does not bring it back.
    HubrikServ::admitClient(seven);
    EXPECT_EQ(audienceIds(), (Ids{"8"}));
    EXPECT_EQ(HubrikServ::findInAudience("7"), nullptr);
    HubrikServ::admitClient(again);
    EXPECT_EQ(HubrikServ::findInAudience("7"), again.get());
    // Removal by id must clear the audience too, just as removal by handler does. Client 9 was
    // never admitted and is left to TearDown.
    HubrikServ::removeClient("7");
    HubrikServ::removeHandler(*eight);
    EXPECT_TRUE(audienceIds().empty());
    HubrikServ::setQuietUntilHandshake(false);
}

TEST_F(RegistryTest, SnapshotIsNotChangedByLaterArrivalsAndDepartures) {
    const auto seven = add("7");
    const ClientSnapshot before = HubrikServ::snapshotClients();
    add("8");
    HubrikServ::removeHandler(*seven);
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ(before->front(), seven);
    EXPECT_EQ(registeredIds(), (Ids{"8"}));
}

TEST_F(RegistryTest, LookupsSeeChangesMadeByOtherThreadsAtOnce) {
    const auto nine = add("9");
    EXPECT_EQ(HubrikServ::findClient("9"), nine);  // this thread now holds a copy
    CommHandlerPtr ten;
    // Joined at once, so the changes are complete before the next lookup. What is tested is that
    // this thread notices its copy is out of date, not a race.
    std::thread([&] {
        ten = CommHandler::create("10", net::Socket());
        HubrikServ::addClient(ten);
        HubrikServ::removeHandler(*nine);
    }).join();
    EXPECT_EQ(HubrikServ::findClient("9"), nullptr);
    EXPECT_EQ(HubrikServ::findClient("10"), ten);
    EXPECT_EQ(registeredIds(), (Ids{"10"}));
    // Not registered through add(), so TearDown does not know about it.
    HubrikServ::removeHandler(*ten);
}

TEST_F(RegistryTest, ThreadLetsGoOfDepartedHandlersWithItsCopy) {
    std::weak_ptr<CommHandler> departed;
    {
        const auto eleven = add("11");
        departed = eleven;
        EXPECT_EQ(HubrikServ::findClient("11"), eleven);
        HubrikServ::removeHandler(*eleven);
    }
    std::thread([] { (void)HubrikServ::findClient("11"); }).join();
    // The copy made by the lookup of "11" on this thread may still refer to the handler, so it has
    // to go before the references are counted.
    HubrikServ::releaseCachedRegistry();
    // The fixture's own list still holds it; only that reference may remain.
    EXPECT_EQ(departed.use_count(), 1);
}

// Lookups take no lock while nobody comes or goes: they must still see a whole registry while
// others come and go around them. Run under the tsan preset too.
TEST_F(RegistryTest, LookupsStayWholeWhileOthersComeAndGo) {
    const auto steady = add("1");
    std::atomic<bool> done{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < 2; ++t) {
        churners.emplace_back([t] {
            for (int round = 0; round < 300; ++round) {
                // Thread 0 uses ids 100 to 399 and thread 1 uses 1100 to 1399, so they never clash
                // with each other or with the steady client "1".
                const auto handler =
                    CommHandler::create(std::to_string(100 + t * 1000 + round), net::Socket());
                HubrikServ::addClient(handler);
                HubrikServ::removeHandler(*handler);
            }
        });
    }
    std::vector<std::thread> readers;
    std::atomic<int> misses{0};
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&done, &misses] {
            while (!done.load()) {
                if (HubrikServ::findClient("1") == nullptr || !HubrikServ::isIdHeld(1)) {
                    // Failures are counted here and checked once after the threads are joined.
                    ++misses;
                }
                for (const auto& handler : *HubrikServ::snapshotClients()) {
                    if (handler->getCid().empty()) {
                        ++misses;
                    }
                }
                // Dropping the copy in each round makes the next lookup fetch the registry afresh
                // while it is changing, instead of reusing what the thread already holds.
                HubrikServ::releaseCachedRegistry();
            }
            HubrikServ::releaseCachedRegistry();
        });
    }
    for (auto& churner : churners) {
        churner.join();
    }
    // Set only after both churners have finished, so the readers are not told to stop while
    // clients still come and go.
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(registeredIds(), Ids{"1"});
    EXPECT_EQ(HubrikServ::findClient("1"), steady);
}

}  // namespace
}  // namespace hubrik
