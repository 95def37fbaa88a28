// File: monitor/Metrics.h
// The metrics endpoint's body: every server counter, the client gauges, the console backlog
// and the process's resource use, in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/ProcessStats.h"

namespace hubrik::monitor {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// One sample of a family labelled by reason: the label's value and the count now.
struct ReasonCount {
    std::string_view reason;  ///< "per_address", "peer_gone", ...
    std::uint64_t count = 0;
};

/// The samples of `family` ("hubrik_refusals_total") by reason, in the exported order, so the
/// status page names reasons exactly as the metrics do. Any thread, lock-free.
[[nodiscard]] std::vector<ReasonCount> countsByReason(std::string_view family);

/// Reads the counters (lock-free) and formats them with `process` (left out when none) and
/// whether the server admits clients now (`ready`, as the health check says).
[[nodiscard]] std::string renderMetrics(const std::optional<ProcessStats>& process, bool ready);

}  // namespace hubrik::monitor
