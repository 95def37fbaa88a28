// Cutting a received byte stream into lines: the first thing every incoming byte meets.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "Corpus.h"
#include "protocol/LineSplitter.h"

namespace {

constexpr std::size_t kChunkBytes = 16 * 1024;  // a typical socket read of a busy client

/// Bytes of lines whose body is state.range(0) long, at least 256 KiB of them.
std::string input(const benchmark::State& state) {
    const auto body = static_cast<std::size_t>(state.range(0));
    return hubrik::microbench::stream(hubrik::microbench::routedLines((256 * 1024) / (body + 8) + 1, body));
}

void report(benchmark::State& state, std::size_t bytes, std::size_t lines) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(bytes)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(lines)));
}

void lineSplitter(benchmark::State& state) {
    const std::string bytes = input(state);
    std::size_t lines = 0;
    for (auto _ : state) {
        hubrik::protocol::LineSplitter splitter;
        lines = 0;
        for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
            splitter.append(std::string_view(bytes).substr(at, kChunkBytes));
            while (const auto line = splitter.next()) {
                benchmark::DoNotOptimize(line->data());
                ++lines;
            }
        }
    }
    report(state, bytes.size(), lines);
}

/// The floor: find each line feed in the same chunks, copy nothing.
void referenceMemchrScan(benchmark::State& state) {
    const std::string bytes = input(state);
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        for (std::size_t at = 0; at < bytes.size(); at += kChunkBytes) {
            const char* p = bytes.data() + at;
            const char* const end = bytes.data() + std::min(bytes.size(), at + kChunkBytes);
            while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                benchmark::DoNotOptimize(p);
                p = static_cast<const char*>(found) + 1;
                ++lines;
            }
        }
    }
    report(state, bytes.size(), lines);
}

BENCHMARK(lineSplitter)->Arg(16)->Arg(64)->Arg(512);
BENCHMARK(referenceMemchrScan)->Arg(16)->Arg(64)->Arg(512);

}  // namespace
