// File: server/Bans.h
// The networks whose connections are turned away, in memory and, with --ban-file, in the
// ban file (admin/BanFile.h), which is read at start and on reload and written at every
// change the admin socket makes.
//
// A ban names an IPv4 or IPv6 network. A plain IPv6 address stands for its address group
// (ipv6GroupBits(), the same grouping the per-address limits count by), since one subscriber
// may use any address of its prefix; a plain IPv4 address is that one host.
//
// Expiry: a ban stops applying at its expiry, checked where a connection is checked
// (isBanned), and is dropped from the list the next time the list is read or changed.
//
// Threads: the list is guarded by one mutex of this module, a leaf held only to copy,
// replace or walk the list (no console or file I/O under it). The file is read and written
// by the admin thread (and the main thread at start) outside that mutex; BanFile's flock
// orders writers, also those of other servers sharing the file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/BanFile.h"
#include "net/Cidr.h"
#include "net/IpAddress.h"

namespace hubrik::bans {

/// The prefix an IPv6 address is grouped by: a plain IPv6 address in a ban means this
/// network. The one place that decides it.
[[nodiscard]] unsigned ipv6GroupBits() noexcept;

/// The network a ban of `text` covers, or why it is none ("invalid network 'x': ...").
[[nodiscard]] std::variant<net::Cidr, std::string> networkOf(std::string_view text);

/// The key and written form of a banned network: Cidr's text, except that a one-host IPv6
/// network keeps its "/128", since a bare IPv6 address in a ban means its group.
[[nodiscard]] std::string textOf(const net::Cidr& network);

/// The network parser the ban file is read with: the same rule as networkOf.
[[nodiscard]] admin::NetworkCheck checkNetwork(std::string_view text);

/// Keeps bans in `path` from now on and reads it. Throws admin::BanFileError for a malformed
/// file, std::system_error when it cannot be read. Main thread, at start.
void useFile(const std::string& path);

/// Whether the bans live in a file.
[[nodiscard]] bool haveFile() noexcept;

/// Reads the file again and makes it the list; the number of bans in force after. Without
/// a file, the list stays. Throws as useFile does; the list is unchanged then.
std::size_t reload();

/// The unexpired ban covering `address`, if any. Any thread.
[[nodiscard]] std::optional<admin::Ban> isBanned(const net::IpAddress& address);

/// Adds (or, with `replace`, replaces) the ban of `ban.network` (canonical). Throws as
/// admin::BanFile::add does, with the list unchanged.
admin::BanFile::AddResult add(const admin::Ban& ban, bool replace);

/// Lifts the ban of `network` (canonical); none when there was none.
std::optional<admin::Ban> remove(const std::string& network);

/// The unexpired bans, in the order they were set (the file's order with a file).
[[nodiscard]] std::vector<admin::Ban> list();

/// How many unexpired bans there are now. Any thread.
[[nodiscard]] std::size_t inForce();

}  // namespace hubrik::bans
