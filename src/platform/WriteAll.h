// File: platform/WriteAll.h
// Writing a whole buffer to a descriptor that may take it in pieces: a terminal, a pipe, a
// file.
#pragma once

#include <string_view>
#include <system_error>

namespace hubrik::platform {

/// Writes all of `bytes` to `fd`, going on after short and interrupted writes, waiting as long
/// as the descriptor makes it wait. Returns the error that stopped it; what was written before
/// stays written. A pipe whose reader has gone raises SIGPIPE as any write does.
[[nodiscard]] std::error_code writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace hubrik::platform
