// File: bench/Idle.h
// The idle scenario after connecting: one broadcast that every other client must receive
// (proof that all of them are live, not just accepted), then the clients stay connected for
// the hold time while the server's memory can be sampled.
#pragma once

#include "bench/ClientSet.h"
#include "bench/Options.h"
#include "bench/Progress.h"
#include "bench/Results.h"

namespace hubrik::bench {

void runIdle(ClientSet& set, const Options& options, ProgressLine& progress, Results& results);

}  // namespace hubrik::bench
