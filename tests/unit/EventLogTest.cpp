/*
 * Runs EventLog against real files and devices and reads back what it wrote, mostly by parsing
 * each line as JSON. The fixture gives every test its own directory and supplies the log's hooks:
 * a fixed clock, which makes timestamps predictable, and a collector for the lines meant for the
 * console. Tests read the file while the log is still open, so an event has to be in the file by
 * the time write returns. The cases cover text encoding, field types, rotation, open failures,
 * lost events and concurrent writers.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventlog/EventLog.h"
#include "platform/Mutex.h"

namespace hubrik::eventlog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2027-01-02T03:04:05.678Z
const auto kFixedTime = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798859045678));

/// A temporary directory, and the console lines an event log would print.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests apart, also when several processes run them
        // at once.
        dir_ = fs::temp_directory_path() /
               ("hubrik-eventlog-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The second hook captures the fixture, so a log must not outlive it; the tests keep theirs as
    // locals, which are gone before TearDown. The reported line is a view and is copied under the
    // lock.
    EventLog::Hooks hooks() {
        return {[] { return kFixedTime; },
                [this](std::string_view line) {
                    const platform::MutexLock lock(reportsMutex_);
                    reports_.emplace_back(line);
                }};
    }
    // Returns a copy, so callers can index and compare the reports without holding the lock.
    std::vector<std::string> reports() {
        const platform::MutexLock lock(reportsMutex_);
        return reports_;
    }

    // Binary mode keeps the bytes as written. A file that cannot be opened yields an empty string,
    // not an error.
    static std::string contents(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // A last piece without a newline counts as a line too, so a line count alone does not prove
    // that the final line was ended.
    static std::vector<std::string> lines(const fs::path& path) {
        std::vector<std::string> out;
        std::istringstream in(contents(path));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    fs::path dir_;
    platform::Mutex reportsMutex_;
    std::vector<std::string> reports_ GUARDED_BY(reportsMutex_);
};

TEST_F(EventLogTest, HostileClientTextStillMakesOneValidJsonLine) {
    struct Case {
        const char* name;
        std::string info;
        std::string expected;  ///< what the JSON string decodes to
        // False when the decoded text differs from the bytes the client sent because they had to
        // be mapped. Cutting alone leaves it true; info_bytes marks that case.
        bool exact;
    };
    const Case cases[] = {
        {"plain", "player one", "player one", true},
        {"NUL", std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"0xFF", "\xFF", "\xC3\xBF", false},  // as Latin-1, the monitor's mapping
        {"quotes and backslash", "say \"hi\" \\o/", "say \"hi\" \\o/", true},
        {"newline and CR", "two\nlines\r", "two\nlines\r", true},
        {"UTF-8", "caf\xC3\xA9", "caf\xC3\xA9", true},
        {"2 KiB cut at 1 KiB", std::string(2048, 'x'), std::string(kMaxClientTextBytes, 'x'), true},
    };
    const fs::path path = dir_ / "events.jsonl";
    EventLog log(path.string(), hooks());
    for (const Case& c : cases) {
        log.write(Event(EventKind::kHandshakeAccepted).id("7").info(c.info).version("1.2"));
    }
    const auto written = lines(path);
    ASSERT_EQ(written.size(), std::size(cases));
    for (std::size_t i = 0; i < written.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Compared on the raw text because the parsed object no longer shows the order in which
        // the fields were written.
        EXPECT_EQ(written[i].rfind(R"({"ts":"2027-01-02T03:04:05.678Z","event":"handshake_accepted",)", 0), 0U)
            << written[i];
        const json line = json::parse(written[i]);
        EXPECT_EQ(line["id"], "7");
        EXPECT_EQ(line["info"].get<std::string>(), c.expected);
        EXPECT_EQ(line["version"], "1.2");
        // The marker fields appear only when they have something to say: info_exact for mapped
        // bytes, info_bytes for the original length of a cut text, here 2048.
        EXPECT_EQ(line.contains("info_exact"), !c.exact);
        EXPECT_EQ(line.contains("info_bytes"), c.info.size() > kMaxClientTextBytes);
        if (c.info.size() > kMaxClientTextBytes) {
            EXPECT_EQ(line["info_bytes"], c.info.size());
        }
        // Bounds the whole line, with its escapes and other fields, not just the client's text.
        EXPECT_LE(written[i].size(), 2 * kMaxClientTextBytes);
    }
    EXPECT_EQ(log.lostEvents(), 0U);
    EXPECT_TRUE(reports().empty());
}

TEST_F(EventLogTest, EveryKindOfFieldAndEveryDepartureReason) {
    const fs::path path = dir_ / "events.jsonl";
    EventLog log(path.string(), hooks());
    log.write(Event(EventKind::kServerStart)
                  .number("port", 4000)
                  .texts("trusted_proxy", {"10.0.0.0/8", "2001:db8::/32"})
                  .flag("monitor", false)
                  .text("event_log", std::string("odd\xFFpath")));
    log.write(Event(EventKind::kConnectionAccepted).id("12").address("192.0.2.7").port(54321)
                  .proxy("10.0.0.1"));
    const Departure reasons[] = {Departure::kDisconnectLine, Departure::kEarlierHandshake,
                                 Departure::kEndOfStream,    Departure::kSendTimeout,
                                 Departure::kLineTooLong,    Departure::kHandshakeTimeout,
                                 Departure::kKicked,         Departure::kBanned,
                                 Departure::kError};
    for (const Departure reason : reasons) {
        log.write(Event(EventKind::kDeparture).id("12").address("192.0.2.7").reason(reason));
    }
    const auto written = lines(path);
    ASSERT_EQ(written.size(), 2 + std::size(reasons));
    const json start = json::parse(written[0]);
    EXPECT_EQ(start["event"], "server_start");
    EXPECT_EQ(start["port"], 4000);
    EXPECT_EQ(start["trusted_proxy"], json::array({"10.0.0.0/8", "2001:db8::/32"}));
    EXPECT_EQ(start["monitor"], false);
    EXPECT_EQ(start["event_log"], "odd\xC3\xBFpath");
    const json accepted = json::parse(written[1]);
    // Comparing whole objects makes an extra field fail as well as a missing one, while key order
    // and the line break inside the literal do not matter.
    EXPECT_EQ(accepted, json::parse(R"({"ts":"2027-01-02T03:04:05.678Z","event":"connection_accepted",
        "id":"12","address":"192.0.2.7","port":54321,"proxy":"10.0.0.1"})"));
    // Two reasons sharing a name would collapse into one entry, leaving the set smaller than the
    // nine reasons.
    std::set<std::string> names;
    for (std::size_t i = 0; i < std::size(reasons); ++i) {
        const json departure = json::parse(written[2 + i]);
        EXPECT_EQ(departure["event"], "departure");
        EXPECT_EQ(departure["reason"], departureName(reasons[i]));
        names.insert(departure["reason"].get<std::string>());
    }
    EXPECT_EQ(names.size(), std::size(reasons));
    EXPECT_TRUE(names.count("CD") == 1 && names.count("CC") == 1);
}

TEST(EventLogTimeTest, TimestampsAreUtcWithMilliseconds) {
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    // The edge cases are 999 ms, which must not round up to the next second, the leap day of 2000,
    // and -1 ms, which must round down to the previous second with 999 ms instead of toward zero.
    const std::pair<long long, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1798859045678, "2027-01-02T03:04:05.678Z"},
        {1798859045999, "2027-01-02T03:04:05.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [millis, text] : cases) {
        EXPECT_EQ(timestampText(system_clock::time_point(milliseconds(millis))), text) << millis;
    }
}

TEST_F(EventLogTest, CopyAndTruncateRotationLeavesNoHole) {
    const fs::path path = dir_ / "events.jsonl";
    EventLog log(path.string(), hooks());
    for (int i = 0; i < 3; ++i) {
        log.write(Event(EventKind::kThrottled).id(std::to_string(i)));
    }
    fs::copy_file(path, dir_ / "events.jsonl.1");
    // The log still has the file open here. If it wrote at its old offset instead of at the
    // current end, the gap before the new line would read back as NUL bytes, and the comparison of
    // the full contents would fail.
    fs::resize_file(path, 0);
    log.write(Event(EventKind::kServerStop));
    const std::string after = contents(path);
    EXPECT_EQ(after, R"({"ts":"2027-01-02T03:04:05.678Z","event":"server_stop"})" "\n");
    EXPECT_EQ(lines(dir_ / "events.jsonl.1").size(), 3U);
}

TEST_F(EventLogTest, APathThatCannotBeOpenedFailsNamingIt) {
    // Two ways to fail: a parent directory that does not exist, and a path that is itself a
    // directory.
    const std::string paths[] = {(dir_ / "missing" / "events.jsonl").string(), dir_.string()};
    for (const std::string& path : paths) {
        try {
            EventLog log(path, hooks());
            ADD_FAILURE() << path << " opened";
        } catch (const EventLogError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(path), std::string::npos) << message;
            EXPECT_NE(message.find("cannot open"), std::string::npos) << message;
        }
    }
    // A default-constructed log is disabled: writing to it does nothing and does not count as a
    // loss.
    EventLog disabled;
    EXPECT_FALSE(disabled.enabled());
    disabled.write(Event(EventKind::kServerStop));
    EXPECT_EQ(disabled.lostEvents(), 0U);
}

TEST_F(EventLogTest, AFailingLogCountsLostEventsAndSaysSoOnceAndOnceWhenItRecovers) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    // Opening /dev/full succeeds but every write to it fails for lack of space, so the log starts
    // normally and then loses each event.
    EventLog log("/dev/full", hooks());
    for (int i = 0; i < 5; ++i) {
        log.write(Event(EventKind::kThrottled).id(std::to_string(i)));
    }
    EXPECT_EQ(log.lostEvents(), 5U);
    // Five failed writes give one report. The assertion stops the test here because the next lines
    // index into the list.
    ASSERT_EQ(reports().size(), 1U);
    EXPECT_NE(reports()[0].find("/dev/full"), std::string::npos) << reports()[0];
    EXPECT_NE(reports()[0].find("lost"), std::string::npos) << reports()[0];

    // The disk has room again: the next line goes through and the console hears it once.
    const fs::path file = dir_ / "events.jsonl";
    const int good = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(good, 0);
    // dup2 puts the good file under the descriptor number the log already holds, so its next write
    // succeeds without the log reopening anything.
    ASSERT_GE(::dup2(good, log.descriptorForTest()), 0);
    log.write(Event(EventKind::kServerStop));
    log.write(Event(EventKind::kServerStop));
    EXPECT_EQ(lines(file).size(), 2U);
    ASSERT_EQ(reports().size(), 2U);
    // The second report belongs to the first successful write and carries the number lost before
    // it; the other successful write adds none.
    EXPECT_NE(reports()[1].find("5 events lost"), std::string::npos) << reports()[1];

    // Full again within the minute: counted, not announced again.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_GE(::dup2(full, log.descriptorForTest()), 0);
    log.write(Event(EventKind::kServerStop));
    // The count runs on across the recovery: five from the first outage plus this one.
    EXPECT_EQ(log.lostEvents(), 6U);
    EXPECT_EQ(reports().size(), 2U);
    ::close(good);
    ::close(full);
}

TEST_F(EventLogTest, ManyThreadsWritingAtOnceLeaveWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    const fs::path path = dir_ / "events.jsonl";
    EventLog log(path.string(), hooks());
    const std::string info(900, 'i');  // long lines, so a split write would show
    {
        // The jthreads join when the vector is destroyed at the end of this block, so all 8 * 300
        // = 2400 lines are written before the file is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    log.write(Event(EventKind::kHandshakeAccepted).number("thread", t)
                                  .number("seq", i).info(info));
                }
            });
        }
    }
    const auto written = lines(path);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEach));
    // Holds the next sequence number expected from each thread. Lines of different threads may
    // interleave freely, but a lost, repeated or reordered line breaks its own thread's count.
    std::vector<int> next(kThreads, 0);
    for (const std::string& text : written) {
        // Two lines mixed together would normally not parse, and the exception fails the test.
        const json line = json::parse(text);
        const auto thread = line["thread"].get<std::size_t>();
        ASSERT_LT(thread, next.size());
        // Each thread's lines keep their order.
        EXPECT_EQ(line["seq"].get<int>(), next[thread]++);
        EXPECT_EQ(line["info"].get<std::string>().size(), info.size());
    }
    EXPECT_EQ(log.lostEvents(), 0U);
}

}  // namespace
}  // namespace hubrik::eventlog
