// The real server with --monitor against scrapers that try to hold it: requests far too long,
// headers dripped a byte at a time, one address taking every connection, and the ordinary
// keep-alive and pipelined scrapes that must stay quick and in order meanwhile. Raw sockets
// over loopback, so every byte the monitor sees is the test's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "support/Waiting.h"

namespace hubrik::e2e {
namespace {

/// How long a request may take to send its headers (the monitor's header deadline).
constexpr std::chrono::seconds kHeaderDeadline{5};
constexpr int kConnectionsPerAddress = 16;

std::optional<long> residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return std::nullopt;
}

struct HttpAnswer {
    int status = 0;
    std::string headers;  ///< as sent, lower-cased names not assumed
    std::string body;

    [[nodiscard]] std::string header(const std::string& name) const {
        const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
        std::smatch match;
        return std::regex_search(headers, match, line) ? match[1].str() : std::string();
    }
};

/// One monitor connection, byte for byte: what it sends is all the monitor sees.
class RawHttp {
public:
    explicit RawHttp(std::uint16_t port, const std::string& from = "127.0.0.1")
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        (void)::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    }
    ~RawHttp() { ::close(fd_); }
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    /// Sends `head`, then `filler` repeated up to `fillerBytes`, then `tail`, reading as it
    /// goes: stops sending once an answer arrives or the monitor closes. Returns the bytes
    /// sent.
    std::size_t sendWhileListening(const std::string& head, const std::string& filler,
                                   std::size_t fillerBytes, const std::string& tail,
                                   milliseconds timeout = kPatience) {
        const auto deadline = support::deadlineAfter(timeout);
        std::size_t sent = 0;
        const std::size_t total = head.size() + fillerBytes + tail.size();
        std::string chunk;
        while (sent < total && !ended_ && inbox_.empty() && Clock::now() < deadline) {
            pollfd wait{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&wait, 1, 50) <= 0) {
                continue;
            }
            if ((wait.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                (void)fill(Clock::now());
                break;
            }
            // The next piece: the rest of the head, a run of filler, or the tail.
            if (sent < head.size()) {
                chunk = head.substr(sent);
            } else if (sent < head.size() + fillerBytes) {
                chunk.clear();
                while (chunk.size() < 64 * 1024) {
                    chunk += filler;
                }
                chunk.resize(std::min(chunk.size(), head.size() + fillerBytes - sent));
            } else {
                chunk = tail.substr(sent - head.size() - fillerBytes);
            }
            const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;  // closed under us: what it answered may still be readable
            }
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return sent;
    }

    bool send(const std::string& bytes) {
        return sendWhileListening(bytes, "", 0, "") == bytes.size();
    }

    /// The next whole answer (headers and a Content-Length body), or none when the
    /// connection ends or the deadline passes first.
    std::optional<HttpAnswer> readAnswer(milliseconds timeout = kPatience) {
        const auto deadline = support::deadlineAfter(timeout);
        for (;;) {
            const auto headEnd = inbox_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                HttpAnswer answer;
                answer.headers = inbox_.substr(0, headEnd + 2);
                std::smatch status;
                if (!std::regex_search(answer.headers, status, std::regex(R"(^HTTP/1\.1 (\d{3}) )"))) {
                    return std::nullopt;
                }
                answer.status = std::stoi(status[1].str());
                const std::string length = answer.header("Content-Length");
                const std::size_t bodyBytes = length.empty() ? 0 : std::stoul(length);
                if (inbox_.size() >= headEnd + 4 + bodyBytes) {
                    answer.body = inbox_.substr(headEnd + 4, bodyBytes);
                    inbox_.erase(0, headEnd + 4 + bodyBytes);
                    return answer;
                }
            }
            if (ended_ || !fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    /// Whether the monitor ends the connection within `timeout` with nothing more to say.
    bool closedWithin(milliseconds timeout) {
        const auto deadline = support::deadlineAfter(timeout);
        while (!ended_ && fill(deadline)) {
        }
        return ended_ && inbox_.empty();
    }

    [[nodiscard]] bool ended() const { return ended_; }
    int fd() const { return fd_; }

private:
    /// Reads what arrives before `deadline`; false when nothing did.
    bool fill(Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
            return false;
        }
        char buffer[16 * 1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended_ = true;  // an end or a reset
            return false;
        }
        inbox_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    bool ended_ = false;
    std::string inbox_;
};

class HostileScraperTest : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--monitor", "127.0.0.1:0", "0"});
        const auto line = server_->waitForLine(
            [](std::string_view text) { return text.starts_with("Monitor listening on "); });
        ASSERT_TRUE(line) << "no monitor line";
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line->text, match,
                                     std::regex(R"(Monitor listening on 127\.0\.0\.1:(\d+)\.)")));
        port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
    }

    void TearDown() override {
        EXPECT_FALSE(server_->hasExited());
        EXPECT_TRUE(server_->errorLines().empty()) << server_->errorLines().front();
    }

    /// One GET on a connection of its own; 0 when it got no answer in time.
    int get(const std::string& path, const std::string& from = "127.0.0.1",
            milliseconds timeout = kPatience) {
        RawHttp http(port_, from);
        if (!http.connected() ||
            !http.send("GET " + path + " HTTP/1.1\r\nHost: hubrik\r\nConnection: close\r\n\r\n")) {
            return 0;
        }
        const auto answer = http.readAnswer(timeout);
        return answer ? answer->status : 0;
    }

    std::unique_ptr<ServerProcess> server_;
    std::uint16_t port_ = 0;
};

