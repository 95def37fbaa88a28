/*
 * Builds one snapshot of this process's memory, descriptors, threads, CPU time and start time from
 * the kernel's /proc text files and two system limits calls. readProcessStats loads the files
 * whole, picks numbers out by position, and converts pages and clock ticks into bytes and seconds.
 * The result is all or nothing: if one source cannot be read or parsed, the caller gets no stats
 * rather than a partly filled struct.
 */
#include "monitor/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace hubrik::monitor {

namespace {

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses leading decimal digits and ignores what follows them, so "12 kB" gives 12. Empty text, a
// minus sign or a value above 64 bits gives none.
std::optional<std::uint64_t> toNumber(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

/// Seconds since the epoch at which the machine booted ("btime" in /proc/stat).
std::optional<std::uint64_t> bootTime() {
    const auto stat = readFile("/proc/stat");
    if (!stat) {
        return std::nullopt;
    }
    std::istringstream lines(*stat);
    std::string key;
    while (lines >> key) {
        if (key == "btime") {
            std::string value;
            lines >> value;
            return toNumber(value);
        }
        // Skips the rest of the line, so only the first word of each line is compared with the
        // key.
        lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
}

std::optional<std::uint64_t> countOpenFds() {
    DIR* const dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return std::nullopt;
    }
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor does not count
}

}  // namespace

std::optional<ProcessStats> readProcessStats() {
    // /proc/self/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so
    // the fields are counted from the last ')'.
    const auto stat = readFile("/proc/self/stat");
    const auto statm = readFile("/proc/self/statm");
    if (!stat || !statm) {
        return std::nullopt;
    }
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream after(stat->substr(close + 1));
    const std::vector<std::string> fields{std::istream_iterator<std::string>(after),
                                          std::istream_iterator<std::string>()};
    // fields[0] is field 3 (state): field n is fields[n - 3].
    if (fields.size() < 20) {
        // The highest field used is 22, the start time, at index 19, so at least 20 entries must
        // exist before the indexing below.
        return std::nullopt;
    }
    const auto ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto utime = toNumber(fields[14 - 3]);
    const auto stime = toNumber(fields[15 - 3]);
    const auto threads = toNumber(fields[20 - 3]);
    const auto startTicks = toNumber(fields[22 - 3]);

    std::istringstream pages(*statm);
    std::uint64_t sizePages = 0;
    std::uint64_t residentPages = 0;
    pages >> sizePages >> residentPages;

    const auto boot = bootTime();
    const auto openFds = countOpenFds();
    rlimit limit{};
    // The stream test catches a statm text with fewer than two readable numbers, which would
    // otherwise report zero resident pages.
    if (!utime || !stime || !threads || !startTicks || !boot || !openFds || !pages ||
        ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || ticksPerSecond <= 0) {
        return std::nullopt;
    }
    ProcessStats out;
    out.residentBytes = residentPages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    out.openFds = *openFds;
    out.maxFds = limit.rlim_cur;
    // The kernel gives the start time in ticks after boot: with boot at 1000, 250 ticks and 100
    // ticks per second, the result is 1002.5.
    out.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(*startTicks) / ticksPerSecond;
    out.cpuSeconds = static_cast<double>(*utime + *stime) / ticksPerSecond;
    out.threads = *threads;
    return out;
}

}  // namespace hubrik::monitor
