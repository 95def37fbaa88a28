// File: protocol/ByteScan.h
// Finding the few bytes that matter (line terminators, control bytes) eight bytes at a time.
// Every line a client sends and every console line passes through these scans.
#pragma once

#include <cstdint>
#include <cstring>

namespace hubrik::protocol {

namespace detail {
inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}
/// Whether any byte of `word` is below `limit` (limit at most 128).
constexpr bool hasByteBelow(std::uint64_t word, unsigned limit) noexcept {
    return ((word - kOnes * limit) & ~word & kHighBits) != 0;
}
constexpr bool hasByte(std::uint64_t word, unsigned char byte) noexcept {
    return hasByteBelow(word ^ (kOnes * byte), 1);
}
}  // namespace detail

/// The first LF or CR in [from, to), or `to`.
inline const char* findLineEnd(const char* from, const char* to) noexcept {
    while (to - from >= 8) {
        const std::uint64_t word = detail::load8(from);
        if (detail::hasByte(word, '\n') || detail::hasByte(word, '\r')) {
            break;
        }
        from += 8;
    }
    while (from < to && *from != '\n' && *from != '\r') {
        ++from;
    }
    return from;
}

/// The first control byte (below 0x20) or DEL (0x7F) in [from, to), or `to`.
inline const char* findControlByte(const char* from, const char* to) noexcept {
    while (to - from >= 8) {
        const std::uint64_t word = detail::load8(from);
        if (detail::hasByteBelow(word, 0x20) || detail::hasByte(word, 0x7F)) {
            break;
        }
        from += 8;
    }
    while (from < to) {
        const auto byte = static_cast<unsigned char>(*from);
        if (byte < 0x20 || byte == 0x7F) {
            break;
        }
        ++from;
    }
    return from;
}

}  // namespace hubrik::protocol
