// File: platform/WriteAll.h
// Writing a whole buffer to a descriptor that may take it in pieces: a terminal, a pipe, a
// file.
#pragma once

#include <chrono>
#include <string_view>
#include <system_error>

namespace hubrik::platform {

/// Writes all of `bytes` to `fd`, going on after short and interrupted writes, waiting as long
/// as the descriptor makes it wait. Returns the error that stopped it; what was written before
/// stays written. A pipe whose reader has gone raises SIGPIPE as any write does.
[[nodiscard]] std::error_code writeAll(int fd, std::string_view bytes) noexcept;

/// Writes a short `bytes` (at most a pipe's atomic size) to `fd` only if the descriptor has
/// room for it within `wait`; otherwise writes nothing and returns std::errc::timed_out. A pipe,
/// terminal or socket that reports room takes a short write without blocking, so this never
/// waits much longer than `wait`, however stalled the descriptor is.
[[nodiscard]] std::error_code writeWithin(int fd, std::string_view bytes,
                                          std::chrono::milliseconds wait) noexcept;

}  // namespace hubrik::platform
