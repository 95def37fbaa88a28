// File: cli/Io.h
// Waiting on the server and the user at once, on one thread: poll() on both descriptors, so
// neither a quiet server nor a quiet user holds up the other.
#pragma once

#include <chrono>
#include <optional>

#include "protocol/LineSplitter.h"

namespace hubrik::cli {

using Clock = std::chrono::steady_clock;

/// What is ready after a wait. At the end of a stream its descriptor counts as ready, so the
/// next read sees the end.
struct Readiness {
    bool server = false;
    bool input = false;
    bool timedOut = false;
};

/// Waits until `serverFd` or `inputFd` has something to read, or until `deadline` (none: no
/// limit). An `inputFd` of -1 is not watched. Throws std::system_error.
[[nodiscard]] Readiness waitForEither(int serverFd, int inputFd,
                                      std::optional<Clock::time_point> deadline);

/// Reads what is available on `fd` into `lines`. Returns false at the end of the input.
/// Throws std::system_error.
[[nodiscard]] bool readInput(int fd, protocol::LineSplitter& lines);

}  // namespace hubrik::cli
