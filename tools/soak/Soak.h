// File: tools/soak/Soak.h
// One whole soak run: the server started (or found), a warm-up, the resource baseline, the
// chaos, everybody leaving, the end checks, the report. Returns the exit status.
#pragma once

#include <ostream>

#include "soak/Options.h"

namespace hubrik::soak {

/// Exit statuses.
inline constexpr int kPassed = 0;
inline constexpr int kViolations = 1;
inline constexpr int kUsage = tools::kExitUsage;  ///< 64, as in every tool and the server
inline constexpr int kNoServer = 3;

int runSoak(const Options& options, std::ostream& out);

}  // namespace hubrik::soak
