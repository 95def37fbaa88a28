// The monitor's HTTP side in-process: endpoints, headers, bounds, and the metrics page checked
// by Prometheus's own promtool where it is installed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ios>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ExternalTool.h"
#include "Version.h"
#include "monitor/Monitor.h"
#include "server/HubrikServ.h"
#include "server/LiveLimits.h"
#include "stats/Counters.h"

namespace hubrik::monitor {
namespace {

using monitor_test::findTool;
using monitor_test::runTool;

// Runs a monitor inside the test process and asks it over loopback HTTP, comparing the answers
// with state the tests change directly. SetUp builds the monitor before the client, which needs
// its port; a test then changes the readiness flag, the registered handlers, the live limits or
// the counters and reads an endpoint again. The flag and the sockets belong to the fixture.
// Handlers, limits and counters are reached through static or namespace functions and outlast a
// test, so handlers are removed in TearDown, limits are set back within the test, and counts are
// compared with values read beforehand.
class MonitorEndpointTest : public testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so the client below has to ask the monitor
        // which one it got. The callback reads the flag anew at each call, which is how a test
        // changes readiness while the monitor runs.
        monitor_ = std::make_unique<Monitor>("127.0.0.1", 0, [this] { return healthy_.load(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", monitor_->port());
        client_->set_connection_timeout(std::chrono::seconds{5});
        client_->set_read_timeout(std::chrono::seconds{10});
    }
    void TearDown() override {
        // The handler registry is not part of the fixture. A handler left in it would still be
        // listed in the next test of this process, where the lobby test expects exactly two
        // clients.
        for (const auto& handler : registered_) {
            HubrikServ::removeHandler(*handler);
        }
    }

    /// A handler on one end of a socket pair, registered but not started.
    void registerHandler(const std::string& cid) {
        int fds[2];
        // A failed ASSERT here leaves this helper but not the test that called it. The caller goes
        // on with a client too few, which the lobby test then catches by its size check.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The far end is kept so that the handler's connection stays open for the whole test.
        peers_.emplace_back(fds[1]);
        auto handler = CommHandler::create(cid, net::Socket(fds[0]));
        HubrikServ::addClient(handler);
        registered_.push_back(handler);
    }

    // The result is false when no answer came at all, such as on a refused connection or a
    // timeout. Callers test it before using `->`; an HTTP error such as 404 still counts as an
    // answer.
    httplib::Result get(const std::string& path) { return client_->Get(path.c_str()); }

    // Atomic because the test thread writes it while the monitor answers on another thread: get()
    // blocks the test thread until the answer is there. It is declared before the monitor so that
    // it is destroyed after it, as the monitor's callback refers to it.
    std::atomic<bool> healthy_{true};
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<httplib::Client> client_;

private:
    std::vector<net::Socket> peers_;
    std::vector<CommHandlerPtr> registered_;
};

TEST_F(MonitorEndpointTest, HealthFollowsWhetherTheServerAccepts) {
    auto ok = get("/healthz");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "ok\n");
    healthy_ = false;
    auto stopping = get("/healthz");
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->status, 503);
}

TEST_F(MonitorEndpointTest, MetricsHaveHelpAndTypeForEveryFamily) {
    auto metrics = get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The pattern takes a name, optional labels and a plain decimal value, so a negative value, an
    // exponent, a timestamp or an empty line fails. For
    // `hubrik_send_failures_total{reason="other"} 0` the first group is the name without its
    // labels, which is what the HELP and TYPE lines carry.
    const std::string& body = metrics->body;
    // Every sample's family has both lines before it.
    const std::regex sampleLine(R"(^([a-z_]+)(\{[^}]*\})? [0-9.]+$)");
    std::istringstream lines(body);
    int samples = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.starts_with("#")) {
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, match, sampleLine)) << line;
        EXPECT_NE(body.find("# HELP " + match[1].str() + " "), std::string::npos) << line;
        EXPECT_NE(body.find("# TYPE " + match[1].str() + " "), std::string::npos) << line;
        ++samples;
    }
    // Without a minimum, an empty page would pass the loop above without a single check.
    EXPECT_GE(samples, 15);
    for (const char* family :
         {"hubrik_connections_accepted_total", "hubrik_lines_received_total", "hubrik_clients",
          "hubrik_clients_peak", "hubrik_console_backlog_bytes", "hubrik_threads",
          "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
          "process_start_time_seconds", "process_cpu_seconds_total"}) {
        // The newline before and the space after pin the whole name at the start of a line.
        // `hubrik_clients` is therefore not satisfied by `hubrik_clients_peak`, nor by its own
        // HELP line, where the name follows a space.
        EXPECT_NE(body.find("\n" + std::string(family) + " "), std::string::npos) << family;
    }

    // This comes last because the skip ends the test. The checks above have run by then, and a
    // failure among them still fails the test.
    const auto promtool = findTool({"promtool"});
    if (!promtool) {
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    }
    const auto check = runTool({*promtool, "check", "metrics"}, body, std::chrono::seconds{30});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "") << "promtool has remarks";
}

