/*
 * Reads a process's status text whole and picks the resident size out of it; a failure on the way
 * comes back as an empty result, not as a zero.
 */
#include "bench/ProcStatus.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace hubrik::bench {

std::optional<std::uint64_t> parseResidentKiB(std::string_view status) noexcept {
    static constexpr std::string_view kKey = "VmRSS:";
    std::size_t at = 0;
    // A hit counts only at the start of a line; one further along is stepped over.
    while ((at = status.find(kKey, at)) != std::string_view::npos && at > 0 &&
           status[at - 1] != '\n') {
        at += kKey.size();
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = status.substr(at + kKey.size());
    // With only blanks left the search gives npos, and min keeps the cut within the text.
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    std::uint64_t kib = 0;
    const auto [stop, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (failure != std::errc{} || !rest.substr(static_cast<std::size_t>(stop - rest.data())).starts_with(" kB")) {
        return std::nullopt;
    }
    return kib;
}

std::optional<std::uint64_t> residentKiB(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    if (!file) {
        return std::nullopt;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return parseResidentKiB(text);
}

}  // namespace hubrik::bench
