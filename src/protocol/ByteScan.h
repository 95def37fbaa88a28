// File: protocol/ByteScan.h
// Finding the few bytes that matter (line terminators, bytes the console log escapes) sixteen
// bytes at a time
// where the processor has vector registers in its base set, else eight at a time. Every line
// a client sends and every console line passes through these scans, most of them more than
// once, so they cost a few cycles per sixteen bytes rather than per byte.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
inline __m128i load16(const char* at) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
/// One bit per byte of the block that is LF or CR.
inline unsigned lineEndMask(__m128i block) noexcept {
    const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('\n')),
                                      _mm_cmpeq_epi8(block, _mm_set1_epi8('\r')));
    return static_cast<unsigned>(_mm_movemask_epi8(hits));
}
/// One bit per byte of the block outside 0x20-0x7E, or a backslash.
inline unsigned logEscapeMask(__m128i block) noexcept {
    // Adding one moves printable ASCII to 0x21-0x7F, the only range a signed "not below 0x21"
    // keeps: 0x7F wraps to -128, 0x80-0xFE are negative already, 0xFF wraps to 0, and the
    // control bytes land at 0x01-0x20. Two instructions for the whole range.
    const __m128i shifted = _mm_add_epi8(block, _mm_set1_epi8(1));
    const __m128i outside = _mm_cmplt_epi8(shifted, _mm_set1_epi8(0x21));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(outside, backslash)));
}
/// Skips the whole blocks of [from, to) in which `mask` finds nothing: the byte sought, or
/// the tail shorter than a block, is at the result.
template <typename Mask>
inline const char* skipBlocks(const char* from, const char* to, Mask mask) noexcept {
    while (to - from >= 16) {
        if (const unsigned found = mask(load16(from)); found != 0) {
            return from + __builtin_ctz(found);
        }
        from += 16;
    }
    return from;
}
#endif
}  // namespace detail

/// The first LF or CR in [from, to), or `to`.
inline const char* findLineEnd(const char* from, const char* to) noexcept {
#if defined(__SSE2__)
    from = detail::skipBlocks(from, to, detail::lineEndMask);
#endif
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

/// The first byte in [from, to) that the console log escapes, or `to`: one outside printable
/// ASCII (below 0x20, 0x7F and above), or a backslash.
inline const char* findLogEscapeByte(const char* from, const char* to) noexcept {
#if defined(__SSE2__)
    if (to - from >= 16) {
        for (;;) {
            if (to - from < 16) {
                // The last bytes as the end of one block that overlaps bytes already found
                // clean: a line's tail costs one block, not a word and a byte loop. Measured
                // with hubrik-microbench appendEscaped/64/0 (1024 lines, 64-byte bodies):
                // 7.2 to 7.6 us without, 5.1 to 5.2 us with.
                const auto rest = static_cast<unsigned>(to - from);
                const unsigned found =
                    detail::logEscapeMask(detail::load16(to - 16)) >> (16 - rest);
                return found != 0 ? from + __builtin_ctz(found) : to;
            }
            if (const unsigned found = detail::logEscapeMask(detail::load16(from)); found != 0) {
                return from + __builtin_ctz(found);
            }
            from += 16;
        }
    }
#endif
    while (to - from >= 8) {
        const std::uint64_t word = detail::load8(from);
        if ((word & detail::kHighBits) != 0 || detail::hasByteBelow(word, 0x20) ||
            detail::hasByte(word, 0x7F) || detail::hasByte(word, '\\')) {
            break;
        }
        from += 8;
    }
    while (from < to) {
        const auto byte = static_cast<unsigned char>(*from);
        if (byte < 0x20 || byte >= 0x7F || byte == '\\') {
            break;
        }
        ++from;
    }
    return from;
}

}  // namespace hubrik::protocol
