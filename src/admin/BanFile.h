// File: admin/BanFile.h
// The persistent list of banned networks: a plain text file an operator can read and edit,
// which several servers (lobbies) on one machine may share.
//
// Format, one ban a line, fields separated by spaces or tabs:
//
//   # NETWORK        EXPIRES               SET-BY  SET-AT                REASON
//   198.51.100.0/24  2027-01-09T04:00:00Z  0       2027-01-02T04:00:00Z  flooding lobby 2
//   2001:db8::/48    never                 1000    2027-01-02T04:00:00Z
//
// - NETWORK: an address or address/prefix; it is the key (one ban per network) and is written
//   back in its canonical form, as the network parser gives it.
// - EXPIRES: an RFC 3339 time ("2027-01-09T04:00:00Z"; an offset such as "+01:00" is read
//   too) or "never". A ban whose expiry has passed is dropped at the next write.
// - SET-BY: the decimal uid of whoever set the ban.
// - SET-AT: an RFC 3339 time, when it was set.
// - REASON: the rest of the line, possibly empty, at most kMaxReasonBytes, no control
//   characters but tab; spaces inside are kept, those around it are not.
// - A line whose first non-blank character is "#" is a comment; blank lines are allowed. Both
//   stay where they are when the server rewrites the file.
// - The same network on two lines is an error, as is any malformed line: reading stops with
//   the line number and what is wrong, and the file is left as it is.
//
// Writing: add() and remove() take an exclusive flock() on FILE.lock beside the file, read the
// file again under it, apply only their one change (add or replace this network's ban,
// remove this network) and drop expired bans, then write a temporary file in the same
// directory, fsync it, rename it over the file and fsync the directory. So servers sharing
// the file never lose each other's bans, and a crash leaves the old file or the new one,
// never a mixture. read() takes no lock: the rename makes every version whole.
//
// Each call opens the files afresh and keeps nothing between calls: any thread, any number
// at once (the flock serialises writers, also within one process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "admin/Timestamp.h"

namespace hubrik::admin {

inline constexpr std::size_t kMaxReasonBytes = 256;
/// A file larger than this is refused rather than read: a ban list is a few kilobytes.
inline constexpr std::size_t kMaxBanFileBytes = 16 * 1024 * 1024;

struct Ban {
    std::string network;              ///< canonical text: the key
    std::optional<WallTime> expires;  ///< none: never
    std::uint32_t setBy = 0;          ///< uid of whoever set it
    WallTime setAt{};
    std::string reason;  ///< may be empty

    [[nodiscard]] bool expiredAt(WallTime now) const noexcept {
        return expires.has_value() && *expires <= now;
    }
    friend bool operator==(const Ban&, const Ban&) = default;
};

/// What a network parser makes of a NETWORK field.
struct NetworkCheck {
    std::optional<std::string> canonical;  ///< set on success: the text to key and write
    std::string error;                     ///< set on failure: why, as a phrase
};
using NetworkParser = std::function<NetworkCheck(std::string_view)>;

/// The parser used when none is given: any field without "#" is taken as it is. The server
/// plugs in its real network type's parser, so "10.0.0.1/32" and "10.0.0.1" are one key.
[[nodiscard]] NetworkCheck networkAsWritten(std::string_view text);

/// A ban file that cannot be used as it stands. `line()` is 1-based, 0 for the file as a
/// whole (too large); what() reads "PATH:LINE: what is wrong".
class BanFileError : public std::runtime_error {
public:
    BanFileError(const std::string& path, std::size_t line, const std::string& problem);
    [[nodiscard]] std::size_t line() const noexcept { return line_; }

private:
    std::size_t line_;
};

/// Parses the text of a ban file, all bans, expired ones included. Throws BanFileError naming
/// `pathForErrors` and the first bad line.
[[nodiscard]] std::vector<Ban> parseBans(std::string_view text, const NetworkParser& parser,
                                         const std::string& pathForErrors = "bans");

/// The line add() writes for `ban`, without the line feed.
[[nodiscard]] std::string formatBan(const Ban& ban);

class BanFile {
public:
    struct AddResult {
        std::optional<Ban> previous;  ///< the unexpired ban the network had, if any
        bool added = false;           ///< false: `previous` was kept (replace was not asked)
        std::vector<Ban> bans;        ///< the unexpired bans now in the file
    };
    struct RemoveResult {
        std::optional<Ban> removed;  ///< none: the network had no unexpired ban
        std::vector<Ban> bans;       ///< the unexpired bans now in the file
    };

    explicit BanFile(std::filesystem::path path, NetworkParser parser = networkAsWritten);

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

    /// The unexpired bans; none when the file does not exist. Throws BanFileError for a bad
    /// file, std::system_error (naming the call and the path) when it cannot be read.
    [[nodiscard]] std::vector<Ban> read(WallTime now) const;

    /// Bans `ban.network` (canonicalised first). An unexpired ban of the same network is
    /// replaced only when `replace` is true. Creates the file when missing. Throws
    /// std::invalid_argument for a ban that cannot be written (bad network, reason too long
    /// or with control characters), BanFileError and std::system_error as read() does; on
    /// any throw the file is unchanged.
    AddResult add(const Ban& ban, bool replace, WallTime now);

    /// Lifts the ban of `network` (canonicalised first), if any.
    RemoveResult remove(std::string_view network, WallTime now);

private:
    std::filesystem::path path_;
    NetworkParser parser_;
};

}  // namespace hubrik::admin
