// The real server with --monitor: a small lobby (one client with hostile info: markup, control
// bytes, invalid UTF-8; one that never shook hands) seen through every endpoint over loopback,
// and through the tools an operator points at it: promtool, a real Prometheus server and a
// headless browser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ExternalTool.h"
#include "ServerProcess.h"
#include "Version.h"
#include "support/ChildProcess.h"
#include "TestClient.h"

namespace hubrik::e2e {
namespace {

using namespace std::string_literals;
using monitor_test::findTool;
using monitor_test::runTool;
using monitor_test::TempDir;

/// Markup that would run script if it were ever treated as HTML, then a NUL, a bell, a
/// terminal escape, two bytes that are not UTF-8 (0xFF, and 0xC3 without its continuation).
const std::string kHostileInfo =
    "1~20~<img src=x onerror=\"document.body.dataset.pwned=1\"><script>document.title="
    "'pwned'</script>\0\a\x1b[31m\xff\xc3("s;
/// The same as the clients endpoint gives it: valid UTF-8 as is, the two stray bytes as the
/// code points U+00FF and U+00C3.
const std::string kHostileInfoJson =
    "1~20~<img src=x onerror=\"document.body.dataset.pwned=1\"><script>document.title="
    "'pwned'</script>\0\a\x1b[31m\xc3\xbf\xc3\x83("s;

std::uint16_t localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

class MonitoredServerTest : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--monitor", "127.0.0.1:0", "0"});
        const auto port = server_->port();
        ASSERT_TRUE(port);
        const auto line = server_->waitForLine(
            [](std::string_view text) { return text.starts_with("Monitor listening on "); });
        ASSERT_TRUE(line) << "no monitor line";
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line->text, match,
                                     std::regex(R"(Monitor listening on 127\.0\.0\.1:(\d+)\.)")))
            << line->text;
        monitorPort_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));

        ann_ = std::make_unique<TestClient>("127.0.0.1", *port);
        ann_->handshake("Ann");
        ASSERT_TRUE(server_->waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Ann"));
        mallory_ = std::make_unique<TestClient>("127.0.0.1", *port);
        mallory_->send("CC2~0~" + kHostileInfo + "\n");
        ASSERT_EQ(ann_->readLine().substr(0, 9), "CC2~2~~~1");
        ASSERT_EQ(mallory_->readLine(), "CL~0~1~~~~~1~20~Ann");
        ann_->send("SM~2~hello\n");
        ASSERT_EQ(mallory_->readLine(), "SM~1~hello");
        silent_ = std::make_unique<TestClient>("127.0.0.1", *port);
        ASSERT_TRUE(server_->waitForLine("Client connected. (CID=3)"));
        http_ = std::make_unique<httplib::Client>("127.0.0.1", monitorPort_);
        http_->set_read_timeout(std::chrono::seconds{10});
        waitUntilTheSendsAreCounted();
    }

    /// A writer counts a line once its send() has returned, which may be just after the
    /// client has read it: the tests look once the three lines read above are counted.
    void waitUntilTheSendsAreCounted() {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        while (std::chrono::steady_clock::now() < giveUp) {
            const auto response = http_->Get("/clients");
            if (response && response->status == 200) {
                const auto lobby = nlohmann::json::parse(response->body, nullptr, false);
                if (lobby.is_array() && lobby.size() == 3 && lobby[0]["lines_out"] == 1 &&
                    lobby[1]["lines_out"] == 2) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
    }

    void TearDown() override {
        // The server is still serving, and said nothing on standard error (where a sanitizer
        // would report).
        EXPECT_FALSE(server_->hasExited());
        EXPECT_TRUE(server_->errorLines().empty()) << server_->errorLines().front();
    }

    std::string monitorUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(monitorPort_) + path;
    }

    std::unique_ptr<ServerProcess> server_;
    std::uint16_t monitorPort_ = 0;
    std::unique_ptr<TestClient> ann_;
    std::unique_ptr<TestClient> mallory_;
    std::unique_ptr<TestClient> silent_;
    std::unique_ptr<httplib::Client> http_;
};

