/*
 * Judges a client by up to two leading numbers of its info, using the caller's own values for a
 * number that no separator closes.
 */
#include "protocol/VersionCheck.h"

#include <charconv>

#include "protocol/Messages.h"

namespace hubrik::protocol {

std::string minimumClientVersion() {
    return std::to_string(kMinClientMajor) + "." + std::to_string(kMinClientMinor);
}

std::optional<std::int32_t> parseVersionNumber(std::string_view text) noexcept {
    std::int32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // Trailing bytes, as in 20b, show up as an early stop; empty text, a leading plus sign and
    // overflow show up as an error.
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

VersionVerdict judgeClientVersion(std::string_view info, std::int32_t& major,
                                  std::int32_t& minor) noexcept {
    using protocol::kFieldSeparator;
    const auto first = info.find(kFieldSeparator);
    if (first != std::string_view::npos) {
        const auto parsed = parseVersionNumber(info.substr(0, first));
        if (!parsed) {
            return VersionVerdict::kMalformed;
        }
        // Stored before the minor field is read, so a malformed minor still leaves the caller with
        // the new major.
        major = *parsed;
        const auto second = info.find(kFieldSeparator, first + 1);
        if (second != std::string_view::npos) {
            const auto parsedMinor = parseVersionNumber(info.substr(first + 1, second - first - 1));
            if (!parsedMinor) {
                return VersionVerdict::kMalformed;
            }
            minor = *parsedMinor;
        }
    }
    // The minor number counts only at the minimum major: 1.19 and 1.3 are too old, while 1.20 and
    // 2.0 pass.
    if (major == protocol::kMinClientMajor && minor < protocol::kMinClientMinor) {
        return VersionVerdict::kTooOld;
    }
    if (major < protocol::kMinClientMajor) {
        return VersionVerdict::kTooOld;
    }
    return VersionVerdict::kAccepted;
}

}  // namespace hubrik::protocol
