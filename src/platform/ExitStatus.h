// File: platform/ExitStatus.h
// Exit statuses the server and every tool share, so a script reads them the same from each.
// The values follow the BSD sysexits convention and never change meaning.
#pragma once

namespace hubrik::platform {

/// The command line made no sense (sysexits' EX_USAGE).
inline constexpr int kExitUsage = 64;

}  // namespace hubrik::platform