// A request line or header block beyond 8 KiB, or a body beyond 1 KiB, is refused and its
// connection closed, however much more is coming: the monitor never holds more than one
// connection's small allowance.
TEST_F(HostileScraperTest, OverLongRequestsAreRefusedAndCostNoMemory) {
    struct Case {
        const char* name;
        std::string head;
        std::string filler;
        std::size_t fillerBytes;
        std::string tail;
        int status;
    };
    const std::string get = "GET /healthz HTTP/1.1\r\nHost: hubrik\r\n";
    const std::string kChunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
    const std::vector<Case> cases = {
        {"a 32 MiB target", "GET /healthz?", "a", 32u << 20, " HTTP/1.1\r\n\r\n", 414},
        {"4 million header lines", get, "X-A: b\r\n", 4'000'000 * 8, "\r\n", 431},
        {"one 32 MiB header", get + "X-A: ", "b", 32u << 20, "\r\n\r\n", 431},
        {"a target just over 8 KiB", "GET /healthz?", "a", 8 * 1024, " HTTP/1.1\r\n\r\n", 414},
        {"a header just over 8 KiB", get + "X-A: ", "b", 8 * 1024, "\r\n\r\n", 431},
        {"a target just under 8 KiB", "GET /healthz?", "a", 7 * 1024, " HTTP/1.1\r\n\r\n", 200},
        {"a header just under 8 KiB", get + "X-A: ", "b", 7 * 1024, "\r\n\r\n", 200},
        // A body without a length is counted as it comes.
        {"an 8 KiB chunked body", "POST /metrics HTTP/1.1\r\nHost: hubrik\r\n"
                                  "Transfer-Encoding: chunked\r\n\r\n",
         kChunk, 8 * kChunk.size(), "0\r\n\r\n", 413},
    };
    ASSERT_EQ(this->get("/healthz"), 200);
    const auto before = residentKiB(server_->pid());
    for (const Case& c : cases) {
        RawHttp http(port_);
        ASSERT_TRUE(http.connected()) << c.name;
        const std::size_t sent = http.sendWhileListening(c.head, c.filler, c.fillerBytes, c.tail);
        const auto answer = http.readAnswer();
        ASSERT_TRUE(answer) << c.name << ": no answer after " << sent << " bytes";
        EXPECT_EQ(answer->status, c.status) << c.name;
        if (c.status != 200) {
            EXPECT_TRUE(http.closedWithin(kPatience)) << c.name;
            // Refused long before the end, not after reading it all.
            EXPECT_LT(sent, std::size_t{1} << 20) << c.name;
        }
    }
    const auto after = residentKiB(server_->pid());
    ASSERT_TRUE(before && after);
    std::cout << "resident memory " << *before << " KiB before, " << *after << " KiB after\n";
#ifdef HUBRIK_SANITIZED
    GTEST_SKIP() << "resident memory of a sanitized build says nothing about the server's";
#endif
    EXPECT_LT(*after - *before, 1024) << "KiB grown for requests that were refused";
}

