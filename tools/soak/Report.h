// File: tools/soak/Report.h
// The soak's closing report: what was done, what the server said, what was lost or leaked.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "soak/Driver.h"
#include "common/ProcessStatus.h"
#include "soak/ServerChild.h"
#include "soak/Violations.h"

namespace hubrik::soak {

struct ResourceFigures {
    std::optional<tools::Resources> baseline;  ///< after the warm-up, once settled
    std::optional<tools::Resources> final;     ///< after everybody left, once settled
    std::uint64_t toleranceKiB = 0;
    bool memoryCompared = true;  ///< not for a sanitized server, whose memory says nothing
};

struct RunFigures {
    std::uint64_t seed = 0;
    std::uint32_t clients = 0;
    double seconds = 0;  ///< chaos phase, as run
    std::uint64_t linesChecked = 0;
    std::optional<ConsoleCounts> console;
    std::optional<std::string> stats;  ///< the server's last "Stats:" line
    bool interrupted = false;
};

void printReport(std::ostream& out, const RunFigures& run, const Totals& totals,
                 const ResourceFigures& resources, const Violations& violations);

}  // namespace hubrik::soak
