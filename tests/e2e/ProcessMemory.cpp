#include "ProcessMemory.h"

#include <fstream>
#include <string>

#include "common/ProcessStatus.h"

namespace hubrik::e2e {

std::optional<long> statusKiB(pid_t pid, std::string_view field) {
    // The tools' /proc reader, which hubrik-bench and hubrik-soak measure the server with.
    const auto kib = tools::statusKiB(static_cast<int>(pid), field);
    if (!kib) {
        return std::nullopt;
    }
    return static_cast<long>(*kib);
}

bool resetPeak(pid_t pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5\n";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace hubrik::e2e
