// File: bench/Histogram.h
// Latency histogram with bounded relative error and fixed memory, whatever the number of
// samples: values below 128 ns are exact, larger ones fall into 64 buckets per power of two,
// so a reported percentile is at most 1/64 (1.6 %) above the true sample. Not thread-safe.
//
// Example:
//   LatencyHistogram h;
//   h.record(1'500'000);           // 1.5 ms
//   h.percentile(0.99)             // ~1.5 ms
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hubrik::bench {

class LatencyHistogram {
public:
    LatencyHistogram();

    void record(std::uint64_t valueNs) noexcept;

    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
    [[nodiscard]] std::uint64_t min() const noexcept { return count_ ? min_ : 0; }
    [[nodiscard]] std::uint64_t max() const noexcept { return max_; }
    [[nodiscard]] double mean() const noexcept;

    /// The smallest bucket bound at or below which `fraction` (0..1] of the samples lie,
    /// never above max(); 0 when empty. percentile(1) is max() exactly.
    [[nodiscard]] std::uint64_t percentile(double fraction) const noexcept;

    // Exposed for the tests of the bucket layout.
    [[nodiscard]] static std::size_t bucketOf(std::uint64_t value) noexcept;
    [[nodiscard]] static std::uint64_t upperBound(std::size_t bucket) noexcept;

private:
    std::vector<std::uint64_t> counts_;
    std::uint64_t count_ = 0;
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
    long double sum_ = 0;
};

}  // namespace hubrik::bench