/// The value of the sample `series` (name and labels as written) in a metrics body; none when
/// it has no such line.
std::optional<double> sampleValue(const std::string& body, const std::string& series) {
    // Matching from the line break to the space keeps HELP and TYPE lines and longer names out.
    // With `hubrik_ready` and a line `hubrik_ready 1`, the text after the match starts at `1`.
    const std::string start = "\n" + series + " ";
    const auto at = body.find(start);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // stod stops at the first character that cannot belong to the number, here the end of the
    // line, so the rest of the page does no harm. Text that is no number makes it throw, which
    // fails the test.
    return std::stod(body.substr(at + start.size()));
}

// The gauges alert rules are written on: each follows the state it names, read live.
TEST_F(MonitorEndpointTest, MetricsNameTheVersionReadinessLiveClientLimitAndConsoleBound) {
    // A missing answer becomes an empty page, in which no sample is found. The comparisons below
    // then fail as unequal instead of dereferencing an empty result.
    const auto metrics = [this] {
        auto answer = get("/metrics");
        return answer ? answer->body : std::string();
    };
    std::string body = metrics();
    EXPECT_EQ(sampleValue(body, "hubrik_build_info{version=\"" + std::string(build::kVersion) +
                                    "\"}"),
              1.0)
        << body;
    EXPECT_EQ(sampleValue(body, "hubrik_ready"), 1.0);
    EXPECT_EQ(sampleValue(body, "hubrik_max_clients"), limits::current().maxClients);
    EXPECT_EQ(sampleValue(body, "hubrik_console_backlog_limit_bytes"), 4.0 * 1024 * 1024);
    EXPECT_TRUE(sampleValue(body, "hubrik_console_backlog_bytes"));

    healthy_ = false;  // draining or stopping
    // The limits are shared by the whole process. The old value is put back as soon as the page
    // has been read, and the checks then use the copy taken while the limit was 7. `set` returns
    // nothing when it succeeds and an error otherwise.
    const unsigned before = limits::current().maxClients;
    ASSERT_EQ(limits::set("max-clients", "7"), std::nullopt);
    body = metrics();
    ASSERT_EQ(limits::set("max-clients", std::to_string(before)), std::nullopt);
    EXPECT_EQ(sampleValue(body, "hubrik_ready"), 0.0);
    EXPECT_EQ(sampleValue(body, "hubrik_max_clients"), 7.0);
}

// An ordinary departure must not look like a fault: each failed write counts under its own
// reason, and the family has no unlabelled total that would count them twice in a sum.
TEST_F(MonitorEndpointTest, SendFailuresAreCountedByReason) {
    const auto failures = [this](const char* reason) {
        auto answer = get("/metrics");
        return sampleValue(answer ? answer->body : std::string(),
                           std::string("hubrik_send_failures_total{reason=\"") + reason + "\"}");
    };
    // Other tests in this process may already have counted failures, so the checks below look at
    // the increase. The four errors reported here add two for peer_gone, one for send_timeout and
    // one for other, hence four in the total.
    const auto peerGone = failures("peer_gone");
    const auto timedOut = failures("send_timeout");
    const auto other = failures("other");
    ASSERT_TRUE(peerGone && timedOut && other);
    const auto total = counters::total(counters::Counter::kSendFailures);
    counters::sendFailed(std::make_error_code(std::errc::broken_pipe));
    counters::sendFailed(std::make_error_code(std::errc::connection_reset));
    counters::sendFailed(std::make_error_code(std::errc::timed_out));
    counters::sendFailed(std::make_error_code(std::errc::no_buffer_space));
    EXPECT_EQ(failures("peer_gone"), *peerGone + 2);
    EXPECT_EQ(failures("send_timeout"), *timedOut + 1);
    EXPECT_EQ(failures("other"), *other + 1);
    // The console's total goes on counting them all.
    EXPECT_EQ(counters::total(counters::Counter::kSendFailures), total + 4);
    auto answer = get("/metrics");
    ASSERT_TRUE(answer);
    // A labelled sample has `{` straight after the name, so the name followed by a space can match
    // only an unlabelled one.
    EXPECT_EQ(answer->body.find("\nhubrik_send_failures_total "), std::string::npos);
}

