// File: tools/soak/Mischief.h
// The kinds of trouble the soak makes, their names in the report, and the raw material for
// them: handshakes the server must refuse, destinations nobody can hold, garbage bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "soak/Random.h"

namespace hubrik::soak {

enum class Fault : std::size_t {
    kOldVersion,        ///< handshake of a client older than 1.20: the notice, then the end
    kMalformedHandshake,  ///< a first line that is no acceptable handshake
    kOldHandshake,      ///< the earlier "CC" handshake: ended without a word
    kLeaveUnjoined,     ///< connects and goes again before any handshake
    kPause,             ///< stops reading for a while, shorter than the send timeout
    kFragmented,        ///< a line sent in pieces, cut anywhere
    kToDeparted,        ///< a line to the id of a client that left
    kToNonsense,        ///< a line to an id nobody can hold
    kExactLimit,        ///< a line of exactly the length limit
    kCleanLeave,        ///< "CD"
    kHalfClose,         ///< closes its sending side and waits for the server to finish
    kReset,             ///< vanishes with a reset
    kOverLong,          ///< a line over the limit, which ends its sender
    kGarbage,           ///< random bytes, then a reset
    kStuck,             ///< stops reading for good: the server must drop it
    kCount
};

[[nodiscard]] std::string_view faultName(Fault fault) noexcept;

using FaultCounts = std::array<std::uint64_t, static_cast<std::size_t>(Fault::kCount)>;

/// A first line the server must refuse, and how.
struct Refusal {
    std::string_view line;  ///< without its terminator
    Fault kind;
    bool notice;            ///< the server sends its version notice before ending
};

/// Refused handshakes: old versions and unreadable ones get the notice, anything that is not a
/// "CC2" line is ended without it, and the earlier "CC" handshake is ended silently.
[[nodiscard]] const Refusal& pickRefusal(Random& random);

/// The version part of an accepted handshake ("MAJOR~MINOR~").
[[nodiscard]] std::string_view pickAcceptedVersion(Random& random);

/// A destination no client can hold, given a live id `someId` to disguise (for "007"-style
/// forms of a live id, which are different ids).
[[nodiscard]] std::string pickNonsenseId(Random& random, std::string_view someId);

/// Random bytes of every kind, terminators and "~" included, but never a line of type "CC",
/// which would end the sender without a farewell and so leave nothing to check its end by.
[[nodiscard]] std::string garbage(Random& random, std::size_t length);

/// Turns every line of type "CC" in `bytes` into one of type "cC". A line starts at the
/// beginning or after a CR or LF; its type is what precedes its first "~".
void spoilOldHandshakes(std::string& bytes) noexcept;

/// The version notice, as far as it does not depend on how the server was built.
inline constexpr std::string_view kNoticeStart =
    "SM~0~The client version you are using is with this version of the Hubrik server. Visit ";
inline constexpr std::string_view kNoticeEnd =
    " for the latest version of the Hubrik client. Thank you. Please drive through.";

}  // namespace hubrik::soak
