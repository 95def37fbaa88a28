#include "monitor/Monitor.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "console/Console.h"
#include "monitor/History.h"
#include "monitor/Lobby.h"
#include "monitor/Metrics.h"
#include "monitor/ProcessStats.h"
#include "monitor/StatusPage.h"
#include "platform/Memory.h"
#include "server/HubrikServ.h"
#include "stats/Counters.h"

namespace hubrik::monitor {

namespace {

// Bounds on what scrapers can take. Threads serve one connection each, keep-alive included;
// a connection that waits for a worker waits in the kernel's accept backlog.
constexpr std::size_t kWorkerThreads = 4;
constexpr std::size_t kQueuedConnections = 4;
constexpr std::chrono::seconds kReadTimeout{3};
constexpr std::chrono::seconds kWriteTimeout{3};
constexpr time_t kKeepAliveSeconds = 3;
constexpr std::size_t kKeepAliveRequests = 100;
constexpr std::size_t kMaxBodyBytes = 1024;  // every endpoint is a GET
/// The monitor threads' niceness: behind the relay's threads (0), ahead of batch work (19).
constexpr int kMonitorNice = 10;

constexpr std::chrono::seconds kSampleInterval{2};
constexpr std::chrono::minutes kHistoryWindow{10};
constexpr std::size_t kHistorySamples = kHistoryWindow / kSampleInterval;

/// Names the calling monitor thread and puts it behind the relay: when both want the
/// processor, the clients' threads run first, so a scraper asking for large answers often
/// takes only spare time. Lowering one's own priority needs no privilege.
void becomeMonitorThread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kMonitorNice);
}

/// httplib's own pool queues accepted connections without limit; this one makes the accepting
/// thread wait instead, so at most kWorkerThreads + kQueuedConnections descriptors are open.
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t threads, std::size_t maxQueued) : maxQueued_(maxQueued) {
        for (std::size_t i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(mutex_);
        roomFreed_.wait(lock, [this] { return jobs_.size() < maxQueued_ || stopping_; });
        jobs_.push_back(std::move(job));
        jobArrived_.notify_one();
    }

    void shutdown() override {
        {
            const std::scoped_lock lock(mutex_);
            stopping_ = true;
        }
        jobArrived_.notify_all();
        roomFreed_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    void work() {
        becomeMonitorThread("monitor");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                jobArrived_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) {
                    return;  // stopping; queued connections are served first
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            roomFreed_.notify_one();
            job();
        }
    }

    const std::size_t maxQueued_;
    std::mutex mutex_;  ///< guards jobs_ and stopping_
    std::condition_variable jobArrived_;
    std::condition_variable roomFreed_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::string renderHistory(const History& history) {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    nlohmann::json samples = nlohmann::json::array();
    for (const History::Sample& sample : history.samples()) {
        samples.push_back({{"t", seconds(sample.at)},
                           {"clients", sample.clients},
                           {"lines_in_per_second", sample.linesInPerSecond},
                           {"lines_out_per_second", sample.linesOutPerSecond}});
    }
    using counters::Counter;
    const nlohmann::json body = {
        {"now", seconds(now)},
        {"interval_seconds", kSampleInterval.count()},
        {"window_seconds", std::chrono::seconds(kHistoryWindow).count()},
        {"totals",
         {{"clients", counters::clientsNow()},
          {"clients_peak", counters::peakClients()},
          {"accepted", counters::total(Counter::kAccepted)},
          {"refused", counters::total(Counter::kRefused)},
          {"lines_in", counters::total(Counter::kLinesIn)},
          {"lines_out", counters::total(Counter::kLinesOut)},
          {"bytes_in", counters::total(Counter::kBytesIn)},
          {"bytes_out", counters::total(Counter::kBytesOut)},
          {"console_backlog_bytes", console::backlogBytes()}}},
        {"samples", std::move(samples)}};
    return body.dump();
}

std::string renderLobby() {
    ClientSnapshot snapshot = HubrikServ::snapshotClients();
    std::string body = renderClients(snapshot, std::chrono::system_clock::now());
    // A worker keeps no copy of the registry between requests: departed clients go at once.
    snapshot.reset();
    HubrikServ::releaseCachedRegistry();
    return body;
}

}  // namespace

struct Monitor::Impl {
    httplib::Server http;
    History history{kHistorySamples};
    HealthCheck accepting;
    std::uint16_t port = 0;
    std::thread listener;

