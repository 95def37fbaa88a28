#include "bench/Scenario.h"

#include <exception>

#include "bench/ClientSet.h"
#include "bench/Clock.h"
#include "bench/Idle.h"
#include "common/Loopback.h"
#include "common/ProcessStatus.h"
#include "bench/Storm.h"
#include "bench/Traffic.h"

namespace hubrik::bench {

Results runBenchmark(const Options& options, ProgressLine& progress) {
    Results results;
    results.options = options;
    results.expected = options.mode == Mode::Idle
                           ? (options.clients >= 2 ? options.clients - 1 : 0)
                           : std::uint64_t{options.publisherCount()} * options.messages *
                                 options.recipientsPerMessage();
    const auto address = tools::loopbackAddress(options.host, options.port);
    if (!address) {
        results.error = "not a loopback address: " + options.host;
        return results;
    }
    if (options.serverPid > 0) {
        results.serverRssBeforeKiB = tools::residentKiB(options.serverPid);
    }
    const std::uint64_t beginNs = monotonicNs();
    if (options.mode == Mode::Storm) {
        try {
            runStorm(options, *address, beginNs + secondsToNs(options.timeoutSeconds), progress,
                     results);
        } catch (const std::exception& failure) {
            if (results.error.empty()) {
                results.error = failure.what();
            }
        }
        progress.clear();
        return results;
    }
    try {
        ClientSet set(options, *address, beginNs + secondsToNs(options.timeoutSeconds));
        results.error = set.connectAll(progress);
        results.connectSeconds = static_cast<double>(monotonicNs() - beginNs) / 1e9;
        if (results.error.empty()) {
            if (options.mode == Mode::Idle) {
                runIdle(set, options, progress, results);
            } else {
                runTraffic(set, options, progress, results);
            }
        }
        // Sampled while the clients are still connected.
        if (options.serverPid > 0) {
            results.serverRssAfterKiB = tools::residentKiB(options.serverPid);
        }
    } catch (const std::exception& failure) {
        // Descriptor exhaustion and the like: report it like any other failed run.
        if (results.error.empty()) {
            results.error = failure.what();
        }
    }
    progress.clear();
    return results;
}

}  // namespace hubrik::bench
