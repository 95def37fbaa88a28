/*
 * Checks a ledger that is fed the lines each client of a connection storm receives and works out
 * whether every client learned of every other. A client learns of another from its arrival line or
 * from a named entry in its own client list, and ids are tied to client indexes along the way. The
 * tests build server lines, hand them to onLine with the receiving client's index, and call finish
 * before judging the outcome. Problems are counted apart from completeness, so a run can be
 * complete and still faulty.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/StormLedger.h"

namespace hubrik::bench {
namespace {

constexpr std::string_view kTag = "hs9";

// What the server sends: an arrival carries the newcomer's info after "~~"; a list entry is
// id, status ("~~~" once the handshake is handled) and info, or "id~~" before it.
std::string arrival(int id, int index) {
    return "CC2~" + std::to_string(id) + "~~~1~20~hs9-" + std::to_string(index);
}
std::string entry(int id, int index) {
    return std::to_string(id) + "~~~~~1~20~hs9-" + std::to_string(index);
}
std::string unnamedEntry(int id) { return std::to_string(id) + "~~"; }
std::string list(const std::vector<std::string>& entries) {
    std::string line = "CL~0~";
    for (const std::string& e : entries) {
        // "CL~0~" is 5 characters long, so a longer line already holds an entry and needs a bar
        // before the next one.
        line += (line.size() > 5 ? "|" : "") + e;
    }
    return line;
}

/// Clients 0, 1, 2 with ids 10, 11, 12, handled one after another.
void inOrder(StormLedger& ledger) {
    ledger.onLine(0, arrival(11, 1));
    ledger.onLine(1, list({entry(10, 0)}));
    ledger.onLine(0, arrival(12, 2));
    ledger.onLine(1, arrival(12, 2));
    ledger.onLine(2, list({entry(10, 0), entry(11, 1)}));
}

TEST(StormLedgerTest, HandshakesOneAfterAnotherLeaveEveryPairLearnedOnce) {
    StormLedger ledger(3, std::string(kTag));
    EXPECT_FALSE(ledger.complete());
    inOrder(ledger);
    ledger.finish();
    EXPECT_TRUE(ledger.complete());
    EXPECT_EQ(ledger.learned(), 6u);
    // Pairs count in both directions: 3 clients x 2 others = 6. Three are learned from arrivals
    // and three from list entries.
    EXPECT_EQ(ledger.expected(), 6u);
    EXPECT_EQ(ledger.overlaps(), 0u);
    EXPECT_EQ(ledger.problems(), 0u) << ledger.firstProblem();
    EXPECT_EQ(ledger.lists(), 2u);
    EXPECT_EQ(ledger.arrivals(), 3u);
    EXPECT_EQ(ledger.handshakenCount(), 3u);
}

TEST(StormLedgerTest, OverlappingHandshakesMayTellAClientBothWaysAndTheOtherWayRound) {
    StormLedger ledger(2, std::string(kTag));
    // 1 was registered before 0's list was taken and 0 before 1's arrival went out.
    ledger.onLine(0, list({entry(11, 1)}));
    // Client 0 now knows of 1 twice over, from its list and from the arrival. The pair counts once
    // as learned and is noted as an overlap, not as a problem.
    ledger.onLine(0, arrival(11, 1));
    EXPECT_FALSE(ledger.complete()) << "1 has not heard of 0 yet";
    ledger.onLine(1, arrival(10, 0));
    ledger.finish();
    EXPECT_TRUE(ledger.complete());
    EXPECT_EQ(ledger.learned(), 2u);
    EXPECT_EQ(ledger.overlaps(), 1u);
    EXPECT_EQ(ledger.problems(), 0u) << ledger.firstProblem();
}

TEST(StormLedgerTest, AnEntryBeforeTheHandshakeCountsOnlyWithTheArrivalAfterIt) {
    StormLedger ledger(2, std::string(kTag));
    ledger.onLine(1, arrival(10, 0));
    // An entry without info, "11~~", shows that an id exists but not whose it is, so it teaches
    // nothing until the arrival comes.
    ledger.onLine(0, list({unnamedEntry(11)}));
    EXPECT_FALSE(ledger.complete());
    ledger.onLine(0, arrival(11, 1));
    ledger.finish();
    EXPECT_TRUE(ledger.complete());
    EXPECT_EQ(ledger.problems(), 0u) << ledger.firstProblem();

    // Client 1's list names 2 before 2's handshake, so 2's arrival must reach 1; it does not.
    StormLedger unnamedOnly(3, std::string(kTag));
    // Nothing has tied id 12 to client 2 yet. That link comes from the arrival sent to client 0
    // further down, so the ledger has to remember the bare id until then.
    unnamedOnly.onLine(1, list({entry(10, 0), unnamedEntry(12)}));
    unnamedOnly.onLine(2, list({entry(10, 0), entry(11, 1)}));
    unnamedOnly.onLine(0, arrival(11, 1));
    unnamedOnly.onLine(0, arrival(12, 2));
    unnamedOnly.finish();
    EXPECT_FALSE(unnamedOnly.complete());
    EXPECT_EQ(unnamedOnly.problems(), 1u);
    EXPECT_NE(unnamedOnly.firstProblem().find("never received its arrival"), std::string::npos)
        << unnamedOnly.firstProblem();
    // The pair reads as receiver, then the client it has not learned of: 1 is missing 2.
    EXPECT_EQ(unnamedOnly.firstMissing(), (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
}

TEST(StormLedgerTest, LinesAboutOtherRunsAndOtherTypesAreIgnored) {
    StormLedger ledger(2, std::string(kTag));
    // In turn: another run's tag, a name without an index, three lines that are no arrivals, one
    // of them a "CC2" line lacking the "~~" after the id, and a server notice.
    for (const std::string& line :
         {std::string("CC2~40~~~1~20~hs8-1"), std::string("CC2~41~~~1~20~watcher"),
          std::string("BM~11~hs9-0"), std::string("CD~11~Bye."), std::string("CC2~11~1~20~hs9-1"),
          std::string("SM~0~hello")}) {
        ledger.onLine(0, line);
    }
    // Foreign and unnamed entries may share a list with a real one. Only the entry for client 0
    // counts, and id 41 must not be reported as missing its arrival.
    ledger.onLine(1, list({"40~~~~~1~20~hs8-3", unnamedEntry(41), entry(10, 0)}));
    ledger.onLine(0, arrival(11, 1));
    ledger.finish();
    EXPECT_TRUE(ledger.complete());
    EXPECT_EQ(ledger.problems(), 0u) << ledger.firstProblem();
}

TEST(StormLedgerTest, OneIdForTwoClientsIsAProblemAndCountsForNeither) {
    StormLedger ledger(3, std::string(kTag));
    ledger.onLine(0, arrival(11, 1));
    ledger.onLine(0, arrival(11, 2));
    // The pair learned from the first arrival stays, and the second, with its conflicting id, adds
    // none.
    EXPECT_EQ(ledger.learned(), 1u);
    EXPECT_EQ(ledger.firstProblem(), "id 11 names two clients, 1 and 2");
}

struct FaultCase {
    const char* name;
    // Fed to a ledger that already holds a complete, fault-free run, so whatever is reported comes
    // from these lines.
    std::function<void(StormLedger&)> lines;  // after the clean run of three
    const char* expected;                     // in the first problem
};

class StormLedgerFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(StormLedgerFaultTest, IsReportedEvenWhenEveryPairWasLearned) {
    StormLedger ledger(3, std::string(kTag));
    inOrder(ledger);
    GetParam().lines(ledger);
    ledger.finish();
    // A single bad line may raise more than one problem, so only a lower bound is checked, and the
    // text is matched against the first.
    EXPECT_GE(ledger.problems(), 1u);
    EXPECT_NE(ledger.firstProblem().find(GetParam().expected), std::string::npos)
        << ledger.firstProblem();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StormLedgerFaultTest,
    testing::Values(
        FaultCase{"ArrivalTwice", [](StormLedger& l) { l.onLine(0, arrival(11, 1)); },
                  "client 0 heard of client 1 arriving twice"},
        FaultCase{"SecondList", [](StormLedger& l) { l.onLine(1, list({entry(10, 0)})); },
                  "client 1 received a second client list"},
        FaultCase{"OwnArrival", [](StormLedger& l) { l.onLine(2, arrival(12, 2)); },
                  "client 2 received its own arrival"},
        FaultCase{"SelfInList",
                  [](StormLedger& l) { l.onLine(0, list({entry(10, 0)})); },
                  "client 0 found itself in its list"},
        FaultCase{"SelfUnnamedInList",
                  [](StormLedger& l) { l.onLine(0, list({unnamedEntry(10)})); },
                  "client 0 found itself in its list"},
        FaultCase{"IdTwiceInOneList",
                  [](StormLedger& l) { l.onLine(0, list({unnamedEntry(13), unnamedEntry(13)})); },
                  "naming id 13 twice"},
        FaultCase{"ClientUnderTwoIds", [](StormLedger& l) { l.onLine(2, arrival(14, 1)); },
                  "client 1 has two ids, 11 and 14"},
        FaultCase{"ListedUnderAnotherClientsId",
                  [](StormLedger& l) { l.onLine(0, list({"11~~~~~1~20~hs9-2"})); },
                  "client 2 has two ids, 12 and 11"},
        FaultCase{"BadId", [](StormLedger& l) { l.onLine(0, list({"011~~"})); },
                  "list entry \"011~~\""},
        FaultCase{"EntryWithoutFields", [](StormLedger& l) { l.onLine(0, list({"13"})); },
                  "list entry \"13\""}),
    [](const testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace hubrik::bench
