/*
 * Checks the stamp at the front of a bench payload: three numbers written as lower-case hex
 * digits, followed by dots up to the wanted size. Encoding works in place on a buffer the caller
 * has already sized, and decoding reads the stamp back or refuses the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "bench/Payload.h"

namespace hubrik::bench {
namespace {

class PayloadRoundTripTest : public testing::TestWithParam<std::pair<Stamp, std::size_t>> {};

TEST_P(PayloadRoundTripTest, DecodesWhatWasEncoded) {
    const auto& [stamp, size] = GetParam();
    std::string payload(size, '\0');
    encodePayload(payload, stamp);
    EXPECT_EQ(payload.size(), size);
    // The payload travels inside a line whose fields are split by "~", so neither that character
    // nor a line break may occur in it.
    EXPECT_EQ(payload.find_first_of("~\r\n"), std::string::npos);
    EXPECT_EQ(payload.substr(kStampBytes), std::string(size - kStampBytes, '.')) << "padding fills the rest";
    EXPECT_EQ(decodePayload(payload), stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadRoundTripTest,
    testing::Values(std::pair{Stamp{0, 0, 0}, kStampBytes},
                    std::pair{Stamp{1, 2, 3}, std::size_t{64}},
                    std::pair{Stamp{0xFFFF, 0xFFFFFFFF, UINT64_MAX}, std::size_t{29}},
                    std::pair{Stamp{0xABC, 123456789, 987654321012345678}, std::size_t{4096}}));

TEST(PayloadTest, RestampChangesOnlySequenceAndTime) {
    std::string payload(40, '\0');
    encodePayload(payload, Stamp{7, 1, 1});
    // Takes a bare pointer without a length, so the buffer must already hold a whole stamp. The
    // first field, 7, has to survive.
    restamp(payload.data(), 99, 123456);
    EXPECT_EQ(decodePayload(payload), (Stamp{7, 99, 123456}));
    EXPECT_EQ(payload.substr(kStampBytes), std::string(40 - kStampBytes, '.'));
}

TEST(PayloadTest, RefusesWhatIsNotAStamp) {
    std::string valid(32, '\0');
    encodePayload(valid, Stamp{1, 2, 3});
    std::string upperCase = valid;
    upperCase[3] = 'A';
    std::string notHex = valid;
    notHex[20] = 'g';
    for (const std::string& bad : {valid.substr(0, kStampBytes - 1), upperCase, notHex,
                                   std::string(), std::string(32, '.')}) {
        EXPECT_FALSE(decodePayload(bad)) << bad;
    }
}

}  // namespace
}  // namespace hubrik::bench
