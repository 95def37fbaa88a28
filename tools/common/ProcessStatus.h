// File: common/ProcessStatus.h
// What a process on this machine holds, read from /proc: open descriptors, threads and
// resident memory, for the tools that watch a server (hubrik-bench's memory per client,
// hubrik-soak's leak checks). The server reads its own in monitor/ProcessStats; this reads
// any pid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::tools {

struct Resources {
    std::uint64_t descriptors = 0;
    std::uint64_t threads = 0;
    std::uint64_t residentKiB = 0;

    [[nodiscard]] std::string describe() const;
};

/// A "Name: N kB" field ("VmRSS", "VmHWM", "VmSize") in the text of a /proc/<pid>/status
/// file, found only at the start of a line.
[[nodiscard]] std::optional<std::uint64_t> statusFieldKiB(std::string_view status,
                                                          std::string_view field) noexcept;

/// statusFieldKiB() of a live process; none when it is gone or the file cannot be read.
[[nodiscard]] std::optional<std::uint64_t> statusKiB(int pid, std::string_view field);

/// VmRSS of `pid`; none when the process is gone or the file cannot be read.
[[nodiscard]] std::optional<std::uint64_t> residentKiB(int pid);

/// None when the process is gone or /proc cannot be read.
[[nodiscard]] std::optional<Resources> readResources(int pid);

/// Whether the process runs with a sanitizer's runtime loaded (as GCC links it), whose shadow
/// memory and quarantine make its resident memory no measure of the program's own.
[[nodiscard]] bool runsSanitized(int pid);

}  // namespace hubrik::tools
