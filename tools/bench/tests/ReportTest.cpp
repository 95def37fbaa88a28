/*
 * Checks how the results of one run are written as CSV, JSON and plain text. The tests share one
 * passing sample result, change the fields they are about, and search the output for the fragments
 * that must follow. The format option then decides which of the writers formatReport uses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bench/Report.h"

namespace hubrik::bench {
namespace {

Results sampleResults() {
    Results r;
    r.options.clients = 50;
    r.options.publishers = 5;
    r.options.messages = 100;
    // 5 publishers x 100 messages = 500 sent, and each reaches the 49 other clients: 500 x 49 =
    // 24500. Over 0.5 s this makes the 49000 deliveries per second looked for in the CSV row.
    r.expected = 24500;
    r.delivered = 24500;
    r.sent = 500;
    r.runSeconds = 0.5;
    r.latency.p50Ns = 1500;
    r.latency.p99Ns = 2'000'000;
    r.latency.maxNs = 3'000'000;
    return r;
}

std::size_t count(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

TEST(ReportTest, CsvHasAHeaderAndOneRowOfTheSameWidth) {
    Results r = sampleResults();
    r.error = "timed out, badly";  // a comma must not add a column
    const std::string csv = formatCsv(r);
    const auto newline = csv.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string header = csv.substr(0, newline);
    const std::string row = csv.substr(newline + 1);
    EXPECT_EQ(count(csv, '\n'), 2u);
    EXPECT_EQ(count(header, ','), count(row, ',') - 1) << "one comma sits inside the quotes";
    EXPECT_NE(header.find("deliveries_per_s"), std::string::npos);
    EXPECT_NE(row.find("\"timed out, badly\""), std::string::npos);
    EXPECT_NE(row.find("49000.000"), std::string::npos) << row;
}

TEST(ReportTest, JsonIsOneObjectWithEscapedText) {
    Results r = sampleResults();
    // 500 short of the 24500 expected, which must appear as "lost":500 and make the run not ok.
    r.delivered = 24000;
    r.error = "said \"no\"\n";
    const std::string json = formatJson(r);
    EXPECT_EQ(json.front(), '{');
    EXPECT_EQ(json.substr(json.size() - 2), "}\n");
    EXPECT_EQ(count(json, '\n'), 1u);
    for (const std::string field : {"\"lost\":500", "\"ok\":false", "\"p50_us\":1.500",
                                    "\"p99_us\":2000.000", "\"server_rss_before_kib\":null",
                                    "\"error\":\"said \\\"no\\\"\\u000a\""}) {
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;
    }
}

TEST(ReportTest, TextSaysWhetherTheRunPassed) {
    Results r = sampleResults();
    EXPECT_NE(formatText(r).find("result       ok"), std::string::npos);
    EXPECT_NE(formatText(r).find("p99 2 ms"), std::string::npos) << formatText(r);
    // One message out of order fails the run even though every delivery arrived.
    r.outOfOrder = 1;
    EXPECT_FALSE(r.ok());
    EXPECT_NE(formatText(r).find("FAILED"), std::string::npos);
    r.serverRssBeforeKiB = 1000;
    r.serverRssAfterKiB = 2000;
    // Memory growth shared among the clients: (2000 - 1000) KiB / 50 = 20.
    EXPECT_DOUBLE_EQ(*r.rssPerClientKiB(), 20.0);
    EXPECT_NE(formatText(r).find("20.0 KiB per client"), std::string::npos);
}

TEST(ReportTest, FormatFollowsTheOption) {
    Results r = sampleResults();
    r.options.format = OutputFormat::Json;
    EXPECT_EQ(formatReport(r), formatJson(r));
    r.options.format = OutputFormat::Csv;
    EXPECT_EQ(formatReport(r), formatCsv(r));
}

}  // namespace
}  // namespace hubrik::bench
