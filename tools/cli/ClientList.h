// File: cli/ClientList.h
// Reading the texts the server keeps about clients: a client's info ("major~minor~name" after a
// handshake) and the client list the server sends a newcomer, shown to people as a table.
//
// The list cannot be split exactly. Its body is "id~status~info" entries joined with "|", and
// the server inserts status and info unescaped, so both may hold "~" and "|" themselves; the
// status is "~~~" after a handshake, so an entry usually reads "3~~~~~1~20~Carol". We read it
// the way it is almost always written:
//   - an entry starts at the beginning of the body or after a "|" that is followed by an id
//     and a "~" (1 to 5 digits, no leading zero); any other "|" belongs to the entry's text;
//   - the id runs to the entry's first "~";
//   - when four "~" follow that one, the status is the placeholder "~~~" and the info comes
//     after the fourth;
//   - otherwise the info starts after the first "~" that is followed by a version shape
//     (number "~" number "~"), since every accepted handshake puts one at the front of the info;
//   - failing that, status and info are cut at the first "~" (a client that has not yet
//     introduced itself is listed as "7~~": empty status, empty info).
// A status that itself looks like "~~~~..." or ends in a version shape is read wrongly; the
// table is for people, and scripts get the raw line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hubrik::cli {

/// A client's info as its handshake wrote it: "1~20~Carol" is version 1.20, name Carol.
struct ClientInfo {
    std::string_view major;
    std::string_view minor;
    std::string_view name;  ///< may be empty and may contain "~"
    bool operator==(const ClientInfo&) const = default;
};

/// The version shape at the front of `info`, or none when the info has another form.
[[nodiscard]] std::optional<ClientInfo> parseClientInfo(std::string_view info) noexcept;

/// One entry of the client list. The views point into the body that was parsed.
struct ClientEntry {
    std::string_view id;
    std::string_view status;
    std::string_view info;
    bool operator==(const ClientEntry&) const = default;
};

/// The entries of a client list body, in the server's order. An empty body gives none.
[[nodiscard]] std::vector<ClientEntry> parseClientList(std::string_view body);

/// A table with a heading row and one row per entry, columns padded to line up, each line
/// ending in a line feed. Client text is escaped, so the table is safe for a terminal.
[[nodiscard]] std::string formatClientTable(std::span<const ClientEntry> entries);

}  // namespace hubrik::cli
