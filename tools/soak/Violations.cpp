/*
 * Counts findings by kind and keeps a bounded list of them in words. Each add raises one counter
 * and, while there is room, stores the detail behind the name of its kind. The total is summed
 * from the counters and not from the list, so it stays right after the list is full.
 */
#include "soak/Violations.h"

#include <numeric>

namespace hubrik::soak {

std::string_view violationName(Violation kind) noexcept {
    switch (kind) {
    case Violation::kLostLine: return "lost line";
    case Violation::kRepeatedOrReordered: return "line repeated or out of order";
    case Violation::kDamagedLine: return "damaged line";
    case Violation::kMisrouted: return "misrouted line";
    case Violation::kIdTwice: return "id given twice";
    case Violation::kLineAfterFarewell: return "line after farewell";
    case Violation::kArrivalMissing: return "arrival not announced";
    case Violation::kArrivalTwice: return "arrival announced twice";
    case Violation::kFarewellMissing: return "departure not announced";
    case Violation::kFarewellTwice: return "departure announced twice";
    case Violation::kFarewellWrongBody: return "farewell with the wrong body";
    case Violation::kUnexpectedDeparture: return "client dropped for nothing";
    case Violation::kUnknownDeparture: return "departure of nobody";
    case Violation::kClientList: return "wrong client list";
    case Violation::kRefusal: return "refusal not as specified";
    case Violation::kNotClosed: return "connection not ended";
    case Violation::kNotAnswering: return "server not answering";
    case Violation::kServer: return "server failure";
    case Violation::kRegistryNotEmpty: return "registry not empty";
    case Violation::kLeak: return "resource leaked";
    case Violation::kCount: break;
    }
    return "?";
}

void Violations::add(Violation kind, std::string detail, std::uint64_t count) {
    // The kind serves as the array index, so it must be below kCount.
    counts_[static_cast<std::size_t>(kind)] += count;
    // One call stores at most one detail, whatever its `count`: five lost lines added together
    // raise the counter by 5 and the list by 1.
    if (details_.size() < kKeptDetails) {
        details_.push_back(std::string(violationName(kind)) + ": " + std::move(detail));
    }
}

std::uint64_t Violations::total() const noexcept {
    // The type of the start value is the type of the sum; a plain 0 would add up in int.
    return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0});
}

}  // namespace hubrik::soak