TEST_F(MonitoredServerTest, ClientsEndpointShowsEachClientAndHostileTextAsValidJson) {
    auto response = http_->Get("/clients");
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
    // Strict parsing: the body is valid JSON and valid UTF-8.
    const auto lobby = nlohmann::json::parse(response->body);
    ASSERT_EQ(lobby.size(), 3u) << response->body;

    const auto& ann = lobby[0];
    EXPECT_EQ(ann["id"], "1");
    EXPECT_EQ(ann["address"], "127.0.0.1");
    EXPECT_EQ(ann["port"], localPort(ann_->fd()));
    EXPECT_EQ(ann["handshaken"], true);
    EXPECT_EQ(ann["info"], "1~20~Ann");
    EXPECT_EQ(ann["status"], "~~~");
    EXPECT_FALSE(ann.contains("info_hex"));
    EXPECT_EQ(ann["version"], "1.20");
    EXPECT_EQ(ann["name"], "Ann");
    // Ann sent her handshake and one message, and was told of Mallory's arrival.
    EXPECT_EQ(ann["lines_in"], 2);
    EXPECT_EQ(ann["bytes_in"], std::string("CC2~0~1~20~Ann").size() + std::string("SM~2~hello").size());
    EXPECT_EQ(ann["lines_out"], 1);
    EXPECT_EQ(ann["queued_bytes"], 0);
    EXPECT_TRUE(std::regex_match(ann["connected_since"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    const auto& mallory = lobby[1];
    EXPECT_EQ(mallory["id"], "2");
    EXPECT_EQ(mallory["handshaken"], true);
    EXPECT_EQ(mallory["info"].get<std::string>(), kHostileInfoJson);
    EXPECT_EQ(mallory["info_hex"].get<std::string>().size(), kHostileInfo.size() * 2);
    // The name is what follows the version, mapped as the info is.
    EXPECT_EQ(mallory["version"], "1.20");
    EXPECT_EQ(mallory["name"].get<std::string>(), kHostileInfoJson.substr(5));
    EXPECT_EQ(mallory["name_hex"].get<std::string>().size(), (kHostileInfo.size() - 5) * 2);
    EXPECT_EQ(mallory["lines_out"], 2);  // the client list and Ann's message

    const auto& silent = lobby[2];
    EXPECT_EQ(silent["id"], "3");
    EXPECT_EQ(silent["handshaken"], false);
    EXPECT_EQ(silent["info"], "");
    EXPECT_FALSE(silent.contains("version"));  // an info that does not split has no parts
    EXPECT_FALSE(silent.contains("name"));
    EXPECT_EQ(silent["lines_in"], 0);
}

TEST_F(MonitoredServerTest, MetricsCountTheLobbyAndPassPromtool) {
    auto response = http_->Get("/metrics");
    ASSERT_TRUE(response);
    const std::string& body = response->body;
    for (const char* sample :
         {"\nhubrik_clients 3\n", "\nhubrik_clients_peak 3\n",
          "\nhubrik_connections_accepted_total 3\n", "\nhubrik_lines_received_total 3\n",
          "\nhubrik_lines_sent_total 3\n"}) {
        EXPECT_NE(body.find(sample), std::string::npos) << sample << " in\n" << body;
    }
    const auto promtool = findTool({"promtool"});
    if (!promtool) {
        GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    }
    const auto check = runTool({*promtool, "check", "metrics"}, body, std::chrono::seconds{30});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "");
}

TEST_F(MonitoredServerTest, HealthAndPageAnswer) {
    auto health = http_->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    auto page = http_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<table id=\"lobby\">"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
}

// The relay must win the processor over a busy scraper: every monitor thread runs behind
// the client threads, and no client thread inherits the monitor's lower priority.
TEST_F(MonitoredServerTest, MonitorThreadsRunBehindTheRelay) {
    ASSERT_TRUE(http_->Get("/clients"));  // the workers have started
    const std::string tasks = "/proc/" + std::to_string(server_->pid()) + "/task/";
    int monitorThreads = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        // After the name in parentheses: state, then 16 more fields; the 17th is the nice value.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 17; ++i) {
            fields >> field;
        }
        std::ifstream commFile(task.path() / "comm");
        std::string name;
        std::getline(commFile, name);
        if (name.starts_with("monitor")) {
            ++monitorThreads;
            EXPECT_EQ(field, "10") << name;
        } else {
            EXPECT_EQ(field, "0") << name;  // client threads, the console, the accept loop
        }
    }
    EXPECT_GE(monitorThreads, 3);
}

