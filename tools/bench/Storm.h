// File: bench/Storm.h
// The reconnect storm: every client connects and handshakes at once (a bounded number of
// handshakes in flight), as after a server restart, and each must learn of every other,
// through its client list or through the other's arrival broadcast (see StormLedger).
#pragma once

#include "common/Loopback.h"
#include "bench/Options.h"
#include "bench/Progress.h"
#include "bench/Results.h"

namespace hubrik::bench {

/// Fills the storm's part of `results`; the error text says why a run stopped early. The
/// server's memory (with --server-pid) is sampled once everybody has joined and all input
/// has drained, while every client is still connected.
void runStorm(const Options& options, const tools::SocketAddress& address, std::uint64_t deadlineNs,
              ProgressLine& progress, Results& results);

}  // namespace hubrik::bench