TEST(SendFailureReasonTest, SortsEachErrorAWriteCanEndWith) {
    using counters::Counter;
    // EPIPE appears in both the generic and the system category because two error codes are equal
    // only if their categories are too; the sorting has to recognise the meaning, not one exact
    // code. An unreachable host counts as a peer that left, while a network that is down on this
    // side counts as other, as does a stream error from a category of its own.
    const std::vector<std::pair<std::error_code, Counter>> cases{
        {std::make_error_code(std::errc::broken_pipe), Counter::kSendFailedPeerGone},
        {std::make_error_code(std::errc::connection_reset), Counter::kSendFailedPeerGone},
        {std::make_error_code(std::errc::connection_aborted), Counter::kSendFailedPeerGone},
        {std::make_error_code(std::errc::not_connected), Counter::kSendFailedPeerGone},
        {std::make_error_code(std::errc::host_unreachable), Counter::kSendFailedPeerGone},
        {{EPIPE, std::system_category()}, Counter::kSendFailedPeerGone},
        {std::make_error_code(std::errc::timed_out), Counter::kSendFailedTimeout},
        {std::make_error_code(std::errc::bad_file_descriptor), Counter::kSendFailedOther},
        {std::make_error_code(std::errc::no_buffer_space), Counter::kSendFailedOther},
        {std::make_error_code(std::errc::network_down), Counter::kSendFailedOther},
        {std::make_error_code(std::io_errc::stream), Counter::kSendFailedOther},
    };
    for (const auto& [error, reason] : cases) {
        EXPECT_EQ(counters::sendFailureReason(error), reason) << error.message();
    }
}

