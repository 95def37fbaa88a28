/*
 * Turns arbitrary bytes into valid UTF-8 for JSON, and into hex where the exact bytes matter.
 * toJsonText first cuts the input to its limit, then walks it: sequenceLength decides whether the
 * next bytes pass unchanged or one byte is re-encoded.
 */
#include "monitor/TextForJson.h"

#include <algorithm>
#include <cstdint>

namespace hubrik::monitor {

namespace {

/// Length of the well-formed UTF-8 sequence at the start of `bytes` (RFC 3629: no overlong
/// forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t sequenceLength(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // Reads the first byte unchecked, so the input must not be empty; the loop in toJsonText
    // ensures that.
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint8_t low = 0x80;   // bounds of the second byte
    std::uint8_t high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
        // surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

}  // namespace

JsonText toJsonText(std::string_view bytes, std::size_t maxBytes) {
    if (bytes.size() > maxBytes) {
        // Cut before a continuation byte, so well-formed text stays well-formed.
        std::size_t cut = maxBytes;
        // With a limit of 4, "ab" plus the bytes E2 82 AC steps back from AC over 82 to E2 and
        // keeps "ab". Stopping after three steps bounds the loss when the input is a run of stray
        // continuation bytes.
        while (cut > 0 && maxBytes - cut < 3 &&
               (static_cast<std::uint8_t>(bytes[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        bytes = bytes.substr(0, cut);
    }
    JsonText out;
    out.utf8.reserve(bytes.size());
    while (!bytes.empty()) {
        if (const std::size_t length = sequenceLength(bytes); length > 0) {
            out.utf8.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
            continue;
        }
        const auto b = static_cast<std::uint8_t>(bytes.front());
        // Only bytes from 0x80 up get here, and two output bytes hold them: E9 becomes C3 A9.
        out.utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        out.exact = false;
        bytes.remove_prefix(1);
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0F]);
    }
    return hex;
}

}  // namespace hubrik::monitor
