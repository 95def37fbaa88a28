#include <gtest/gtest.h>

#include <string>

#include "protocol/ByteScan.h"

namespace hubrik::protocol {
namespace {

// The block-at-a-time scans must agree with a plain byte loop for every byte value at every
// position of a block, and never look past the end.
TEST(ByteScanTest, AgreesWithAByteLoopForEveryByteAtEveryPosition) {
    constexpr std::size_t kLength = 43;  // two vector blocks, a word and a tail
    for (int value = 0; value < 256; ++value) {
        for (std::size_t position = 0; position < kLength; ++position) {
            std::string text(kLength, 'a');
            text[position] = static_cast<char>(value);
            const char* const from = text.data();
            const char* const to = from + text.size();
            const char* lineEnd = from;
            while (lineEnd < to && *lineEnd != '\n' && *lineEnd != '\r') {
                ++lineEnd;
            }
            const char* escaped = from;
            while (escaped < to && static_cast<unsigned char>(*escaped) >= 0x20 &&
                   static_cast<unsigned char>(*escaped) < 0x7F && *escaped != '\\') {
                ++escaped;
            }
            ASSERT_EQ(findLineEnd(from, to), lineEnd) << value << " at " << position;
            ASSERT_EQ(findLogEscapeByte(from, to), escaped) << value << " at " << position;
            ASSERT_EQ(findLogEscapeByte(from, from + position), from + position);
            ASSERT_EQ(findLineEnd(from, from + position), from + position);
        }
    }
}

// Every length up to three blocks, so each way the scan can end (a whole block, the last
// block overlapping the one before, a word, single bytes) meets a byte to find everywhere.
TEST(ByteScanTest, FindsTheFirstByteToEscapeInTextOfEveryLength) {
    const unsigned char values[] = {0x00, 0x1F, '\\', 0x7F, 0x80, 0xE2, 0xFF};
    for (std::size_t length = 0; length <= 48; ++length) {
        const std::string clean(length, ' ');
        ASSERT_EQ(findLogEscapeByte(clean.data(), clean.data() + length), clean.data() + length);
        for (std::size_t position = 0; position < length; ++position) {
            for (const unsigned char value : values) {
                std::string text(length, '~');
                text[position] = static_cast<char>(value);
                if (position + 1 < length) {
                    text[length - 1] = static_cast<char>(value);  // only the first counts
                }
                ASSERT_EQ(findLogEscapeByte(text.data(), text.data() + length),
                          text.data() + position)
                    << int{value} << " at " << position << " of " << length;
            }
        }
    }
}

}  // namespace
}  // namespace hubrik::protocol
