// File: tools/soak/ProcessResources.h
// What a process on this machine holds, read from /proc: open descriptors, threads and
// resident memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hubrik::soak {

struct Resources {
    std::uint64_t descriptors = 0;
    std::uint64_t threads = 0;
    std::uint64_t residentKiB = 0;

    [[nodiscard]] std::string describe() const;
};

/// None when the process is gone or /proc cannot be read.
[[nodiscard]] std::optional<Resources> readResources(int pid);

/// Whether the process runs with a sanitizer's runtime loaded (as GCC links it), whose shadow
/// memory and quarantine make its resident memory no measure of the program's own.
[[nodiscard]] bool runsSanitized(int pid);

/// The VmRSS value (KiB) in the text of a /proc/<pid>/status file.
[[nodiscard]] std::optional<std::uint64_t> parseResidentKiB(std::string_view status) noexcept;

}  // namespace hubrik::soak
