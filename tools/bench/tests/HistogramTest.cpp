/*
 * Checks a latency histogram that counts samples in buckets and answers a percentile with the
 * upper end of a bucket, capped at the largest sample. Small values come back exactly, while large
 * ones may read up to 1/64 too high. The tests record known samples and compare the summaries with
 * figures worked out from those same samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/Histogram.h"

namespace hubrik::bench {
namespace {

struct PercentileCase {
    std::vector<std::uint64_t> samples;
    double fraction;
    // Follows from the rank, which is fraction times sample count, rounded up: for 1 to 100, 0.999
    // gives 99.9, so rank 100 and the value 100. With no samples the answer is 0.
    std::uint64_t expected;
};

class HistogramPercentileTest : public testing::TestWithParam<PercentileCase> {};

TEST_P(HistogramPercentileTest, ReportsTheBucketOfTheRankedSample) {
    const auto& c = GetParam();
    LatencyHistogram histogram;
    for (const std::uint64_t value : c.samples) {
        histogram.record(value);
    }
    EXPECT_EQ(histogram.percentile(c.fraction), c.expected);
}

std::vector<std::uint64_t> oneToHundred() {
    std::vector<std::uint64_t> values;
    for (std::uint64_t v = 1; v <= 100; ++v) {
        values.push_back(v);
    }
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistogramPercentileTest,
    testing::Values(
        PercentileCase{{}, 0.5, 0},                        // empty
        PercentileCase{{42}, 0.5, 42},                     // one sample is every percentile
        PercentileCase{{42}, 1.0, 42},
        PercentileCase{oneToHundred(), 0.5, 50},           // small values are exact
        PercentileCase{oneToHundred(), 0.9, 90},
        PercentileCase{oneToHundred(), 0.99, 99},
        PercentileCase{oneToHundred(), 0.999, 100},
        PercentileCase{oneToHundred(), 1.0, 100},
        PercentileCase{{1'000'000, 1'000'000, 1'000'000}, 0.5, 1'000'000},  // clamped to max
        PercentileCase{{5, 7'000'000'000}, 0.5, 5},        // a huge outlier leaves p50 alone
        PercentileCase{{5, 7'000'000'000}, 1.0, 7'000'000'000}));

TEST(HistogramTest, LargeValuesAreWithinOneSixtyFourthAbove) {
    LatencyHistogram histogram;
    // A skewed spread from 1 us to about 1 s.
    std::vector<std::uint64_t> values;
    // Each step grows by about 1.3%, in integer arithmetic: 1000, 1013, 1026. The start must not
    // be tiny, because below 77 the division rounds the growth away and the loop would not end.
    for (std::uint64_t v = 1000; v < 1'000'000'000; v = v * 1013 / 1000) {
        values.push_back(v);
        histogram.record(v);
    }
    for (const double fraction : {0.5, 0.9, 0.99, 0.999}) {
        const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
        // The samples were added in ascending order, so the one of rank r sits at index r - 1
        // without sorting.
        const std::uint64_t truth = values[rank - 1];
        const std::uint64_t reported = histogram.percentile(fraction);
        EXPECT_GE(reported, truth) << fraction;
        EXPECT_LE(static_cast<double>(reported), static_cast<double>(truth) * (1.0 + 1.0 / 64)) << fraction;
    }
    EXPECT_EQ(histogram.count(), values.size());
    EXPECT_EQ(histogram.max(), values.back());
    EXPECT_EQ(histogram.min(), values.front());
}

TEST(HistogramTest, BucketsCoverEveryValueWithoutGaps) {
    // Each bucket starts right after the previous one ends, up to the largest value.
    std::uint64_t expectedStart = 0;
    std::size_t bucket = 0;
    // The last bucket ends at UINT64_MAX, where upperBound + 1 would wrap to 0, so the loop stops
    // before it and the check below the loop covers that bucket.
    for (; LatencyHistogram::upperBound(bucket) != UINT64_MAX; ++bucket) {
        ASSERT_EQ(LatencyHistogram::bucketOf(expectedStart), bucket);
        ASSERT_EQ(LatencyHistogram::bucketOf(LatencyHistogram::upperBound(bucket)), bucket);
        expectedStart = LatencyHistogram::upperBound(bucket) + 1;
    }
    EXPECT_EQ(LatencyHistogram::bucketOf(UINT64_MAX), bucket);
    LatencyHistogram histogram;
    histogram.record(UINT64_MAX);
    EXPECT_EQ(histogram.percentile(0.5), UINT64_MAX);
}

TEST(HistogramTest, MeanIsExact) {
    LatencyHistogram histogram;
    for (const std::uint64_t v : {100u, 200u, 600u}) {
        histogram.record(v);
    }
    EXPECT_DOUBLE_EQ(histogram.mean(), 300.0);
    // With no samples the mean is defined as 0, not the NaN that 0.0 / 0 would give.
    EXPECT_DOUBLE_EQ(LatencyHistogram().mean(), 0.0);
}

}  // namespace
}  // namespace hubrik::bench
