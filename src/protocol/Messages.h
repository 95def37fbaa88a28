// File: protocol/Messages.h
// The message types the server acts on, the bodies it makes up itself, and the limits of a
// line. Every string here is part of the wire format that existing clients speak: change
// nothing without changing every client.
#pragma once

#include <cstddef>
#include <string_view>

namespace hubrik::protocol {

inline constexpr char kFieldSeparator = '~';

// Message types, compared as exact bytes.
inline constexpr std::string_view kClientConnect = "CC2";
inline constexpr std::string_view kOldClientConnect = "CC";
inline constexpr std::string_view kClientDisconnect = "CD";
inline constexpr std::string_view kClientInfo = "PC";
inline constexpr std::string_view kClientStatus = "QC";
inline constexpr std::string_view kClearStatus = "QD";
inline constexpr std::string_view kClientList = "CL";
inline constexpr std::string_view kServerMessage = "SM";
/// The type a receive loop holds before any line has carried one.
inline constexpr std::string_view kNoType = "NO";

/// As a destination: every other client. As a source: the server itself.
inline constexpr std::string_view kEveryoneId = "0";

/// The status a client has after it (re)introduces itself or clears its status.
inline constexpr std::string_view kStatusPlaceholder = "~~~";
/// Prefix of the arrival line's body, before the newcomer's own body.
inline constexpr std::string_view kArrivalBodyPrefix = "~~";
inline constexpr char kClientListSeparator = '|';
/// Body of the departure line sent for a client whose connection failed.
inline constexpr std::string_view kFarewellBody = "Bye.";

/// How the notice to a client whose version is too old begins; the download address set at
/// build time follows. An operator's own SM~0~ lines (a kick's reason, a drain's notice) are
/// told apart from it by this beginning.
inline constexpr std::string_view kVersionNoticeStart =
    "The client version you are using is with this version of the Hubrik server. Visit ";

/// Longest incoming line, terminator excluded. Longer lines are a failure of their sender, so
/// a client can never make the server hold more than this much of one unfinished line.
inline constexpr std::size_t kMaxLineBytes = 65536;

/// The oldest client version that may stay connected.
inline constexpr int kMinClientMajor = 1;
inline constexpr int kMinClientMinor = 20;

}  // namespace hubrik::protocol
