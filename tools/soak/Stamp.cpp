/*
 * Builds the text bodies that soak clients send and judges the ones they receive. Writing and
 * reading meet in one checksum over the line's type, the header text and the payload, so a change
 * to the header layout or to the hash must reach both sides. The reader hashes the header bytes as
 * they arrived instead of rebuilding them from the parsed numbers. No state is kept between calls.
 */
#include "soak/Stamp.h"

#include <array>
#include <charconv>
#include <optional>

namespace hubrik::soak {

namespace {

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (const char c : bytes) {
        // Without the cast a negative char would sign-extend and flip the upper bits too, making
        // the sum depend on whether char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string header(const Stamp& stamp, std::size_t payloadBytes) {
    std::string text = "z";
    text.push_back(static_cast<char>(stamp.aim));
    for (const std::uint64_t field : {stamp.serial, stamp.seq, stamp.target,
                                      static_cast<std::uint64_t>(payloadBytes)}) {
        text.push_back('.');
        text.append(std::to_string(field));
    }
    return text;
}

std::uint64_t checksum(std::string_view type, std::string_view head, std::string_view payload) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    hash = fnv1a(hash, type);
    hash = fnv1a(hash, "|");
    hash = fnv1a(hash, head);
    return fnv1a(hash, payload);
}

// Fills from the last digit backwards and keeps leading zeros, so 0x2f gives fourteen zeros and
// then 2f. readStamp relies on this fixed width of 16.
std::string hex(std::uint64_t value) {
    std::array<char, 16> digits{};
    for (std::size_t i = digits.size(); i-- > 0; value >>= 4) {
        digits[i] = "0123456789abcdef"[value & 0xF];
    }
    return {digits.data(), digits.size()};
}

/// Takes the decimal number up to `stop` off the front of `text`.
std::optional<std::uint64_t> takeNumber(std::string_view& text, char stop) {
    const auto end = text.find(stop);
    if (end == std::string_view::npos || end == 0) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + end, value);
    // Rejects overflow as well as trailing bytes such as "12a"; on failure `text` stays as it was.
    if (error != std::errc{} || last != text.data() + end) {
        return std::nullopt;
    }
    text.remove_prefix(end + 1);
    return value;
}

bool isAim(char c) {
    switch (static_cast<Aim>(c)) {
    case Aim::kBroadcast:
    case Aim::kDirect:
    case Aim::kSelf:
    case Aim::kDeparted:
    case Aim::kNonsense:
    case Aim::kFlood:
        return true;
    }
    return false;
}

}  // namespace

std::string stampBody(std::string_view type, const Stamp& stamp, std::string_view payload) {
    std::string body = header(stamp, payload.size());
    const std::string sum = hex(checksum(type, body, payload));
    body.push_back('.');
    body.append(sum);
    body.push_back(':');
    body.append(payload);
    return body;
}

std::size_t stampOverhead(const Stamp& stamp, std::size_t payloadBytes) {
    // Dot, 16 digits, colon. Header "zb.3.12.0.5" has 11 bytes, so the overhead is 29.
    return header(stamp, payloadBytes).size() + 1 + 16 + 1;
}

StampReading readStamp(std::string_view type, std::string_view body) {
    StampReading result;
    if (body.size() < 3 || body[0] != 'z' || !isAim(body[1]) || body[2] != '.') {
        return result;
    }
    // From here on every early return means damaged, no longer not stamped.
    result.reading = Reading::kDamaged;
    std::string_view rest = body.substr(3);
    const auto serial = takeNumber(rest, '.');
    const auto seq = takeNumber(rest, '.');
    const auto target = takeNumber(rest, '.');
    const auto length = takeNumber(rest, '.');
    if (!serial || !seq || !target || !length || rest.size() < 17 || rest[16] != ':') {
        return result;
    }
    const std::string_view sum = rest.substr(0, 16);
    const std::string_view payload = rest.substr(17);
    if (payload.size() != *length) {
        return result;
    }
    // The 1 is the dot that takeNumber consumed after the length, which the checksum does not
    // cover.
    const std::string_view head = body.substr(0, body.size() - rest.size() - 1);
    if (sum != hex(checksum(type, head, payload))) {
        return result;
    }
    result.reading = Reading::kWhole;
    result.stamp = Stamp{static_cast<Aim>(body[1]), *serial, *seq, *target};
    return result;
}

}  // namespace hubrik::soak