TEST_F(MonitoredServerTest, PrometheusScrapesTheMonitor) {
    const auto prometheus = findTool({"prometheus"});
    if (!prometheus) {
        GTEST_SKIP() << "prometheus not installed";
    }
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string config = dir.path() + "/prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                             "scrape_configs:\n  - job_name: hubrik\n    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << monitorPort_ << "']\n";
    const int port = monitor_test::freeLoopbackPort();
    // Killed by its pid when the test ends, however it ends.
    const support::ChildProcess running(
        std::vector<std::string>{*prometheus, "--config.file=" + config,
                                 "--storage.tsdb.path=" + dir.path() + "/data",
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(running.started()) << running.error();
    httplib::Client query("127.0.0.1", port);
    query.set_connection_timeout(std::chrono::seconds{1});
    query.set_read_timeout(std::chrono::seconds{5});
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto answer = query.Get("/api/v1/query?query=hubrik_clients")) {
            last = answer->body;
            const auto body = nlohmann::json::parse(answer->body, nullptr, false);
            if (!body.is_discarded() && body.value("status", "") == "success" &&
                !body["data"]["result"].empty()) {
                EXPECT_EQ(body["data"]["result"][0]["value"][1], "3") << answer->body;
                EXPECT_EQ(body["data"]["result"][0]["metric"]["job"], "hubrik");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
    }
    FAIL() << "no hubrik_clients series within 60 s; last answer: " << last << "\nlog:\n"
           << running.err();
}

TEST_F(MonitoredServerTest, BrowserShowsTheLobbyWithHostileInfoAsText) {
    const auto browser = findTool({"chromium-headless-shell", "chromium"});
    if (!browser) {
        GTEST_SKIP() << "no headless Chromium installed";
    }
    const TempDir profile;
    ASSERT_FALSE(profile.path().empty());
    const auto run = runTool(
        {*browser, "--headless", "--no-sandbox", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--user-data-dir=" + profile.path(), "--virtual-time-budget=5000",
         "--dump-dom", monitorUrl("/")},
        "", std::chrono::seconds{90});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string& dom = run.output;
    // The table was built by the script from the clients endpoint: one row per client.
    for (const char* row : {"<tr data-id=\"1\">", "<tr data-id=\"2\">",
                            "<tr data-id=\"3\" class=\"pending\">"}) {
        EXPECT_NE(dom.find(row), std::string::npos) << row << " in\n" << dom;
    }
    // The info split into version and name; the status placeholder shown as no status.
    EXPECT_NE(dom.find("<tr data-id=\"1\"><td>1</td><td class=\"version\">1.20</td>"
                       "<td class=\"text\">Ann</td><td class=\"text empty\"></td>"),
              std::string::npos)
        << dom;
    EXPECT_EQ(dom.find("~~~"), std::string::npos);
    // The hostile name is text in its cell, its control bytes shown as symbols (U+2400 for
    // NUL, U+2407 for the bell, U+241B for escape) and the stray bytes as U+00FF and U+00C3.
    EXPECT_NE(dom.find("<td class=\"version\">1.20</td>"
                       "<td class=\"text\">&lt;img src=x onerror=\"document.body.dataset."
                       "pwned=1\"&gt;&lt;script&gt;document.title='pwned'&lt;/script&gt;"
                       "\xE2\x90\x80\xE2\x90\x87\xE2\x90\x9B[31m\xC3\xBF\xC3\x83(</td>"),
              std::string::npos)
        << dom;
    // The client that never shook hands has an info that does not split: shown whole.
    EXPECT_NE(dom.find("<td class=\"version\"></td><td class=\"text whole\"></td>"),
              std::string::npos)
        << dom;
    // Nothing of it became markup, and nothing of it ran.
    EXPECT_EQ(dom.find("<img"), std::string::npos);
    EXPECT_EQ(dom.find("data-pwned"), std::string::npos);
    EXPECT_NE(dom.find("<title>Hubrik Server</title>"), std::string::npos);
    EXPECT_EQ(dom.find("No answer from the server"), std::string::npos);
}

/// One request on the admin socket at `path`, and its answer line; empty when none came.
std::string askAdmin(const std::string& path, const std::string& request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string line = request + "\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{10};
            pollfd readable{fd, POLLIN, 0};
            char buffer[4096];
            while (answer.find('\n') == std::string::npos &&
                   std::chrono::steady_clock::now() < giveUp && ::poll(&readable, 1, 1000) >= 0) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got == 0) {
                    break;
                }
                if (got > 0) {
                    answer.append(buffer, static_cast<std::size_t>(got));
                }
            }
        }
    }
    ::close(fd);
    return answer;
}

