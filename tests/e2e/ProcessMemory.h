// What the server process holds, read from /proc, for the cases that bound its memory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace hubrik::e2e {

/// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "VmSize"); none when unreadable.
std::optional<long> statusKiB(pid_t pid, std::string_view field);

/// Lets the kernel start the peak (VmHWM) afresh from the current resident size.
bool resetPeak(pid_t pid);

}  // namespace hubrik::e2e
