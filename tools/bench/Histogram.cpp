/*
 * Counts samples in a table of fixed size and answers percentiles from it. record adds to the
 * bucket chosen by bucketOf and keeps exact extremes and sum beside the table; percentile adds up
 * buckets and reports the upperBound of the one it stops in. bucketOf and upperBound describe the
 * same layout and must change together.
 */
#include "bench/Histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace hubrik::bench {

namespace {

constexpr unsigned kSubBits = 6;
constexpr std::uint64_t kSubBuckets = 1u << kSubBits;  // per power of two
constexpr std::uint64_t kExact = 2 * kSubBuckets;      // values below are their own bucket
// Shifts 1 to 57: the last one covers the values from 2^63 up.
constexpr std::size_t kBuckets = kExact + (64 - kSubBits - 1) * kSubBuckets;

}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kBuckets, 0) {}

std::size_t LatencyHistogram::bucketOf(std::uint64_t value) noexcept {
    if (value < kExact) {
        return static_cast<std::size_t>(value);
    }
    // The shift leaves the top seven bits. Example: 1000 has 10 bits, so the shift is 3, the
    // mantissa 125 and the bucket 128 + 2 * 64 + 61 = 317; upperBound(317) is (126 << 3) - 1 =
    // 1007.
    const unsigned shift = static_cast<unsigned>(std::bit_width(value)) - 1 - kSubBits;
    const std::uint64_t mantissa = value >> shift;  // in [kSubBuckets, 2 kSubBuckets)
    return static_cast<std::size_t>(kExact + (shift - 1) * kSubBuckets + (mantissa - kSubBuckets));
}

std::uint64_t LatencyHistogram::upperBound(std::size_t bucket) noexcept {
    if (bucket < kExact) {
        return bucket;
    }
    const std::uint64_t above = bucket - kExact;
    const unsigned shift = static_cast<unsigned>(above / kSubBuckets) + 1;
    const std::uint64_t mantissa = above % kSubBuckets + kSubBuckets;
    // The last bucket would end at 2^64, which 64 bits cannot hold.
    if (mantissa + 1 == 2 * kSubBuckets && shift + kSubBits + 1 == 64) {
        return UINT64_MAX;
    }
    return ((mantissa + 1) << shift) - 1;
}

void LatencyHistogram::record(std::uint64_t valueNs) noexcept {
    ++counts_[bucketOf(valueNs)];
    ++count_;
    min_ = std::min(min_, valueNs);
    max_ = std::max(max_, valueNs);
    sum_ += static_cast<long double>(valueNs);
}

double LatencyHistogram::mean() const noexcept {
    return count_ ? static_cast<double>(sum_ / static_cast<long double>(count_)) : 0.0;
}

std::uint64_t LatencyHistogram::percentile(double fraction) const noexcept {
    if (count_ == 0) {
        return 0;
    }
    const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_));
    // Ranks count from 1, so a fraction of 0 gives the first sample's bucket. Half of 5 samples is
    // 2.5, rounded up to rank 3.
    const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
    std::uint64_t seen = 0;
    for (std::size_t bucket = bucketOf(min_); bucket < counts_.size(); ++bucket) {
        seen += counts_[bucket];
        if (seen >= rank) {
            // A bucket's bound can lie above every sample: a single 1000 has the bound 1007 and is
            // reported as 1000.
            return std::clamp(upperBound(bucket), min_, max_);
        }
    }
    return max_;
}

}  // namespace hubrik::bench
