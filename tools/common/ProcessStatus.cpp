/*
 * Reads a Linux process's open descriptors, threads and resident memory from /proc, and looks
 * through its mapped files for sanitizer runtimes. readResources() counts directory entries for
 * the first two and gets the third from the status text, which statusFieldKiB() parses without
 * touching the file system. The three are read one after another, so they are not a single
 * snapshot.
 */
#include "common/ProcessStatus.h"

#include <dirent.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace hubrik::tools {

namespace {

/// Entries of a /proc directory, "." and ".." not counted.
std::optional<std::uint64_t> countEntries(const std::string& path) {
    // When the path is the calling process's own fd directory, the descriptor opened here is
    // counted too.
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            ++count;
        }
    }
    ::closedir(directory);
    return count;
}

std::optional<std::string> readStatus(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    if (!file) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string Resources::describe() const {
    // The division rounds down: 2047 KiB is shown as 1 MiB.
    return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) +
           " threads, " + std::to_string(residentKiB / 1024) + " MiB resident";
}

std::optional<std::uint64_t> statusFieldKiB(std::string_view status,
                                            std::string_view field) noexcept {
    std::size_t at = 0;
    for (;; ++at) {
        at = status.find(field, at);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        // A match counts only at the start of a line and directly before a colon, so "Pid" is not
        // found inside "TracerPid:". After a rejected match the search resumes one character on.
        if ((at == 0 || status[at - 1] == '\n') &&
            status.substr(at + field.size()).starts_with(':')) {
            break;
        }
    }
    std::string_view rest = status.substr(at + field.size() + 1);
    const auto digits = rest.find_first_not_of(" \t");
    if (digits == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(digits);
    std::uint64_t kib = 0;
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // The unit is required: "VmRSS:  2048 kB" gives 2048, while a plain count such as "Threads: 4"
    // gives none.
    if (error != std::errc{} ||
        !std::string_view(stop, rest.data() + rest.size()).starts_with(" kB")) {
        return std::nullopt;
    }
    return kib;
}

std::optional<std::uint64_t> statusKiB(int pid, std::string_view field) {
    const auto text = readStatus(pid);
    return text ? statusFieldKiB(*text, field) : std::nullopt;
}

std::optional<std::uint64_t> residentKiB(int pid) { return statusKiB(pid, "VmRSS"); }

bool runsSanitized(int pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    // If the maps file cannot be opened, the first getline() fails and the answer is false.
    while (std::getline(maps, line)) {
        for (const std::string_view runtime : {"/libtsan.so", "/libasan.so", "/libhwasan.so"}) {
            if (line.find(runtime) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

std::optional<Resources> readResources(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const auto descriptors = countEntries(base + "/fd");
    const auto threads = countEntries(base + "/task");
    const auto resident = residentKiB(pid);
    // A process that ends between the reads, or a zombie, whose status has no VmRSS line, gives
    // none instead of a partly filled result.
    if (!descriptors || !threads || !resident) {
        return std::nullopt;
    }
    return Resources{*descriptors, *threads, *resident};
}

}  // namespace hubrik::tools
