// File: bench/ProcStatus.h
// Resident memory of a process on this machine, from /proc/<pid>/status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hubrik::bench {

/// The VmRSS value (KiB) in the text of a /proc/<pid>/status file.
[[nodiscard]] std::optional<std::uint64_t> parseResidentKiB(std::string_view status) noexcept;

/// VmRSS of `pid`; none when the process is gone or the file cannot be read.
[[nodiscard]] std::optional<std::uint64_t> residentKiB(int pid);

}  // namespace hubrik::bench
