// File: protocol/VersionCheck.h
// Reading the client's version from the front of its ClientConnect body ("major~minor~rest")
// and deciding whether it may stay. Pure: the handler does the logging.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::protocol {

enum class VersionVerdict {
    kAccepted,
    kTooOld,     ///< numbers read, but older than the oldest supported client
    kMalformed,  ///< a number field that is not a decimal integer
};

/// The oldest version a client may have, as people write it ("1.20"), from kMinClientMajor and
/// kMinClientMinor.
[[nodiscard]] std::string minimumClientVersion();

/// An optional "-" and one or more decimal digits within the 32-bit signed range.
[[nodiscard]] std::optional<std::int32_t> parseVersionNumber(std::string_view text) noexcept;

/// Reads the numbers that are closed by a "~" into `major` and `minor`, leaving a field whose
/// closing "~" is missing as it was, then judges the result.
[[nodiscard]] VersionVerdict judgeClientVersion(std::string_view info, std::int32_t& major,
                                                std::int32_t& minor) noexcept;

}  // namespace hubrik::protocol
