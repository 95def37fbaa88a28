// Stamped bodies: whatever the server might do to a line in transit shows.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "soak/Random.h"
#include "soak/Stamp.h"

namespace hubrik::soak {
namespace {

// Checks that a stamped body reads back intact, that altered ones are reported as damaged, and
// that ordinary text is reported as not stamped. The tests share one constant stamp and go through
// stampBody and readStamp. The damage cases are table-driven: each row alters a freshly stamped
// body or reads it under another type.
const Stamp kStamp{Aim::kDirect, 42, 7, 9};

TEST(StampTest, ReadsBackWhatWasStampedWhateverThePayload) {
    Random random(1);
    // Covers an empty payload, punctuation, arbitrary bytes and 70000 bytes, a length that would
    // not fit in 16 bits.
    for (const std::string& payload :
         {std::string(), std::string("hello"), std::string("a~b|c:d.e"), random.binary(300),
          std::string(70000, 'x')}) {
        const std::string body = stampBody("M", kStamp, payload);
        const StampReading reading = readStamp("M", body);
        // ASSERT, not EXPECT, so the fields of a failed reading are never compared.
        ASSERT_EQ(reading.reading, Reading::kWhole);
        EXPECT_EQ(reading.stamp.aim, Aim::kDirect);
        EXPECT_EQ(reading.stamp.serial, 42U);
        EXPECT_EQ(reading.stamp.seq, 7U);
        EXPECT_EQ(reading.stamp.target, 9U);
        EXPECT_EQ(body.size(), stampOverhead(kStamp, payload.size()) + payload.size());
    }
}

TEST(StampTest, HeaderHoldsNoFieldSeparator) {
    // So a body without "~" in its payload can travel as a line without fields.
    EXPECT_EQ(stampBody("M", kStamp, "plain").find('~'), std::string::npos);
}

struct Damage {
    // Also becomes the test name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    std::string (*apply)(std::string body);
    // Type handed to readStamp; the body itself is always stamped as "M".
    std::string type;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Damage.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class StampDamageTest : public ::testing::TestWithParam<Damage> {};

TEST_P(StampDamageTest, IsCaught) {
    const std::string body = stampBody("M", kStamp, "the quick brown fox");
    EXPECT_EQ(readStamp(GetParam().type, GetParam().apply(body)).reading, Reading::kDamaged);
}

INSTANTIATE_TEST_SUITE_P(
    StampTest, StampDamageTest,
    ::testing::Values(
        Damage{"CutShort", [](std::string body) { return body.substr(0, body.size() - 3); }, "M"},
        Damage{"Lengthened", [](std::string body) { return body + "x"; }, "M"},
        Damage{"ByteChanged", [](std::string body) { body[body.size() - 2] ^= 1; return body; }, "M"},
        Damage{"SerialChanged", [](std::string body) { body[3] = '3'; return body; }, "M"},
        Damage{"OtherType", [](std::string body) { return body; }, "GAME"},
        Damage{"MixedWithAnother",
               [](std::string body) {
                   // Five bytes go and five from another stamped body come in, so length alone
                   // cannot reveal the splice.
                   return body.substr(0, body.size() - 5) +
                          stampBody("M", Stamp{Aim::kBroadcast, 1, 1, 0}, "xy").substr(0, 5);
               },
               "M"}),
    [](const ::testing::TestParamInfo<Damage>& test) { return std::string(test.param.name); });

TEST(StampTest, OrdinaryTextIsNotTakenForAStamp) {
    for (const char* text : {"", "hello", "z", "zq.1.2.3", "Bye.", "1~20~soak-3"}) {
        EXPECT_EQ(readStamp("M", text).reading, Reading::kNotStamped) << text;
    }
}

}  // namespace
}  // namespace hubrik::soak
