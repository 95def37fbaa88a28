// Escaping client text for the console log: every logged incoming and outgoing line passes
// through it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Corpus.h"
#include "console/LogEscape.h"

namespace {

constexpr std::size_t kLines = 1024;

/// Routed lines; with state.range(1) set, every 16th body byte is a control byte to escape.
std::vector<std::string> texts(const benchmark::State& state) {
    auto lines = hubrik::microbench::routedLines(kLines, static_cast<std::size_t>(state.range(0)));
    if (state.range(1) != 0) {
        for (std::string& line : lines) {
            for (std::size_t at = 8; at < line.size(); at += 16) {
                line[at] = '\t';
            }
        }
    }
    return lines;
}

void report(benchmark::State& state, const std::vector<std::string>& lines) {
    std::size_t bytes = 0;
    for (const std::string& line : lines) {
        bytes += line.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(bytes)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(lines.size())));
}

void escapeForLog(benchmark::State& state) {
    const auto lines = texts(state);
    for (auto _ : state) {
        for (const std::string& line : lines) {
            std::string escaped = hubrik::console::escapeForLog(line);
            benchmark::DoNotOptimize(escaped.data());
        }
    }
    report(state, lines);
}

/// Into one reused buffer, the way a log line is assembled around the text.
void appendEscaped(benchmark::State& state) {
    const auto lines = texts(state);
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const std::string& line : lines) {
            hubrik::console::appendEscaped(out, line);
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, lines);
}

/// The floor: copy the same bytes unescaped into the same kind of reused buffer.
void referenceAppendCopy(benchmark::State& state) {
    const auto lines = texts(state);
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const std::string& line : lines) {
            out.append(line);
        }
        benchmark::DoNotOptimize(out.data());
    }
    report(state, lines);
}

// Arguments: body bytes, whether the text holds control bytes.
BENCHMARK(escapeForLog)->Args({64, 0})->Args({512, 0})->Args({512, 1});
BENCHMARK(appendEscaped)->Args({64, 0})->Args({512, 0})->Args({512, 1});
BENCHMARK(referenceAppendCopy)->Args({64, 0})->Args({512, 0})->Args({512, 1});

}  // namespace
