// File: bench/Report.h
// The summary of a run for people (text) and for scripts (CSV with a header row, or one JSON
// object). Pure: the caller prints the string.
#pragma once

#include <string>

#include "bench/Results.h"

namespace hubrik::bench {

[[nodiscard]] std::string formatText(const Results& results);
/// A header line and one row; latencies in microseconds, rates per second.
[[nodiscard]] std::string formatCsv(const Results& results);
/// One line holding one object with the same fields as the CSV.
[[nodiscard]] std::string formatJson(const Results& results);

[[nodiscard]] std::string formatReport(const Results& results);

}  // namespace hubrik::bench
