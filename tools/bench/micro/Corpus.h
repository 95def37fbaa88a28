// File: bench/micro/Corpus.h
// Input shaped like real traffic for the micro-benchmarks: routed lines with a short type, a
// small id and a body of the given length. Generated, so every run measures the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace hubrik::microbench {

/// "BM~<id>~<body>" with the body `bodyBytes` long; ids cycle through 1..999.
inline std::vector<std::string> routedLines(std::size_t count, std::size_t bodyBytes) {
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string body(bodyBytes, 'a');
        for (std::size_t j = 0; j < bodyBytes; ++j) {
            body[j] = static_cast<char>('a' + (i + j) % 26);
        }
        lines.push_back("BM~" + std::to_string(i % 999 + 1) + "~" + body);
    }
    return lines;
}

/// The lines joined, each ended by a line feed: what a socket read hands over.
inline std::string stream(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) {
        bytes += line;
        bytes += '\n';
    }
    return bytes;
}

}  // namespace hubrik::microbench