// Connections that drip their headers a byte at a time keep looking busy, so no idle timeout
// ends them: the header deadline does, while /healthz keeps answering.
TEST_F(HostileScraperTest, DrippedHeadersAreCutAtTheDeadlineWhileHealthAnswers) {
    constexpr int kDrippers = 8;
    struct Dripper {
        std::unique_ptr<RawHttp> http;
        Clock::time_point started;
        std::optional<Clock::duration> lasted;
    };
    std::vector<Dripper> drippers;
    for (int i = 0; i < kDrippers; ++i) {
        auto http = std::make_unique<RawHttp>(port_);
        ASSERT_TRUE(http->connected());
        ASSERT_TRUE(http->send("GET /healthz HTTP/1.1\r\nX-Drip: "));
        drippers.push_back({std::move(http), Clock::now(), std::nullopt});
    }
    int probes = 0;
    int answered = 0;
    const auto giveUp = Clock::now() + kHeaderDeadline + std::chrono::seconds{8};
    while (Clock::now() < giveUp &&
           std::any_of(drippers.begin(), drippers.end(), [](const Dripper& d) { return !d.lasted; })) {
        for (Dripper& d : drippers) {
            if (!d.lasted && (!d.http->send("x") || d.http->closedWithin(milliseconds{0}))) {
                d.lasted = Clock::now() - d.started;
            }
        }
        ++probes;
        answered += get("/healthz", "127.0.0.1", milliseconds{2000}) == 200 ? 1 : 0;
        std::this_thread::sleep_for(milliseconds{200});  // the probes' pace
    }
    for (const Dripper& d : drippers) {
        ASSERT_TRUE(d.lasted) << "a dripper was never cut";
        const double seconds = std::chrono::duration<double>(*d.lasted).count();
        EXPECT_GE(seconds, 4.0);
        // The deadline, the watch's granularity, and room for a slow sanitized build.
        EXPECT_LT(seconds, 9.0);
    }
    std::cout << "/healthz answered " << answered << " of " << probes << " while dripped at\n";
    EXPECT_GE(probes, 10);
    EXPECT_GE(answered * 10, probes * 9);
}

// One address gets a share of the connections, not all of them: others still get in.
TEST_F(HostileScraperTest, OneAddressCannotTakeEveryConnection) {
    std::vector<std::unique_ptr<RawHttp>> held;
    for (int i = 0; i < kConnectionsPerAddress; ++i) {
        auto http = std::make_unique<RawHttp>(port_);
        ASSERT_TRUE(http->connected());
        ASSERT_TRUE(http->send("GET /healthz HTTP/1.1\r\nHost: hubrik\r\n\r\n"));
        const auto answer = http->readAnswer();
        ASSERT_TRUE(answer) << "connection " << i;
        ASSERT_EQ(answer->status, 200);
        held.push_back(std::move(http));  // kept alive, so still counted
    }
    RawHttp oneTooMany(port_);
    ASSERT_TRUE(oneTooMany.connected());  // the kernel accepts; the monitor closes
    (void)oneTooMany.send("GET /healthz HTTP/1.1\r\nHost: hubrik\r\n\r\n");
    EXPECT_FALSE(oneTooMany.readAnswer());
    EXPECT_TRUE(oneTooMany.ended());
    EXPECT_EQ(get("/healthz", "127.0.0.2"), 200);
    // Once the address's connections go, it is served again.
    held.clear();
    const auto giveUp = support::deadlineAfter(kPatience);
    int status = 0;
    while (status != 200 && Clock::now() < giveUp) {
        status = get("/healthz");
    }
    EXPECT_EQ(status, 200);
}

// A keep-alive scraper gets each answer at once: header and body in one send, nothing
// waiting for an acknowledgement. After its hundredth request the connection is closed.
TEST_F(HostileScraperTest, KeepAliveRequestsAreAnsweredPromptly) {
    RawHttp http(port_);
    ASSERT_TRUE(http.connected());
    std::vector<double> milliseconds;
    for (int i = 1; i <= 100; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(http.send("GET /metrics HTTP/1.1\r\nHost: hubrik\r\n\r\n")) << i;
        const auto answer = http.readAnswer();
        ASSERT_TRUE(answer) << "request " << i;
        ASSERT_EQ(answer->status, 200);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        EXPECT_EQ(answer->header("Connection") == "close", i == 100) << i;
    }
    EXPECT_TRUE(http.closedWithin(kPatience));
    std::sort(milliseconds.begin(), milliseconds.end());
    const double median = milliseconds[milliseconds.size() / 2];
    std::cout << "keep-alive /metrics: median " << median << " ms, slowest "
              << milliseconds.back() << " ms\n";
    // Far above the real figure, far below a stall on an acknowledgement (40 ms or more).
    EXPECT_LT(median, 20.0);
}

// Requests sent together are answered together, in the order asked.
TEST_F(HostileScraperTest, PipelinedRequestsAreAnsweredInOrder) {
    const std::vector<std::pair<std::string, std::string>> asked = {
        {"/healthz", "200 text/plain; charset=utf-8"},
        {"/nowhere", "404 "},
        {"/clients", "200 application/json"},
        {"/app.css", "200 text/css; charset=utf-8"},
        {"/healthz", "200 text/plain; charset=utf-8"},
    };
    std::string requests;
    for (const auto& [path, expected] : asked) {
        requests += "GET " + path + " HTTP/1.1\r\nHost: hubrik\r\n\r\n";
    }
    RawHttp http(port_);
    ASSERT_TRUE(http.connected());
    ASSERT_TRUE(http.send(requests));
    for (const auto& [path, expected] : asked) {
        const auto answer = http.readAnswer();
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(std::to_string(answer->status) + " " + answer->header("Content-Type"), expected)
            << path;
    }
}

}  // namespace
}  // namespace hubrik::e2e
