// File: cli/ExitStatus.h
// What hubrik-cli tells its caller on exit. Scripts branch on these numbers, so they are part of
// the program's interface: the --help text lists them and they never change meaning.
#pragma once

#include "platform/ExitStatus.h"

namespace hubrik::cli {

enum class ExitStatus : int {
    /// Everything asked for happened: --expect was met, --wait ran out, or the user left.
    kOk = 0,
    /// No connection could be made, or it ended before what was asked for arrived.
    kConnectionFailed = 1,
    /// The server turned the client away with its version notice.
    kRefused = 2,
    /// --expect was not met in time.
    kTimeout = 3,
    /// The command line made no sense: the value the server and every tool give.
    kUsage = platform::kExitUsage,
    /// admin: the server answered the request with a refusal or found it invalid (sysexits'
    /// "data error").
    kAdminRefused = 65,
};

[[nodiscard]] constexpr int toInt(ExitStatus status) noexcept { return static_cast<int>(status); }

}  // namespace hubrik::cli