/// The headless browser's view of the page at `url` once its script has run, with the
/// browser in the time zone `zone`; empty when no browser is installed.
std::optional<monitor_test::ToolResult> browse(const std::string& url, const std::string& zone) {
    const auto browser = findTool({"chromium-headless-shell", "chromium"});
    const auto env = findTool({"env"});
    if (!browser || !env) {
        return std::nullopt;
    }
    const TempDir profile;
    return runTool({*env, "TZ=" + zone, "LANG=en_US.UTF-8", *browser, "--headless",
                    "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run",
                    "--lang=en-US", "--user-data-dir=" + profile.path(),
                    "--virtual-time-budget=5000", "--dump-dom", url},
                   "", std::chrono::seconds{90});
}

// A lobby an operator has acted on: a throttled client, refusals for two reasons, a kick, a
// ban with markup in its reason, an info that does not split. The page answers the
// operator's questions from it, every answer as text, in the viewer's time zone.
TEST(OperatedMonitorTest, PageShowsVersionLimitsRefusalsBansAndTimesInTheViewersZone) {
    const TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string adminPath = dir.path() + "/admin.sock";
    ServerProcess server({"--monitor", "127.0.0.1:0", "--admin-socket", adminPath,
                          "--line-rate", "1", "--max-per-address", "9", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    const auto line = server.waitForLine(
        [](std::string_view text) { return text.starts_with("Monitor listening on "); });
    ASSERT_TRUE(line);
    ASSERT_TRUE(server.waitForLine(
        [](std::string_view text) { return text.starts_with("Admin socket listening on "); }));
    const auto monitorPort =
        static_cast<std::uint16_t>(std::stoi(line->text.substr(line->text.rfind(':') + 1)));

    TestClient ann("127.0.0.1", *port);
    ann.handshake("Ann");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Ann"));
    TestClient bob("127.0.0.1", *port);
    bob.handshake("Bob");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Bob"));
    bob.send("PC~0~no version here\n");
    TestClient carol("127.0.0.1", *port);
    carol.handshake("Carol");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Carol"));
    // More lines than the line rate lets through at once.
    ann.send("QC~0~busy\nQC~0~busy\nQC~0~Ready to play\n");
    TestClient old("127.0.0.1", *port);
    old.send("CC2~0~1~19~Old\n");
    ASSERT_TRUE(server.waitForLine([](std::string_view text) {
        return text.find("INCOMPATIBLE CLIENT") != std::string_view::npos;
    }));

    const std::string hostileReason = "<img src=x onerror=alert(1)> & co";
    EXPECT_NE(askAdmin(adminPath, "kick 3 --reason spam").find("\"ok\":true"), std::string::npos);
    EXPECT_NE(askAdmin(adminPath, "ban 127.0.0.2 --reason \"" + hostileReason + "\"")
                  .find("\"ok\":true"),
              std::string::npos);
    TestClient banned("127.0.0.1", *port, TestClient::Options{.sourceAddress = "127.0.0.2"});
    ASSERT_TRUE(server.waitForLine("Connection refused: banned 127.0.0.2."));

    httplib::Client http("127.0.0.1", monitorPort);
    http.set_read_timeout(std::chrono::seconds{10});
    // The counts are in once Ann's last status has come through the line rate.
    nlohmann::json history;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{15};
    for (;;) {
        const auto answer = http.Get("/history");
        ASSERT_TRUE(answer);
        history = nlohmann::json::parse(answer->body);
        const auto clients = nlohmann::json::parse(http.Get("/clients")->body);
        if (history["totals"]["throttled"].get<int>() >= 1 && history["totals"]["kicks"] == 1 &&
            clients.size() == 2 && clients[0]["status"] == "Ready to play" &&
            clients[1]["info"] == "no version here") {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << history.dump() << clients.dump();
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    EXPECT_EQ(history["refusals"]["banned"], 1);
    EXPECT_EQ(history["refusals"]["version"], 1);
    EXPECT_EQ(history["totals"]["bans_set"], 1);
    EXPECT_EQ(history["bans"]["list"][0]["reason"], hostileReason);

    const auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    for (const std::string& sample :
         {"hubrik_build_info{version=\"" + std::string(build::kVersion) + "\"} 1",
          std::string("hubrik_ready 1"), std::string("hubrik_max_clients 32766"),
          std::string("hubrik_kicks_total 1"), std::string("hubrik_bans_in_force 1"),
          std::string("hubrik_refusals_total{reason=\"banned\"} 1"),
          std::string("hubrik_console_backlog_limit_bytes 4194304")}) {
        EXPECT_NE(metrics->body.find("\n" + sample + "\n"), std::string::npos) << sample;
    }
    for (const char* reason : {"peer_gone", "send_timeout", "other"}) {
        EXPECT_NE(metrics->body.find(std::string("\nhubrik_send_failures_total{reason=\"") +
                                     reason + "\"} "),
                  std::string::npos)
            << reason;
    }
    if (const auto promtool = findTool({"promtool"})) {
        const auto check =
            runTool({*promtool, "check", "metrics"}, metrics->body, std::chrono::seconds{30});
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_EQ(check.output, "");
    }

    // Half an hour off UTC, so a page that showed the server's zone, or UTC, would differ.
    const auto run = browse("http://127.0.0.1:" + std::to_string(monitorPort) + "/",
                            "Asia/Kolkata");
    if (!run) {
        GTEST_SKIP() << "no headless Chromium installed";
    }
    ASSERT_EQ(run->status, 0) << run->output;
    const std::string& dom = run->output;
    const auto has = [&dom](const std::string& text) {
        return dom.find(text) != std::string::npos;
    };
    const auto matches = [&dom](const std::string& pattern) {
        return std::regex_search(dom, std::regex(pattern));
    };
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d GMT\+5:30)";
    EXPECT_TRUE(has("<span id=\"version\">Version " + std::string(build::kVersion) + "</span>"))
        << dom;
    EXPECT_TRUE(has("<span id=\"ready\" class=\"ready\">Ready</span>")) << dom;
    EXPECT_TRUE(matches("Updated " + stamp)) << dom;
    EXPECT_TRUE(matches("Started " + stamp + ", up \\d+s")) << dom;
    // The browser's own name for the zone (its tables may keep the older Asia/Calcutta).
    EXPECT_TRUE(matches(R"(Times in Asia/(Kolkata|Calcutta) \(GMT\+5:30\))")) << dom;
    // The time axis: marks every two minutes of local time under each chart.
    const std::regex tick(R"(<span style="left: [0-9.]+%;">\d\d:\d[02468]</span>)");
    const auto ticks = std::distance(std::sregex_iterator(dom.begin(), dom.end(), tick),
                                     std::sregex_iterator());
    EXPECT_GE(ticks, 8) << dom;  // four or five under each of the two charts

    const auto total = [](const std::string& label, const std::string& value) {
        return "<div data-total=\"" + label + "\"><strong>" + value + "</strong>";
    };
    for (const auto& [label, value] :
         std::vector<std::pair<std::string, std::string>>{{"Kicks", "1"}, {"Bans set", "1"},
                                                           {"Bans in force", "1"},
                                                           {"Refused", "2"},
                                                           {"Send failures", "0"}}) {
        EXPECT_TRUE(has(total(label, value))) << label << " in\n" << dom;
    }
    EXPECT_TRUE(matches("<div data-total=\"Throttled\"><strong>[1-9]")) << dom;
    for (const char* reason : {"banned", "version"}) {
        EXPECT_TRUE(matches(std::string("<td class=\"reason\">") + reason +
                            "</td><td class=\"muted\">[^<]*</td><td class=\"num\">1</td>"))
            << reason;
    }
    EXPECT_TRUE(matches("<td class=\"reason\">peer_gone</td>")) << dom;
    // The live limits with their values, and the fixed ones beside them.
    EXPECT_TRUE(matches(R"(<tr data-limit="line-rate">.*?<td class="num">1</td><td class="live">)"));
    EXPECT_TRUE(matches(R"(<tr data-limit="max-per-address">.*?<td class="num">9</td>)"));
    EXPECT_TRUE(matches(R"(<tr data-limit="send-timeout-seconds">.*?<td class="num">5</td><td class="fixed">)"));
    // The ban, its reason as text.
    EXPECT_TRUE(matches("<td>127\\.0\\.0\\.2</td><td>never</td><td>" + stamp +
                        " by uid \\d+</td><td class=\"text\">&lt;img src=x "
                        "onerror=alert\\(1\\)&gt; &amp; co</td>"))
        << dom;
    EXPECT_FALSE(has("<img"));
    // Ann split, with her status; Bob's info does not split and is shown whole.
    EXPECT_TRUE(has("<td class=\"version\">1.20</td><td class=\"text\">Ann</td>"
                    "<td class=\"text\">Ready to play</td>"))
        << dom;
    EXPECT_TRUE(has("<td class=\"version\"></td><td class=\"text whole\">no version here</td>"
                    "<td class=\"text empty\"></td>"))
        << dom;
    EXPECT_TRUE(server.errorLines().empty()) << server.errorLines().front();
}

// A client that takes nothing is dropped at the send timeout, and counted as that: the
// reason an alert is written on, apart from clients that simply left.
TEST(SendFailureMetricsTest, AClientThatTakesNothingCountsAsASendTimeout) {
    ServerProcess server({"--monitor", "127.0.0.1:0", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    const auto line = server.waitForLine(
        [](std::string_view text) { return text.starts_with("Monitor listening on "); });
    ASSERT_TRUE(line);
    const auto monitorPort =
        static_cast<std::uint16_t>(std::stoi(line->text.substr(line->text.rfind(':') + 1)));
    TestClient stuck("127.0.0.1", *port, TestClient::Options{.receiveBufferBytes = 4096});
    stuck.handshake("Stuck");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Stuck"));
    TestClient talker("127.0.0.1", *port);
    talker.handshake("Talker");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Talker"));

    httplib::Client http("127.0.0.1", monitorPort);
    http.set_read_timeout(std::chrono::seconds{10});
    const auto failures = [&http](const char* reason) -> std::optional<std::string> {
        const auto metrics = http.Get("/metrics");
        if (!metrics) {
            return std::nullopt;
        }
        const std::string series =
            std::string("\nhubrik_send_failures_total{reason=\"") + reason + "\"} ";
        const auto at = metrics->body.find(series);
        if (at == std::string::npos) {
            return std::nullopt;
        }
        const auto start = at + series.size();
        return metrics->body.substr(start, metrics->body.find('\n', start) - start);
    };
    // The send timeout is a few seconds; the talker keeps the stuck client's queue full.
    const std::string lines = "SM~1~" + std::string(8000, 'y') + "\n";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    while (failures("send_timeout") != "1" && std::chrono::steady_clock::now() < giveUp) {
        (void)talker.sendAvailable(lines, std::chrono::milliseconds(100));
    }
    EXPECT_EQ(failures("send_timeout"), "1");
    EXPECT_EQ(failures("peer_gone"), "0");
    EXPECT_EQ(failures("other"), "0");
}

TEST(ProxiedMonitorTest, ClientsShowTheHeadersAddressAndMetricsCountBadHeaders) {
    ServerProcess server({"--monitor", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1", "0"});
    const auto port = server.port();
    ASSERT_TRUE(port);
    const auto line = server.waitForLine(
        [](std::string_view text) { return text.starts_with("Monitor listening on "); });
    ASSERT_TRUE(line);
    const auto monitorPort =
        static_cast<std::uint16_t>(std::stoi(line->text.substr(line->text.rfind(':') + 1)));
    TestClient ann("127.0.0.1", *port);
    ann.send("PROXY TCP4 192.0.2.7 198.51.100.1 40000 5500\r\nCC2~0~1~20~Ann\n");
    ASSERT_TRUE(server.waitForLine("(INCOMING) MsgType=CC2 toCID=0 Buffer=1~20~Ann"));
    TestClient bad("127.0.0.1", *port);
    bad.send("PROXY TCP4 192.0.2.7\r\n");
    EXPECT_TRUE(bad.expectClosed());

    httplib::Client http("127.0.0.1", monitorPort);
    http.set_read_timeout(std::chrono::seconds{10});
    const auto clients = http.Get("/clients");
    ASSERT_TRUE(clients);
    const auto lobby = nlohmann::json::parse(clients->body);
    ASSERT_EQ(lobby.size(), 1U);
    EXPECT_EQ(lobby[0]["address"], "192.0.2.7");
    EXPECT_EQ(lobby[0]["port"], 40000);
    const auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    for (const char* sample : {"\nhubrik_refusals_total{reason=\"proxy_header\"} 1\n",
                               "\nhubrik_event_log_lost_total 0\n"}) {
        EXPECT_NE(metrics->body.find(sample), std::string::npos) << sample;
    }
}

}  // namespace
}  // namespace hubrik::e2e
