// File: monitor/Metrics.h
// The metrics endpoint's body: every server counter, the client gauges, the console backlog
// and the process's resource use, in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <optional>
#include <string>

#include "monitor/ProcessStats.h"

namespace hubrik::monitor {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Reads the counters (lock-free) and formats them with `process` (left out when none) and
/// whether the server admits clients now (`ready`, as the health check says).
[[nodiscard]] std::string renderMetrics(const std::optional<ProcessStats>& process, bool ready);

}  // namespace hubrik::monitor
