// File: platform/Thread.h
// Starting the detached, named, small-stacked threads that serve clients.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace hubrik::platform {

/// Stack of a client thread. A receive loop is shallow and keeps its buffers on the heap, so a
/// small stack lets thousands of clients fit; sanitizers need more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kClientThreadStackBytes = 4 * 1024 * 1024;
#else
inline constexpr std::size_t kClientThreadStackBytes = 256 * 1024;
#endif

/// Starts `body` on a new detached thread named `name` (at most 15 bytes are kept). The body
/// must own everything it touches. Throws std::system_error when the thread cannot be started.
void startDetachedThread(const std::string& name, std::function<void()> body);

}  // namespace hubrik::platform
