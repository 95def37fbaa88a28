#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/LineSplitter.h"

namespace hubrik::protocol {
namespace {

/// Feeds `chunks` one after another, as the network might cut them, and collects every line;
/// "<end>" marks the unterminated rest at the end of the stream.
std::vector<std::string> splitChunks(const std::vector<std::string>& chunks,
                                     std::size_t maxLineBytes = kMaxLineBytes) {
    LineSplitter splitter(maxLineBytes);
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        splitter.append(chunk);
        while (auto line = splitter.next()) {
            lines.emplace_back(*line);
        }
    }
    if (auto rest = splitter.takeRest()) {
        lines.push_back(std::string(*rest) + "<end>");
    }
    return lines;
}

/// Every way of cutting `stream` in two must give the same lines as the whole stream.
std::vector<std::string> splitEveryWay(const std::string& stream) {
    const auto whole = splitChunks({stream});
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EXPECT_EQ(splitChunks({stream.substr(0, cut), stream.substr(cut)}), whole)
            << "cut at " << cut;
    }
    return whole;
}

using Lines = std::vector<std::string>;

TEST(LineSplitterTest, EveryTerminatorEndsALineWhereverTheStreamIsCut) {
    EXPECT_EQ(splitEveryWay("abc\r\ndef\n"), (Lines{"abc", "def"}));
    EXPECT_EQ(splitEveryWay("abc\rdef\n"), (Lines{"abc", "def"}));
    EXPECT_EQ(splitEveryWay("abc\n\n"), (Lines{"abc", ""}));
    EXPECT_EQ(splitEveryWay("a\r\rb\n\r"), (Lines{"a", "", "b", ""}));
    EXPECT_EQ(splitEveryWay("\r\n\r\n"), (Lines{"", ""}));
    EXPECT_EQ(splitEveryWay("xyz"), (Lines{"xyz<end>"}));
    EXPECT_EQ(splitEveryWay("a\nxyz"), (Lines{"a", "xyz<end>"}));
}

TEST(LineSplitterTest, LoneCarriageReturnHandsTheLineOnAtOnce) {
    LineSplitter splitter;
    splitter.append("abc\r");
    const auto line = splitter.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "abc");
    splitter.append("\ndef\n");  // the LF belongs to the CR before it
    EXPECT_EQ(splitter.next(), "def");
    EXPECT_EQ(splitter.next(), std::nullopt);
}

TEST(LineSplitterTest, ManySmallChunksGiveTheSameLines) {
    const std::string stream = "CC2~0~1~20~Ann\r\nSM~1~hi\rQC~0~\nlast";
    std::vector<std::string> bytes;
    for (char c : stream) {
        bytes.emplace_back(1, c);
    }
    EXPECT_EQ(splitChunks(bytes), (Lines{"CC2~0~1~20~Ann", "SM~1~hi", "QC~0~", "last<end>"}));
}

TEST(LineSplitterTest, LineAtTheBoundPassesAndOneByteMoreFailsAsSoonAsItArrives) {
    const std::size_t bound = 16;
    EXPECT_EQ(splitChunks({std::string(bound, 'a') + "\n"}, bound), (Lines{std::string(bound, 'a')}));

    LineSplitter splitter(bound);
    splitter.append(std::string(bound, 'a'));
    EXPECT_EQ(splitter.next(), std::nullopt);
    splitter.append("a");  // no terminator yet: this byte alone is over the bound
    EXPECT_THROW((void)splitter.next(), LineTooLong);
}

TEST(LineSplitterTest, OverlongLineIsRefusedEvenWhenItsTerminatorCameWithIt) {
    LineSplitter splitter(4);
    splitter.append("ok\n12345\nnext\n");
    EXPECT_EQ(splitter.next(), "ok");
    EXPECT_THROW((void)splitter.next(), LineTooLong);
}

TEST(LineSplitterTest, OverlongUnterminatedRestIsRefusedAtTheEnd) {
    LineSplitter splitter(4);
    splitter.append("12345");
    EXPECT_THROW((void)splitter.takeRest(), LineTooLong);
}

TEST(LineSplitterTest, BufferStaysBoundedWhileLinesFlowThrough) {
    LineSplitter splitter;
    const std::string line(1000, 'x');
    for (int i = 0; i < 10000; ++i) {
        splitter.append(line + "\n");
        ASSERT_EQ(splitter.next(), line);
        // Consumed lines make room for the next ones: the buffer never grows with the stream.
        ASSERT_LE(splitter.capacityBytes(), 4 * (line.size() + 1)) << "after line " << i;
    }
    EXPECT_EQ(splitter.pendingBytes(), 0u);
}

TEST(LineSplitterTest, WaitingWithAnUnfinishedLineKeepsOnlyThatLine) {
    LineSplitter splitter;
    const std::string longLine(60000, 'x');
    splitter.append(longLine + "\nunfin");
    ASSERT_EQ(splitter.next(), longLine);
    ASSERT_FALSE(splitter.next());
    const std::size_t before = splitter.capacityBytes();
    const std::size_t released = splitter.releaseIdleMemory(2048);
    EXPECT_EQ(released, before - splitter.capacityBytes());
    EXPECT_EQ(splitter.capacityBytes(), 5u + 2048u);
    // The piece survives the move and the line goes on where it stopped.
    splitter.append("ished\n");
    EXPECT_EQ(splitter.next(), "unfinished");
    EXPECT_EQ(splitter.releaseIdleMemory(0), 5u + 2048u);
    EXPECT_EQ(splitter.capacityBytes(), 0u);
}

TEST(LineSplitterTest, DrippedLongLineIsNotCopiedAtEveryPause) {
    // A client that sends a long line a few bytes at a time and pauses after each piece must
    // not make the server copy what it has so far at every pause. Read as the reader reads:
    // room for a small read, then a release before each wait.
    constexpr std::size_t kRead = 2048;
    LineSplitter splitter;
    splitter.append(std::string(60000, 'x') + "\n");
    ASSERT_TRUE(splitter.next());
    const std::string piece(100, 'd');
    std::size_t shrinks = 0;
    for (int i = 0; i < 600; ++i) {
        auto room = splitter.writable(kRead);
        std::copy(piece.begin(), piece.end(), room.begin());
        splitter.commit(piece.size());
        ASSERT_FALSE(splitter.next());
        if (splitter.releaseIdleMemory(kRead) > 0) {
            ++shrinks;
        }
    }
    splitter.append("\n");
    EXPECT_EQ(splitter.next(), std::string(60000, 'd'));
    EXPECT_EQ(shrinks, 1u) << "only the buffer of the long line before is given up";
}

}  // namespace
}  // namespace hubrik::protocol
