// Splitting a line into its fields and building the line each recipient gets: once per
// incoming line and once per routed line.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Corpus.h"
#include "protocol/Line.h"

namespace {

// Each pass goes through 1024 lines; the ids cycle through 1..999, so ids 1 to 25 occur twice.
constexpr std::size_t kLines = 1024;

std::size_t totalBytes(const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const std::string& line : lines) {
        bytes += line.size();
    }
    return bytes;
}

void report(benchmark::State& state, const std::vector<std::string>& lines) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(totalBytes(lines))));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(lines.size())));
}

void splitLine(benchmark::State& state) {
    // Built ahead of the loop, so that generating the lines is not timed.
    const auto lines = hubrik::microbench::routedLines(kLines, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (const std::string& line : lines) {
            const auto split = hubrik::protocol::splitLine(line);
            benchmark::DoNotOptimize(split);
        }
    }
    report(state, lines);
}

/// The floor: two memchr calls find the same two separators.
void referenceFindTwoSeparators(benchmark::State& state) {
    const auto lines = hubrik::microbench::routedLines(kLines, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (const std::string& line : lines) {
            const void* first = std::memchr(line.data(), '~', line.size());
            // The second search covers what follows the first separator: in "BM~7~abc", 8 bytes
            // long, that one is at index 2, so the search starts at 3 with 8 - 3 = 5 bytes.
            // Without a first separator it is skipped.
            const auto* second = first == nullptr ? nullptr
                                                  : std::memchr(static_cast<const char*>(first) + 1, '~',
                                                                line.size() - static_cast<std::size_t>(
                                                                    static_cast<const char*>(first) + 1 - line.data()));
            benchmark::DoNotOptimize(first);
            benchmark::DoNotOptimize(second);
        }
    }
    report(state, lines);
}

/// Bodies of routed lines, to be rebuilt with the sender's id.
std::vector<std::string> bodies(const benchmark::State& state) {
    std::vector<std::string> out;
    for (const std::string& line : hubrik::microbench::routedLines(kLines, static_cast<std::size_t>(state.range(0)))) {
        // The lines are a temporary that ends with this loop, so each body is copied into a string
        // of its own.
        out.push_back(std::string(hubrik::protocol::splitLine(line).buffer));
    }
    return out;
}

void buildLine(benchmark::State& state) {
    const auto parts = bodies(state);
    for (auto _ : state) {
        for (const std::string& body : parts) {
            std::string line = hubrik::protocol::buildLine("BM", "417", body);
            benchmark::DoNotOptimize(line.data());
        }
    }
    report(state, parts);
}

/// Into one reused buffer, the way a writer batches several lines for one recipient.
void appendLine(benchmark::State& state) {
    const auto parts = bodies(state);
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the capacity: once the first pass has grown the buffer, later passes
        // measure appending, not growth.
        out.clear();
        for (const std::string& body : parts) {
            hubrik::protocol::appendLine(out, "BM", "417", body);
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, parts);
}

/// The floor for building: plain concatenation into a fresh string.
void referenceConcatenation(benchmark::State& state) {
    const auto parts = bodies(state);
    for (auto _ : state) {
        for (const std::string& body : parts) {
            std::string line;
            // 7 bytes for "BM~417~" and 1 for the line feed, so the appends below do not
            // reallocate.
            line.reserve(body.size() + 8);
            line += "BM~417~";
            line += body;
            line += '\n';
            benchmark::DoNotOptimize(line.data());
        }
    }
    report(state, parts);
}

/// The floor for appending: memcpy into a buffer that is already large enough.
void referenceMemcpy(benchmark::State& state) {
    const auto parts = bodies(state);
    // Room for exactly one pass: at body length 16 that is 1024 * (16 + 8) = 24576 bytes, and p
    // ends at the end of the buffer.
    std::vector<char> out(totalBytes(parts) + parts.size() * 8);
    for (auto _ : state) {
        char* p = out.data();
        for (const std::string& body : parts) {
            std::memcpy(p, "BM~417~", 7);
            std::memcpy(p + 7, body.data(), body.size());
            p[7 + body.size()] = '\n';
            p += body.size() + 8;
        }
        benchmark::DoNotOptimize(out.data());
        // Makes the written bytes count as observed; otherwise the compiler could drop copies into
        // a buffer that is not read.
        benchmark::ClobberMemory();
    }
    report(state, parts);
}

// The arguments are body lengths. Each reference runs with the same ones as the code it is a floor
// for, so rows compare directly.
BENCHMARK(splitLine)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(referenceFindTwoSeparators)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(buildLine)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(appendLine)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(referenceConcatenation)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(referenceMemcpy)->Arg(16)->Arg(64)->Arg(512);

}  // namespace
