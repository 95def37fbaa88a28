// File: tools/soak/Stamp.h
// The bodies of the lines soak clients send. Each body says who sent it, its place in the
// sender's sequence and whom it was for, and carries its own length and checksum, so a
// recipient can tell a whole line from one that was cut short, mixed with another, given the
// wrong type or misrouted, and can check order without asking anybody.
//
//   z<aim>.<serial>.<seq>.<target>.<length>.<checksum>:<payload>
//
// The header holds no "~", so a body whose payload holds none can be sent as a line without
// fields (the server then keeps the type and destination of the line before it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hubrik::soak {

/// Whom a line was meant for.
enum class Aim : char {
    kBroadcast = 'b',  ///< every other client
    kDirect = 'd',     ///< one live client, `target`
    kSelf = 's',       ///< the sender itself
    kDeparted = 'x',   ///< the id of `target`, which has left: nobody may get it but a later
                       ///< holder of that id
    kNonsense = 'n',   ///< an id no client can hold: nobody may get it
    kFlood = 'f',      ///< filler for `target`, which has stopped reading
};

struct Stamp {
    Aim aim = Aim::kBroadcast;
    std::uint64_t serial = 0;  ///< the sending client's serial (one per connection)
    std::uint64_t seq = 0;     ///< 1, 2, ... per sender, over all its stamped lines
    std::uint64_t target = 0;  ///< the serial the line was meant for; 0 when none
};

/// The body for a line of type `type` (part of the checksum, so a line that arrives with
/// another type is caught) with `payload` after the header.
[[nodiscard]] std::string stampBody(std::string_view type, const Stamp& stamp,
                                    std::string_view payload);

/// How many bytes stampBody adds in front of a payload of `payloadBytes`.
[[nodiscard]] std::size_t stampOverhead(const Stamp& stamp, std::size_t payloadBytes);

enum class Reading {
    kWhole,       ///< a stamped body, intact
    kNotStamped,  ///< not a soak body at all
    kDamaged,     ///< starts like one, but length or checksum do not match
};

struct StampReading {
    Reading reading = Reading::kNotStamped;
    Stamp stamp;
};

[[nodiscard]] StampReading readStamp(std::string_view type, std::string_view body);

}  // namespace hubrik::soak
