/*
 * Turns a stamp into fixed-width hex text and back. encodePayload lays down the whole body and
 * leaves sequence and time to restamp, so both writers share one set of offsets; decodePayload
 * reads the same widths in the same order. The three digit counts must add up to kStampBytes (4 +
 * 8 + 16 = 28), because the size checks rest on that sum.
 */
#include "bench/Payload.h"

#include <algorithm>

namespace hubrik::bench {

namespace {

constexpr std::size_t kPublisherDigits = 4;
constexpr std::size_t kSequenceDigits = 8;
constexpr std::size_t kTimeDigits = 16;
constexpr char kPadding = '.';

// Works from the last digit back, taking the low four bits each time, so small values get leading
// zeros: 41 in 8 digits is 00000029. Bits beyond the width are dropped: 0x10003 in 4 digits leaves
// 0003.
void putHex(char* out, std::uint64_t value, std::size_t digits) noexcept {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = digits; i-- > 0;) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
}

bool getHex(const char* in, std::size_t digits, std::uint64_t& value) noexcept {
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const char c = in[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            // Upper-case letters end up here too, since putHex writes lower case only.
            return false;
        }
        value = (value << 4) | digit;
    }
    return true;
}

}  // namespace

void encodePayload(std::span<char> out, const Stamp& stamp) noexcept {
    if (out.size() < kStampBytes) {
        return;
    }
    putHex(out.data(), stamp.publisher, kPublisherDigits);
    restamp(out.data(), stamp.sequence, stamp.sentNs);
    std::fill(out.begin() + kStampBytes, out.end(), kPadding);
}

void restamp(char* payload, std::uint32_t sequence, std::uint64_t sentNs) noexcept {
    putHex(payload + kPublisherDigits, sequence, kSequenceDigits);
    putHex(payload + kPublisherDigits + kSequenceDigits, sentNs, kTimeDigits);
}

std::optional<Stamp> decodePayload(std::string_view payload) noexcept {
    if (payload.size() < kStampBytes) {
        return std::nullopt;
    }
    std::uint64_t publisher = 0;
    std::uint64_t sequence = 0;
    std::uint64_t sentNs = 0;
    const char* p = payload.data();
    if (!getHex(p, kPublisherDigits, publisher) ||
        !getHex(p + kPublisherDigits, kSequenceDigits, sequence) ||
        !getHex(p + kPublisherDigits + kSequenceDigits, kTimeDigits, sentNs)) {
        return std::nullopt;
    }
    return Stamp{static_cast<std::uint32_t>(publisher), static_cast<std::uint32_t>(sequence),
                 sentNs};
}

}  // namespace hubrik::bench
