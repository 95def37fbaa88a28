// hubrik-bench: a load generator for operators. See bench/Options.cpp for the command line.
#include <signal.h>

#include <cstddef>  // defines __GLIBC__ where it applies, for the test below
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Version.h"
#include "bench/Options.h"
#include "bench/Progress.h"
#include "bench/Report.h"
#include "bench/Scenario.h"
#include "platform/DescriptorLimit.h"

namespace {

constexpr int kExitFailed = 1;

/// Clients let go of their drained input buffers (up to a few hundred KiB) after every read,
/// for the next client's read to take: that only pays while such buffers come from the heap
/// and its top stays mapped, not from mappings of their own made and unmade on every read.
void keepLargeBuffersInTheHeap() {
#if defined(__GLIBC__)
    (void)::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    (void)::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    const hubrik::bench::ParseResult parsed = hubrik::bench::parseOptions(arguments);
    const auto* const options = std::get_if<hubrik::bench::Options>(&parsed);
    if (options == nullptr) {
        return hubrik::tools::answerInstead(
            parsed, "hubrik-bench", hubrik::bench::usageText(),
            "hubrik-bench " + std::string(hubrik::build::kVersion) + "\n");
    }
    // A peer that closes early must show up as a failed write, not kill the generator.
    ::signal(SIGPIPE, SIG_IGN);
    hubrik::platform::raiseDescriptorLimit();
    keepLargeBuffersInTheHeap();

    hubrik::bench::ProgressLine progress(options->progress);
    const hubrik::bench::Results results = hubrik::bench::runBenchmark(*options, progress);
    const std::string report = hubrik::bench::formatReport(results);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return results.ok() ? 0 : kExitFailed;
}
