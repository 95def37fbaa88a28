// File: bench/Traffic.h
// The measured part of a fan-out or pairs run: publishers write stamped messages as fast as
// their window (and the rate, when one is set) allows, every receiving client checks what
// arrives, and the run ends when every expected delivery has arrived, at the deadline, when
// nothing has arrived for a long time, or at the first connection the server closes.
#pragma once

#include "bench/ClientSet.h"
#include "bench/Options.h"
#include "bench/Progress.h"
#include "bench/Results.h"

namespace hubrik::bench {

/// `options` decides the traffic (mode FanOut or Pairs); the clients are connected already.
/// Fills the traffic counters, run time, latency and error of `results`.
void runTraffic(ClientSet& set, const Options& options, ProgressLine& progress, Results& results);

}  // namespace hubrik::bench
