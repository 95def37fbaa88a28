/*
 * Supplies the raw material for misbehaviour: names for the report, first lines to be refused,
 * version parts, impossible ids and random bytes. The pickers draw from fixed tables through the
 * caller's Random, so a choice depends on nothing but its state and the arguments. Garbage passes
 * through the handshake spoiler before it is handed out.
 */
#include "soak/Mischief.h"

namespace hubrik::soak {

// With no default label, a compiler that checks switches can point out a newly added Fault that
// has no name here.
std::string_view faultName(Fault fault) noexcept {
    switch (fault) {
    case Fault::kOldVersion: return "old version";
    case Fault::kMalformedHandshake: return "malformed handshake";
    case Fault::kOldHandshake: return "old handshake (CC)";
    case Fault::kLeaveUnjoined: return "left before handshake";
    case Fault::kPause: return "paused reading";
    case Fault::kFragmented: return "line in pieces";
    case Fault::kToDeparted: return "line to departed id";
    case Fault::kToNonsense: return "line to nonsense id";
    case Fault::kExactLimit: return "line of exactly 65536 bytes";
    case Fault::kCleanLeave: return "clean leave (CD)";
    case Fault::kHalfClose: return "half-close";
    case Fault::kReset: return "reset";
    case Fault::kOverLong: return "over-long line";
    case Fault::kGarbage: return "garbage bytes";
    case Fault::kStuck: return "stuck (never reads again)";
    case Fault::kCount: break;
    }
    // Reached for kCount or a value outside the enumeration.
    return "?";
}

const Refusal& pickRefusal(Random& random) {
    // Static because callers get a reference into the table. The size must match the rows: a
    // surplus element would be an empty line filed as kOldVersion without a notice.
    static const std::array<Refusal, 17> kRefusals{{
        {"CC2~0~1~19~soak-old", Fault::kOldVersion, true},
        {"CC2~0~0~99~soak-old", Fault::kOldVersion, true},
        {"CC2~0~-1~50~soak-old", Fault::kOldVersion, true},
        {"CC2~0~1~2~soak-old", Fault::kOldVersion, true},
        {"CC2~0~1~20", Fault::kOldVersion, true},     // the minor is never read: 1.0
        {"CC2~0~2", Fault::kOldVersion, true},        // nothing read: 0.0
        {"CC2~0~", Fault::kOldVersion, true},         // empty info
        {"CC2~0~1~x~soak-bad", Fault::kMalformedHandshake, true},
        {"CC2~0~~20~soak-bad", Fault::kMalformedHandshake, true},
        {"CC2~0~99999999999~1~soak-bad", Fault::kMalformedHandshake, true},
        {"HELLO", Fault::kMalformedHandshake, false},  // no "~": type "NO"
        {"XX~0~1~20~soak-bad", Fault::kMalformedHandshake, false},
        {"CD~0~bye", Fault::kMalformedHandshake, false},
        {"cc2~0~1~20~soak-bad", Fault::kMalformedHandshake, false},
        {"~~soak-bad", Fault::kMalformedHandshake, false},
        {"CC~0~1~20~soak-old", Fault::kOldHandshake, false},
        {"CC~", Fault::kOldHandshake, false},
    }};
    return random.pick(kRefusals);
}

std::string_view pickAcceptedVersion(Random& random) {
    // The repeated entry is a weight: three of the seven slots are "1~20~".
    static const std::array<std::string_view, 7> kVersions{
        "1~20~", "1~20~", "1~20~", "1~21~", "1~020~", "2~0~", "7~99~"};
    return random.pick(kVersions);
}

std::string pickNonsenseId(Random& random, std::string_view someId) {
    static const std::array<std::string_view, 10> kIds{
        "", "99999", "32767", "-1", "abc", "0x1", " 1", "+1", "00", "1.0"};
    // An empty id is tested first, since prefixing it would yield plain "0". With id "7" the
    // result is "07".
    if (!someId.empty() && random.chance(0.3)) {
        return "0" + std::string(someId);  // a live id in another form is another id
    }
    return std::string(random.pick(kIds));
}

std::string garbage(Random& random, std::size_t length) {
    std::string bytes = random.anyBytes(length);
    spoilOldHandshakes(bytes);
    return bytes;
}

void spoilOldHandshakes(std::string& bytes) noexcept {
    // Adding to the index, not subtracting from the size, keeps inputs shorter than three bytes
    // from wrapping around.
    for (std::size_t at = 0; at + 3 <= bytes.size(); ++at) {
        const bool lineStart = at == 0 || bytes[at - 1] == '\r' || bytes[at - 1] == '\n';
        if (lineStart && bytes.compare(at, 3, "CC~") == 0) {
            // Replacing one byte in place keeps the requested length. "CC~" after a newline
            // becomes "cC~", while "xCC~" stays as it is.
            bytes[at] = 'c';
        }
    }
}

}  // namespace hubrik::soak