TEST_F(MonitorEndpointTest, LobbyListsRegisteredClientsInArrivalOrder) {
    // The ids run against the arrival order on purpose: a list sorted by id, as number or as text,
    // would put 3 first and fail.
    registerHandler("7");
    registerHandler("3");
    auto clients = get("/clients");
    ASSERT_TRUE(clients);
    EXPECT_EQ(clients->get_header_value("Content-Type"), "application/json");
    const auto lobby = nlohmann::json::parse(clients->body);
    ASSERT_EQ(lobby.size(), 2u);
    EXPECT_EQ(lobby[0]["id"], "7");
    EXPECT_EQ(lobby[1]["id"], "3");
    // The handlers were never started, so nothing has been read from their sockets and the counts
    // must be zero.
    EXPECT_EQ(lobby[0]["handshaken"], false);
    EXPECT_EQ(lobby[0]["lines_in"], 0);
    EXPECT_EQ(lobby[0]["queued_bytes"], 0);
    EXPECT_TRUE(std::regex_match(lobby[0]["connected_since"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(MonitorEndpointTest, StatusPageLoadsNothingFromElsewhereAndAllowsNoInlineScript) {
    auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    const std::string csp = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    // Every script and style comes from the monitor itself.
    EXPECT_EQ(page->body.find("http"), std::string::npos);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    // The tag is left open in the search so that further attributes may follow the source.
    EXPECT_NE(page->body.find(R"(<script src="/app.js")"), std::string::npos);
    for (const char* path : {"/app.js", "/app.css"}) {
        auto asset = get(path);
        ASSERT_TRUE(asset) << path;
        EXPECT_EQ(asset->status, 200) << path;
        EXPECT_FALSE(asset->body.empty()) << path;
    }
    // The script sets client text as text: it never writes markup.
    const std::string script = get("/app.js")->body;
    // This is a plain text search, so even a mention of one of these names in a comment of the
    // script fails the test.
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"}) {
        EXPECT_EQ(script.find(sink), std::string::npos) << sink;
    }
}

TEST_F(MonitorEndpointTest, HistoryHasTotalsAndASampleFromTheStart) {
    auto history = get("/history");
    ASSERT_TRUE(history);
    const auto body = nlohmann::json::parse(history->body);
    EXPECT_EQ(body["window_seconds"], 600);
    // SetUp has only just built the monitor and nothing waits here, so the first sample has to be
    // there at once.
    EXPECT_GE(body["samples"].size(), 1u);
    EXPECT_TRUE(body["totals"].contains("lines_in"));
    EXPECT_TRUE(body["totals"].contains("console_backlog_bytes"));
}

// The page's questions answered by the history endpoint, in fields of their own beside the
// older ones.
TEST_F(MonitorEndpointTest, HistorySaysWhatRunsSinceWhenUnderWhichLimitsAndWhatWasTurnedAway) {
    const auto read = [this] {
        auto answer = get("/history");
        return answer ? nlohmann::json::parse(answer->body) : nlohmann::json();
    };
    nlohmann::json body = read();
    // This refers into `body` and is valid only until `body` is read again further down. Checks on
    // the server part belong before that.
    const auto& server = body["server"];
    EXPECT_EQ(server["version"], build::kVersion);
    EXPECT_EQ(server["ready"], true);
    EXPECT_TRUE(std::regex_match(server["started_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_LE(server["start_time"].get<double>(), body["now"].get<double>());
    EXPECT_GE(server["uptime_seconds"].get<double>(), 0);

    // The live limits by the names `set` takes, read as they are now; the fixed ones beside.
    EXPECT_EQ(body["limits"]["live"], limits::inForce());
    EXPECT_EQ(body["limits"]["fixed"]["send-timeout-seconds"], 5);
    EXPECT_EQ(body["limits"]["fixed"]["max-line-bytes"], 65536);
    EXPECT_EQ(body["limits"]["fixed"]["console-backlog-limit-bytes"], 4 * 1024 * 1024);
    const unsigned before = limits::current().lineRate;
    ASSERT_EQ(limits::set("line-rate", "9"), std::nullopt);
    body = read();
    // Restored before the check, for the limit holds for the whole process.
    ASSERT_EQ(limits::set("line-rate", std::to_string(before)), std::nullopt);
    EXPECT_EQ(body["limits"]["live"]["line-rate"], 9);

    // Every reason the metrics have, under the same name, and the counts beside the totals.
    for (const char* reason : {"no_free_id", "client_limit", "per_address", "version",
                               "handshake", "waiting", "proxy_header", "banned", "draining"}) {
        EXPECT_TRUE(body["refusals"].contains(reason)) << reason;
    }
    // These are copies, not references, so they survive the next reading of `body` and serve as
    // the starting values for the three counts raised below.
    const auto banned = body["refusals"]["banned"].get<std::uint64_t>();
    const auto peerGone = body["send_failures"]["peer_gone"].get<std::uint64_t>();
    const auto throttled = body["totals"]["throttled"].get<std::uint64_t>();
    counters::refused(counters::Counter::kRefusedBanned);
    counters::sendFailed(std::make_error_code(std::errc::connection_reset));
    counters::add(counters::Counter::kThrottled);
    body = read();
    EXPECT_EQ(body["refusals"]["banned"], banned + 1);
    EXPECT_EQ(body["send_failures"]["peer_gone"], peerGone + 1);
    EXPECT_EQ(body["totals"]["throttled"], throttled + 1);
    for (const char* total : {"kicks", "bans_set", "bans_in_force", "send_failures"}) {
        EXPECT_TRUE(body["totals"].contains(total)) << total;
    }
    // No admin socket and no ban file here: no ban can exist, and no list is given.
    EXPECT_EQ(body["bans"]["enabled"], false);
    EXPECT_FALSE(body["bans"].contains("list"));

    // Changed last, because the checks above expect a server that is ready.
    healthy_ = false;
    EXPECT_EQ(read()["server"]["ready"], false);
}

TEST_F(MonitorEndpointTest, RefusesUnknownPathsAndLargeBodies) {
    auto unknown = get("/admin");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // The body is 65536 bytes. The test asks for an answer, not a dropped connection, and leaves
    // open which refusal status it carries.
    auto large = client_->Post("/metrics", std::string(64 * 1024, 'x'), "text/plain");
    ASSERT_TRUE(large);
    EXPECT_NE(large->status, 200);
}

TEST_F(MonitorEndpointTest, IdleConnectionsBeyondTheWorkersDelayAScrapeOnlyUntilTheyTimeOut) {
    // As many silent connections as workers and queue together: they hold the monitor,
    // never anything else, and are dropped at the read timeout.
    std::vector<net::Socket> idle;
    // The sockets send nothing and stay open in `idle` until the test ends, so a place in the
    // monitor comes free through its own timeout and not because a client hung up.
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(monitor_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        idle.emplace_back(fd);
    }
    // The clock starts once the silent connections stand, so it measures just the wait of the
    // request behind them. The bound equals the client's read timeout from SetUp.
    const auto start = std::chrono::steady_clock::now();
    auto health = get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds{10});
}

TEST(MonitorAddressTest, ServesOnIpv6Loopback) {
    std::unique_ptr<Monitor> monitor;
    // Only the construction is inside the try: a host without IPv6 loopback skips the test, while
    // a monitor that starts but does not answer still fails it.
    try {
        monitor = std::make_unique<Monitor>("::1", 0, [] { return true; });
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no IPv6 loopback: " << error.what();
    }
    httplib::Client client("::1", monitor->port());
    auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok\n");
}

TEST(MonitorAddressTest, RefusesAnAddressItCannotBind) {
    const Monitor first("127.0.0.1", 0, [] { return true; });
    // `first` is still alive and holds its port, so a second monitor on the same address and port
    // must throw and not share it.
    EXPECT_THROW(Monitor("127.0.0.1", first.port(), [] { return true; }), std::runtime_error);
    EXPECT_THROW(Monitor("192.0.2.1", 0, [] { return true; }), std::runtime_error);
}

}  // namespace
}  // namespace hubrik::monitor
