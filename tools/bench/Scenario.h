// File: bench/Scenario.h
// One whole benchmark run: connect, drive the chosen scenario, sample the server's memory.
#pragma once

#include "bench/Options.h"
#include "bench/Progress.h"
#include "bench/Results.h"

namespace hubrik::bench {

/// Never throws for a failed run: the failure is in Results::error.
[[nodiscard]] Results runBenchmark(const Options& options, ProgressLine& progress);

}  // namespace hubrik::bench