    std::mutex samplerMutex;  ///< guards samplerStopping only
    std::condition_variable samplerWake;
    bool samplerStopping = false;
    std::thread sampler;

    void routes();
    void sample();
    void runSampler();
};

void Monitor::Impl::routes() {
    http.Get("/metrics", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(renderMetrics(readProcessStats()), kMetricsContentType);
    });
    http.Get("/clients", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(renderLobby(), "application/json");
    });
    http.Get("/history", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(renderHistory(history), "application/json");
    });
    http.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
        const bool ok = accepting();
        response.status = ok ? 200 : 503;
        response.set_content(ok ? "ok\n" : "stopping\n", "text/plain; charset=utf-8");
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
        const std::string_view html = statusPageHtml();
        response.set_content(html.data(), html.size(), "text/html; charset=utf-8");
    });
    http.Get("/app.js", [](const httplib::Request&, httplib::Response& response) {
        const std::string_view script = statusPageScript();
        response.set_content(script.data(), script.size(), "text/javascript; charset=utf-8");
    });
    http.Get("/app.css", [](const httplib::Request&, httplib::Response& response) {
        const std::string_view style = statusPageStyle();
        response.set_content(style.data(), style.size(), "text/css; charset=utf-8");
    });
    // A large answer (the lobby of thousands of clients) is freed between the client threads'
    // live blocks, where the allocator would keep it resident: it goes back to the system
    // within moments, so a scraped server stays as small as one nobody watches.
    http.set_logger([](const httplib::Request&, const httplib::Response& response) {
        if (response.body.size() >= platform::kLongLineBytes) {
            platform::requestRelease();
        }
    });
    http.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
            response.status = 500;
            response.set_content("internal error\n", "text/plain; charset=utf-8");
        });
}

void Monitor::Impl::sample() {
    history.sample(std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                   counters::clientsNow(), counters::total(counters::Counter::kLinesIn),
                   counters::total(counters::Counter::kLinesOut));
}

void Monitor::Impl::runSampler() {
    becomeMonitorThread("monitor-sample");
    std::unique_lock lock(samplerMutex);
    for (;;) {
        lock.unlock();
        sample();
        lock.lock();
        if (samplerWake.wait_for(lock, kSampleInterval, [this] { return samplerStopping; })) {
            return;
        }
    }
}

Monitor::Monitor(const std::string& address, std::uint16_t port, HealthCheck accepting)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.accepting = std::move(accepting);
    m.routes();
    m.http.new_task_queue = [] { return new BoundedPool(kWorkerThreads, kQueuedConnections); };
    m.http.set_read_timeout(kReadTimeout);
    m.http.set_write_timeout(kWriteTimeout);
    m.http.set_keep_alive_timeout(kKeepAliveSeconds);
    m.http.set_keep_alive_max_count(kKeepAliveRequests);
    m.http.set_payload_max_length(kMaxBodyBytes);
    m.http.set_default_headers({{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"}});
    // The library's default also sets SO_REUSEPORT, which would let a second server share
    // the port unnoticed; address reuse alone lets a restart bind at once.
    m.http.set_socket_options([](int fd) {
        const int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    errno = 0;
    const int bound = port == 0 ? m.http.bind_to_any_port(address)
                                : (m.http.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        // The library reports failure only; the socket call that failed left its reason.
        const int reason = errno;
        throw std::runtime_error(reason != 0 ? std::generic_category().message(reason)
                                             : std::string("not a local address"));
    }
    m.port = static_cast<std::uint16_t>(bound);
    m.sample();
    m.listener = std::thread([&m] {
        becomeMonitorThread("monitor-listen");
        (void)m.http.listen_after_bind();
    });
    m.sampler = std::thread([&m] { m.runSampler(); });
    // stop() does nothing until the listener runs, so a monitor stopped at once would
    // otherwise serve for ever; the listener starts running at its first step.
    while (!m.http.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

Monitor::~Monitor() {
    stop();
    {
        const std::scoped_lock lock(impl_->samplerMutex);
        impl_->samplerStopping = true;
    }
    impl_->samplerWake.notify_all();
    impl_->sampler.join();
    impl_->listener.join();
}

std::uint16_t Monitor::port() const noexcept { return impl_->port; }

void Monitor::stop() noexcept { impl_->http.stop(); }

}  // namespace hubrik::monitor
