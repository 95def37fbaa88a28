/*
 * Tests the timestamps, the text format of the ban file and the BanFile operations on real files
 * in a temporary directory per test. The current time is passed into each read, add and remove, so
 * expiry is tested by handing in a later time instead of waiting. A simple network parser stands
 * in for the server's and decides which spellings are the same key. The last tests let threads and
 * then processes add to one file at once and count what is left.
 */
#include "admin/BanFile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hubrik::admin {

// A failed comparison shows each field of a ban, its times as the file writes them.
static void PrintTo(const Ban& ban, std::ostream* out) {
    *out << "{" << ban.network << " expires "
         << (ban.expires ? formatTimestamp(*ban.expires) : std::string("never")) << " set by "
         << ban.setBy << " at " << formatTimestamp(ban.setAt) << " reason "
         << ::testing::PrintToString(ban.reason) << "}";
}

}  // namespace hubrik::admin

namespace {

using namespace hubrik::admin;
using namespace std::chrono_literals;

// Turns a literal in a test into a time. A mistyped literal throws and names itself, so it cannot
// pass as an empty value.
WallTime at(const char* text) {
    const auto parsed = parseTimestamp(text);
    if (!parsed) {
        throw std::invalid_argument(text);
    }
    return *parsed;
}

TEST(TimestampTest, ReadsWhatAPersonTypesAndWritesOneForm) {
    struct Case {
        std::string text;
        std::optional<std::string> utc;  // as written back; none: refused
    };
    // Offsets are subtracted to get UTC: 05:05:06 at +01:00 is 04:05:06, and 23:35:06 at -04:30
    // passes midnight to 04:05:06 on the next day. Fractions are cut off, not rounded, so 06.789
    // becomes 06. A leap second, written :60, is read as :59.
    const std::vector<Case> cases = {
        {"2027-01-02T04:05:06Z", "2027-01-02T04:05:06Z"},
        {"2027-01-02t04:05:06z", "2027-01-02T04:05:06Z"},
        {"2027-01-02T05:05:06+01:00", "2027-01-02T04:05:06Z"},
        {"2027-01-01T23:35:06-04:30", "2027-01-02T04:05:06Z"},
        {"2027-01-02T04:05:06.789Z", "2027-01-02T04:05:06Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
        {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00Z"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        {"2027-02-29T00:00:00Z", std::nullopt},  // not a leap year
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-01-32T00:00:00Z", std::nullopt},
        {"2027-01-02T24:00:00Z", std::nullopt},
        {"2027-01-02T04:60:00Z", std::nullopt},
        {"2027-01-02T04:05:06", std::nullopt},  // no zone: local or UTC?
        {"2027-01-02 04:05:06Z", std::nullopt},
        {"2027-01-02T04:05:06.Z", std::nullopt},
        {"2027-01-02T04:05:06+0100", std::nullopt},
        {"2027-01-02T04:05:06Zjunk", std::nullopt},
        {"27-01-02T04:05:06Z", std::nullopt},
        {"", std::nullopt},
        {"never", std::nullopt},
    };
    for (const Case& c : cases) {
        // The quotes keep the empty row visible in a failure message.
        SCOPED_TRACE("'" + c.text + "'");
        const auto parsed = parseTimestamp(c.text);
        // Fatal, so the comparison below never dereferences an expected value that is absent.
        ASSERT_EQ(parsed.has_value(), c.utc.has_value());
        if (parsed) {
            EXPECT_EQ(formatTimestamp(*parsed), *c.utc);
        }
    }
}

// A parser like the server's: a bare address is its one-host network, so two spellings are
// one key.
NetworkCheck hostOrNetwork(std::string_view text) {
    // Looks only at which characters occur, not at ranges or structure; that is enough to tell a
    // good network from a bad one in these tests.
    if (text.empty() || text.find_first_not_of("0123456789./") != std::string_view::npos) {
        return {std::nullopt, "not an IPv4 network"};
    }
    std::string canonical(text);
    if (canonical.ends_with("/32")) {
        canonical.resize(canonical.size() - 3);
    }
    return {canonical, {}};
}

class BanFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "bans-XXXXXX").string();
        // Fills in the X's in place, so the name is taken over only after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        path_ = directory_ / "bans.txt";
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Gives the raw text, past any parsing. A missing file reads as empty.
    std::string contents() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Overwrites the file directly, as an editor might. An existing file keeps its permissions,
    // which the test of an edit by hand relies on.
    void writeByHand(const std::string& text) const { std::ofstream(path_) << text; }

    // Uses a fixed uid and set-at time, so tests can spell out the exact line that a ban is
    // written as.
    static Ban ban(std::string network, std::optional<WallTime> expires, std::string reason = {}) {
        return Ban{std::move(network), expires, 1000, at("2027-01-02T04:00:00Z"),
                   std::move(reason)};
    }

    std::filesystem::path directory_;
    std::filesystem::path path_;
    // The reference time of the tests; later moments are written as offsets from it.
    const WallTime now_ = at("2027-01-02T04:00:00Z");
};

TEST_F(BanFileTest, WhatIsAddedIsReadBackAndTheFileIsPlainLines) {
    BanFile file(path_, hostOrNetwork);
    EXPECT_TRUE(file.read(now_).empty());  // no file yet: no bans

    const std::vector<Ban> added = {
        ban("198.51.100.0/24", at("2027-01-09T04:00:00Z"), "flooding lobby 2"),
        ban("203.0.113.7", std::nullopt),
        ban("192.0.2.0/28", std::nullopt, "  tabs\tand  spaces inside  "),
    };
    for (const Ban& one : added) {
        // The second argument says whether an existing ban may be replaced; nothing exists yet, so
        // there is no previous one to report.
        const auto result = file.add(one, false, now_);
        EXPECT_TRUE(result.added);
        EXPECT_FALSE(result.previous);
    }
    auto expected = added;
    expected[2].reason = "tabs\tand  spaces inside";  // only the blanks around it go
    EXPECT_EQ(file.read(now_), expected);

    const std::string text = contents();
    // The leading line feed proves that the first ban starts a line of its own after the header.
    // The second ban has no reason, and its line ends right after the time, with no trailing
    // blank.
    EXPECT_NE(text.find("\n198.51.100.0/24 2027-01-09T04:00:00Z 1000 2027-01-02T04:00:00Z "
                        "flooding lobby 2\n203.0.113.7 never 1000 2027-01-02T04:00:00Z\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.front(), '#');  // a new file explains itself
    EXPECT_EQ(parseBans(text, hostOrNetwork), expected);
    // No temporary file may be left beside the real one after a write.
    EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
}

TEST_F(BanFileTest, MalformedLinesAreNamedByNumberAndProblem) {
    struct Case {
        std::string text;
        std::size_t line;
        std::string problem;
    };
    const std::string good = "10.0.0.0/8 never 0 2027-01-02T04:00:00Z\n";
    const std::vector<Case> cases = {
        {"# c\n\n10.0.0.0/8 never 0\n", 3, "expected NETWORK EXPIRES SET-BY SET-AT"},
        {good + "10.0.0.x never 0 2027-01-02T04:00:00Z\n", 2, "invalid network '10.0.0.x'"},
        {good + "11.0.0.0/8 tomorrow 0 2027-01-02T04:00:00Z\n", 2, "invalid expiry 'tomorrow'"},
        {good + "11.0.0.0/8 never root 2027-01-02T04:00:00Z\n", 2, "invalid uid 'root'"},
        {good + "11.0.0.0/8 never -1 2027-01-02T04:00:00Z\n", 2, "invalid uid '-1'"},
        {good + "11.0.0.0/8 never 99999999999 2027-01-02T04:00:00Z\n", 2, "invalid uid"},
        {good + "11.0.0.0/8 never 0 2027-02-30T04:00:00Z\n", 2, "invalid set-at time"},
        {good + "11.0.0.0/8 never 0 2027-01-02T04:00:00Z " + std::string(300, 'x') + "\n", 2,
         "reason longer than 256 bytes"},
        {good + "11.0.0.0/8 never 0 2027-01-02T04:00:00Z a\x01z\n", 2, "control character 0x01"},
        {good + "#\n10.0.0.0/8 never 5 2027-01-03T04:00:00Z\n", 3,
         "network 10.0.0.0/8 is banned on line 1 already"},
        {good + "10.0.0.0/8/32 never 5 2027-01-03T04:00:00Z\n", 2, "invalid network"},
        // Two spellings of one network are one key.
        {"10.1.1.1 never 0 2027-01-02T04:00:00Z\n10.1.1.1/32 never 0 2027-01-02T04:00:00Z\n", 2,
         "banned on line 1 already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            (void)parseBans(
                c.text,
                [](std::string_view t) {
                    return t.ends_with("/8/32") ? NetworkCheck{std::nullopt, "two prefixes"}
                                                : hostOrNetwork(t);
                },
                "bans.txt");
            ADD_FAILURE() << "parsed";
        } catch (const BanFileError& error) {
            EXPECT_EQ(error.line(), c.line);
            const std::string what = error.what();
            // The name passed to parseBans and the line number must open the message, as in
            // "bans.txt:2: "; the problem may stand anywhere after them.
            EXPECT_EQ(what.rfind("bans.txt:" + std::to_string(c.line) + ": ", 0), 0U) << what;
            EXPECT_NE(what.find(c.problem), std::string::npos) << what;
        }
    }
}

TEST_F(BanFileTest, ABadFileStopsWritesAndIsLeftAsItIs) {
    // The first line is a valid ban, so it would be easy to read that one and drop the rest; the
    // whole file is refused instead.
    const std::string bad = "10.0.0.0/8 never 0 2027-01-02T04:00:00Z\nnonsense\n";
    writeByHand(bad);
    BanFile file(path_, hostOrNetwork);
    EXPECT_THROW((void)file.read(now_), BanFileError);
    EXPECT_THROW(file.add(ban("192.0.2.1", std::nullopt), false, now_), BanFileError);
    // The ban to remove is on the valid line, yet the write is refused: rewriting the file could
    // lose the line that was not understood.
    EXPECT_THROW(file.remove("10.0.0.0/8", now_), BanFileError);
    EXPECT_EQ(contents(), bad);
    // A ban that could not be written back is refused before the file is touched.
    EXPECT_THROW(file.add(ban("not a network", std::nullopt), false, now_), std::invalid_argument);
    // The file is still the bad one from above, so invalid_argument in place of BanFileError shows
    // that the ban is checked before the file is read. A line feed in the reason would split the
    // ban over two lines.
    EXPECT_THROW(file.add(ban("192.0.2.1", std::nullopt, "line\nfeed"), false, now_),
                 std::invalid_argument);
    // Three million days are about 8200 years, which puts the expiry past the year 9999, more than
    // the four-digit year of a timestamp can hold.
    EXPECT_THROW(file.add(Ban{"192.0.2.1", now_ + std::chrono::days{3'000'000}, 0, now_, {}},
                          false, now_),
                 std::invalid_argument);
    EXPECT_EQ(contents(), bad);
}

TEST_F(BanFileTest, AFileOverTheSizeBoundIsRefusedWhole) {
    // Comment lines only, so the size alone is what is wrong.
    const std::string line = "#" + std::string(1023, '.') + "\n";
    std::string text;
    while (text.size() < kMaxBanFileBytes) {
        text += line;
    }
    writeByHand(text.substr(0, kMaxBanFileBytes));
    BanFile file(path_, hostOrNetwork);
    EXPECT_TRUE(file.read(now_).empty());
    // One byte more than the file that was just accepted, which pins the bound exactly.
    writeByHand(text.substr(0, kMaxBanFileBytes) + "\n");
    try {
        (void)file.read(now_);
        ADD_FAILURE() << "read";
    } catch (const BanFileError& error) {
        EXPECT_EQ(error.line(), 0U);
        EXPECT_EQ(std::string(error.what()), path_.string() + ": larger than 16777216 bytes");
    }
}

TEST_F(BanFileTest, ExpiredBansAreNotReadAndAreDroppedAtTheNextWrite) {
    BanFile file(path_, hostOrNetwork);
    (void)file.add(ban("192.0.2.1", now_ + 10s), false, now_);
    (void)file.add(ban("192.0.2.2", std::nullopt), false, now_);
    // The expiry lies 10 s ahead: after 9 s both bans count, after exactly 10 s only the one
    // without an expiry.
    EXPECT_EQ(file.read(now_ + 9s).size(), 2U);
    ASSERT_EQ(file.read(now_ + 10s).size(), 1U);  // an expiry is the first instant it is over
    // Reading leaves the file alone, so the expired line is still there. The blank after the
    // address keeps the search from matching a longer one.
    EXPECT_NE(contents().find("192.0.2.1 "), std::string::npos);

    // The expired ban no longer blocks its network, and the write drops it.
    const auto result = file.add(ban("192.0.2.3", std::nullopt), false, now_ + 20s);
    // The result holds the list as it was written: the permanent ban and the new one.
    EXPECT_EQ(result.bans.size(), 2U);
    EXPECT_EQ(contents().find("192.0.2.1 "), std::string::npos);
    // Succeeds without the permission to replace, because the earlier ban on this address has
    // expired and is gone.
    EXPECT_TRUE(file.add(ban("192.0.2.1", std::nullopt), false, now_ + 20s).added);
}

TEST_F(BanFileTest, AnExistingBanIsKeptUnlessReplacedAndReplacedInPlace) {
    BanFile file(path_, hostOrNetwork);
    (void)file.add(ban("192.0.2.1", std::nullopt, "first"), false, now_);
    (void)file.add(ban("192.0.2.2", std::nullopt), false, now_);

    auto kept = file.add(ban("192.0.2.1/32", now_ + 1h, "second"), false, now_);
    EXPECT_FALSE(kept.added);
    ASSERT_TRUE(kept.previous);
    EXPECT_EQ(kept.previous->reason, "first");
    // The refused add must not have changed the file either.
    EXPECT_EQ(file.read(now_)[0].reason, "first");

    auto replaced = file.add(ban("192.0.2.1/32", now_ + 1h, "second"), true, now_);
    EXPECT_TRUE(replaced.added);
    // Even when it is replaced, the old ban is returned, so a caller can tell what was
    // overwritten.
    EXPECT_EQ(replaced.previous->reason, "first");
    const auto bans = file.read(now_);
    ASSERT_EQ(bans.size(), 2U);
    EXPECT_EQ(bans[0].network, "192.0.2.1");  // same place, canonical spelling
    EXPECT_EQ(bans[0].reason, "second");

    const auto removed = file.remove("192.0.2.1/32", now_);
    // Removal goes by the canonical form too, and returns the ban it took out.
    ASSERT_TRUE(removed.removed);
    EXPECT_EQ(removed.removed->reason, "second");
    EXPECT_EQ(removed.bans.size(), 1U);
    // Removing what is not there is no error; the result is simply empty.
    EXPECT_FALSE(file.remove("192.0.2.1", now_).removed);
    EXPECT_FALSE(BanFile(directory_ / "missing", hostOrNetwork).remove("192.0.2.1", now_).removed);
    // A removal with nothing to remove must not create the file.
    EXPECT_FALSE(std::filesystem::exists(directory_ / "missing"));
}

TEST_F(BanFileTest, AnEditByHandIsReadAndSurvivesTheNextWrite) {
    BanFile file(path_, hostOrNetwork);
    (void)file.add(ban("192.0.2.1", std::nullopt), false, now_);
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    // The operator removes the header, adds a comment, a blank line, and a ban written their
    // own way: tabs, an offset, a long prefix spelling, CR LF.
    writeByHand(
        "# lobby 2 flooders\n"
        "192.0.2.1 never 1000 2027-01-02T04:00:00Z\n"
        "\n"
        "   # indented comment\n"
        "10.9.9.9/32\t2027-02-01T01:00:00+01:00\t0\t2027-01-02T05:00:00+01:00\tby hand \r\n");
    const auto bans = file.read(now_);
    ASSERT_EQ(bans.size(), 2U);
    // The times are converted from +01:00, so 01:00 becomes midnight UTC. The CR and the blank
    // before it are not part of the reason.
    EXPECT_EQ(bans[1], (Ban{"10.9.9.9", at("2027-02-01T00:00:00Z"), 0, at("2027-01-02T04:00:00Z"),
                            "by hand"}));

    (void)file.add(ban("192.0.2.5", std::nullopt), false, now_);
    // Comments and the blank line keep their text and place, and no header is put back. Only the
    // ban line is rewritten, with single blanks, UTC times and the short spelling, and the new ban
    // goes to the end.
    EXPECT_EQ(contents(),
              "# lobby 2 flooders\n"
              "192.0.2.1 never 1000 2027-01-02T04:00:00Z\n"
              "\n"
              "   # indented comment\n"
              "10.9.9.9 2027-02-01T00:00:00Z 0 2027-01-02T04:00:00Z by hand\n"
              "192.0.2.5 never 1000 2027-01-02T04:00:00Z\n");
    struct stat status {};
    // Asks the file as it stands after the write; a replacement with default permissions would
    // show here.
    ASSERT_EQ(::stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);  // the operator's permissions stay
}

// Every writer adds its own bans at the same time as the others; none may be lost.
void addMany(const std::filesystem::path& path, int writer, int count, WallTime now) {
    // Each writer has an object of its own, so the writers share nothing but the path, and the
    // protection has to work through the file system or the process, not through one BanFile.
    BanFile file(path, hostOrNetwork);
    for (int i = 0; i < count; ++i) {
        (void)file.add(
            Ban{"10." + std::to_string(writer) + ".0." + std::to_string(i), std::nullopt,
                static_cast<std::uint32_t>(writer), now, "writer " + std::to_string(writer)},
            false, now);
    }
}

TEST_F(BanFileTest, WritersInThreadsOfOneProcessKeepEachOthersBans) {
    constexpr int kWriters = 3;
    constexpr int kEach = 15;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            try {
                // An exception that left the thread function would end the whole process, so it is
                // counted instead. The writer's number is captured by value because the loop goes
                // on changing it.
                addMany(path_, w, kEach, now_);
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Three writers with 15 bans each must leave 45; a smaller number means that one write
    // overwrote another.
    EXPECT_EQ(BanFile(path_, hostOrNetwork).read(now_).size(), std::size_t{kWriters * kEach});
}

TEST_F(BanFileTest, WritersInSeparateProcessesKeepEachOthersBans) {
    constexpr int kWriters = 2;
    constexpr int kEach = 15;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must leave through _exit below. Returning would carry on with the test and
        // TearDown in the child, and delete the directory while the others still write to it.
        if (child == 0) {
            int status = 0;
            try {
                addMany(path_, w, kEach, now_);
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        // Waits for each child before the file is counted; one that caught an exception exits with
        // 1 and one that crashed did not exit normally, so both fail the next check.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(BanFile(path_, hostOrNetwork).read(now_).size(), std::size_t{kWriters * kEach});
}

}  // namespace
