#include "monitor/Monitor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/Console.h"
#include "monitor/History.h"
#include "monitor/Lobby.h"
#include "monitor/Metrics.h"
#include "monitor/ProcessStats.h"
#include "monitor/ServerStatus.h"
#include "monitor/StatusPage.h"
#include "platform/Memory.h"
#include "platform/Mutex.h"
#include "server/HubrikServ.h"
#include "stats/Counters.h"

namespace hubrik::monitor {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds on what scrapers can take. The workers are event-driven: a connection costs its
// memory and a descriptor, never a thread, so a slow or silent one holds up nobody else.
constexpr unsigned kWorkerThreads = 4;
/// All the memory one connection may use for a request and its answer's headers; a request
/// line or headers that do not fit are refused (414, 431) and the connection closed.
constexpr std::size_t kConnectionMemoryBytes = 16 * 1024;
/// Tighter than the memory cap, so a target or header block is refused at the same length
/// whatever it holds (only very many short header lines fill the cap sooner).
constexpr std::size_t kMaxRequestTargetBytes = 8 * 1024;
constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
constexpr std::size_t kMaxBodyBytes = 1024;  // every endpoint is a GET
constexpr std::size_t kMaxDrainedBodyBytes = 64 * 1024;
/// From a connection's start, or from its previous answer, until its request's headers are
/// all in: a request that drips a byte at a time is cut here, however busy it looks.
constexpr std::chrono::seconds kHeaderDeadline{5};
/// From a request's headers until its answer is all sent: a reader that takes the answer a
/// byte at a time is cut here.
constexpr std::chrono::seconds kAnswerDeadline{30};
constexpr auto kWatchInterval = std::chrono::milliseconds{250};
/// A connection on which nothing moves is closed after this long, keep-alive included.
constexpr unsigned kIdleSeconds = 3;
constexpr unsigned kKeepAliveRequests = 100;
constexpr unsigned kMaxConnections = 64;
constexpr unsigned kMaxConnectionsPerAddress = 16;
/// Connections beyond kMaxConnections wait in the kernel, up to this many.
constexpr int kListenBacklog = 16;
/// The monitor threads' niceness: behind the relay's threads (0), ahead of batch work (19).
constexpr int kMonitorNice = 10;

constexpr std::chrono::seconds kSampleInterval{2};
constexpr std::chrono::minutes kHistoryWindow{10};
constexpr std::size_t kHistorySamples = kHistoryWindow / kSampleInterval;

/// Names the calling monitor thread and puts it behind the relay: when both want the
/// processor, the clients' threads run first, so a scraper asking for large answers often
/// takes only spare time. Lowering one's own priority needs no privilege, and threads
/// started from here inherit it.
void becomeMonitorThread(const char* name) {
    (void)pthread_setname_np(pthread_self(), name);
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kMonitorNice);
}

/// The HTTP library's workers name themselves "MHD-..." as they start; they inherit the
/// niceness of the monitor thread that started them, and this gives them its name too, so
/// that every monitor thread shows as one in `top -H` and /proc. Waits (a moment) until
/// `count` of them have named themselves, as they never rename after.
void nameLibraryWorkers(unsigned count) {
    const auto giveUp = Clock::now() + std::chrono::seconds{1};
    for (;;) {
        std::vector<std::string> named;
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (const dirent* task = ::readdir(tasks)) {
                if (task->d_name[0] == '.') {
                    continue;
                }
                const std::string comm = std::string("/proc/self/task/") + task->d_name + "/comm";
                std::ifstream file(comm);
                std::string name;
                std::getline(file, name);
                if (name.starts_with("MHD-")) {
                    named.push_back(comm);
                }
            }
            ::closedir(tasks);
        }
        if (named.size() >= count || Clock::now() >= giveUp) {
            for (const std::string& comm : named) {
                std::ofstream(comm) << "monitor";
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
}

std::string renderHistory(const History& history, bool ready) {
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
    nlohmann::json body = {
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
    addServerStatus(body, now, ready);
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

/// One monitor connection, from the library's start notice to its close notice.
struct Connection {
    explicit Connection(int socket) : fd(socket) {}

    const int fd;  ///< the library's; shut down (never closed) here to cut the connection

    // Guarded by Impl::watchMutex: the watchman reads them, the connection's worker writes.
    bool waitingForHeaders = true;  ///< else answering
    Clock::time_point since = Clock::now();
    bool cut = false;

    // The connection's worker only (the library runs all of one connection's callbacks on
    // the worker that accepted it).
    std::size_t targetBytes = 0;  ///< the current request's target, query included
    std::size_t bodyBytes = 0;
    unsigned requests = 0;
    bool refused = false;  ///< this request has had its answer
};

/// An answer the library sends from `body` without copying it, and frees with it.
MHD_Response* ownedResponse(std::string body) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(),
        [](void* text) {
            const auto* freed = static_cast<std::string*>(text);
            // A large answer (the lobby of thousands of clients) is freed between the client
            // threads' live blocks, where the allocator would keep it resident: it goes back
            // to the system within moments, so a scraped server stays as small as one nobody
            // watches.
            const bool large = freed->size() >= platform::kLongLineBytes;
            delete freed;
            if (large) {
                platform::requestRelease();
            }
        },
        owned);
    if (response == nullptr) {
        delete owned;
    }
    return response;
}

MHD_Response* staticResponse(std::string_view body) {
    return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                           MHD_RESPMEM_PERSISTENT);
}

std::size_t headerBytes(MHD_Connection* connection) {
    std::size_t total = 0;
    (void)MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* sum, MHD_ValueKind, const char*, size_t keySize, const char*,
           size_t valueSize) {
            *static_cast<std::size_t*>(sum) += keySize + valueSize + 4;  // ": " and CRLF
            return MHD_YES;
        },
        &total);
    return total;
}

/// What a path answers: nullptr where nothing is.
struct Answer {
    unsigned status = MHD_HTTP_OK;
    MHD_Response* response = nullptr;
};

}  // namespace

struct Monitor::Impl {
    History history{kHistorySamples};
    HealthCheck accepting;
    std::uint16_t port = 0;
    int listenFd = -1;
    MHD_Daemon* daemon = nullptr;
    std::atomic<bool> stopped{false};
    /// The listening socket the library handed back at stop(), closed once its threads are
    /// joined. Written by the one stop() that wins `stopped`, read by the destructor after it.
    MHD_socket quiescedSocket = MHD_INVALID_SOCKET;

    /// Guards connections, watchStopping and Connection's marked fields.
    platform::Mutex watchMutex;
    platform::ConditionVariable watchWake;
    std::unordered_set<Connection*> connections GUARDED_BY(watchMutex);
    bool watchStopping GUARDED_BY(watchMutex) = false;
    std::thread watchman;

    platform::Mutex samplerMutex;  ///< guards samplerStopping only
    platform::ConditionVariable samplerWake;
    bool samplerStopping GUARDED_BY(samplerMutex) = false;
    std::thread sampler;

    void start();
    MHD_Result answer(MHD_Connection* http, const char* url, const char* method,
                      std::size_t* uploadSize, void** requestContext);
    [[nodiscard]] Answer route(std::string_view url);
    void opened(MHD_Connection* http, void** socketContext);
    void closed(void** socketContext);
    void answered(MHD_Connection* http);
    void sample();
    void runSampler();
    void runWatchman();
};

namespace {

MHD_Result send(MHD_Connection* http, const Connection& connection, Answer answer,
                bool close) {
    if (answer.response == nullptr) {
        return MHD_NO;  // out of memory: the library closes the connection
    }
    MHD_Response* response = answer.response;
    // The policy's view is of a whole string literal, so it ends in a NUL.
    (void)MHD_add_response_header(response, "Content-Security-Policy",
                                  kContentSecurityPolicy.data());
    (void)MHD_add_response_header(response, MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff");
    (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (close || connection.requests >= kKeepAliveRequests) {
        (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued = MHD_queue_response(http, answer.status, response);
    MHD_destroy_response(response);
    return queued;
}

/// A refusal has no body, and closes the connection: what follows may be the rest of the
/// request it refused.
MHD_Result refuse(MHD_Connection* http, Connection& connection, unsigned status) {
    connection.refused = true;
    return send(http, connection, {status, staticResponse("")}, true);
}

}  // namespace

MHD_Result Monitor::Impl::answer(MHD_Connection* http, const char* url, const char* method,
                                 std::size_t* uploadSize, void** requestContext) {
    auto* watched = static_cast<Connection*>(
        MHD_get_connection_info(http, MHD_CONNECTION_INFO_SOCKET_CONTEXT)->socket_context);
    if (watched == nullptr) {
        return MHD_NO;  // not watched (out of memory when it opened): closed unanswered
    }
    Connection& connection = *watched;
    if (*requestContext == nullptr) {
        // The headers are all in: from here the answer deadline runs.
        *requestContext = &connection;
        {
            const platform::MutexLock lock(watchMutex);
            connection.waitingForHeaders = false;
            connection.since = Clock::now();
        }
        ++connection.requests;
        connection.bodyBytes = 0;
        connection.refused = false;
        const char* length = MHD_lookup_connection_value(http, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (connection.targetBytes > kMaxRequestTargetBytes) {
            return refuse(http, connection, MHD_HTTP_URI_TOO_LONG);
        }
        if (headerBytes(http) > kMaxHeaderBytes) {
            return refuse(http, connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE);
        }
        if (length != nullptr &&
            (std::strlen(length) > 9 || std::strtoull(length, nullptr, 10) > kMaxBodyBytes)) {
            return refuse(http, connection, MHD_HTTP_CONTENT_TOO_LARGE);
        }
        return MHD_YES;  // the body, if any, and then the answer
    }
    if (connection.refused) {
        *uploadSize = 0;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        // A body without a length (chunked) is counted as it comes. The library answers only
        // once a body is all in, so one a little too long is read to its end and dropped, to
        // say why it is refused; one far too long closes the connection unanswered.
        connection.bodyBytes += *uploadSize;
        *uploadSize = 0;
        return connection.bodyBytes <= kMaxDrainedBodyBytes ? MHD_YES : MHD_NO;
    }
    if (connection.bodyBytes > kMaxBodyBytes) {
        return refuse(http, connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
    // HEAD is a GET whose body the library leaves out.
    const std::string_view verb(method);
    Answer found;
    if (verb == MHD_HTTP_METHOD_GET || verb == MHD_HTTP_METHOD_HEAD) {
        try {
            found = route(url);
        } catch (const std::exception&) {
            found = {MHD_HTTP_INTERNAL_SERVER_ERROR, staticResponse("internal error\n")};
            if (found.response != nullptr) {
                (void)MHD_add_response_header(found.response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                              "text/plain; charset=utf-8");
            }
        }
    }
    if (found.response == nullptr && found.status == MHD_HTTP_OK) {
        found = {MHD_HTTP_NOT_FOUND, staticResponse("")};
    }
    return send(http, connection, found, false);
}

Answer Monitor::Impl::route(std::string_view url) {
    const auto typed = [](MHD_Response* response, const char* type, unsigned status = MHD_HTTP_OK) {
        if (response != nullptr) {
            (void)MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        }
        return Answer{status, response};
    };
    if (url == "/metrics") {
        return typed(ownedResponse(renderMetrics(readProcessStats(), accepting())), kMetricsContentType);
    }
    if (url == "/clients") {
        return typed(ownedResponse(renderLobby()), "application/json");
    }
    if (url == "/history") {
        return typed(ownedResponse(renderHistory(history, accepting())), "application/json");
    }
    if (url == "/healthz") {
        const bool ok = accepting();
        return typed(staticResponse(ok ? "ok\n" : "stopping\n"), "text/plain; charset=utf-8",
                     ok ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE);
    }
    if (url == "/") {
        return typed(staticResponse(statusPageHtml()), "text/html; charset=utf-8");
    }
    if (url == "/app.js") {
        return typed(staticResponse(statusPageScript()), "text/javascript; charset=utf-8");
    }
    if (url == "/app.css") {
        return typed(staticResponse(statusPageStyle()), "text/css; charset=utf-8");
    }
    return {};
}

void Monitor::Impl::opened(MHD_Connection* http, void** socketContext) {
    const int fd = MHD_get_connection_info(http, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd;
    // Nothing may throw into the library: a connection that cannot be watched is not served.
    try {
        auto connection = std::make_unique<Connection>(fd);
        const platform::MutexLock lock(watchMutex);
        connections.insert(connection.get());
        *socketContext = connection.release();
    } catch (const std::exception&) {
        *socketContext = nullptr;
    }
}

void Monitor::Impl::closed(void** socketContext) {
    auto* connection = static_cast<Connection*>(*socketContext);
    if (connection == nullptr) {
        return;
    }
    {
        // The library closes the socket only after this returns, so the watchman never shuts
        // down a descriptor that has gone on to another use.
        const platform::MutexLock lock(watchMutex);
        connections.erase(connection);
    }
    delete connection;
    *socketContext = nullptr;
}

void Monitor::Impl::answered(MHD_Connection* http) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(http, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) {
        return;
    }
    auto& connection = *static_cast<Connection*>(info->socket_context);
    // Kept alive, the connection now waits for its next request's headers.
    const platform::MutexLock lock(watchMutex);
    connection.waitingForHeaders = true;
    connection.since = Clock::now();
}

void Monitor::Impl::runWatchman() {
    becomeMonitorThread("monitor-watch");
    platform::MutexLock lock(watchMutex);
    const auto stopping = [this]() REQUIRES(watchMutex) { return watchStopping; };
    while (!watchWake.wait_for(lock, kWatchInterval, stopping)) {
        const auto now = Clock::now();
        for (Connection* connection : connections) {
            const auto allowed = connection->waitingForHeaders ? kHeaderDeadline : kAnswerDeadline;
            if (!connection->cut && now - connection->since > allowed) {
                // Shutting down wakes the connection's worker, which closes it as the peer's
                // end; the call does not wait, so holding the lock across it is safe.
                (void)::shutdown(connection->fd, SHUT_RDWR);
                connection->cut = true;
            }
        }
    }
}

void Monitor::Impl::sample() {
    history.sample(std::chrono::steady_clock::now(), std::chrono::system_clock::now(),
                   counters::clientsNow(), counters::total(counters::Counter::kLinesIn),
                   counters::total(counters::Counter::kLinesOut));
}

void Monitor::Impl::runSampler() {
    becomeMonitorThread("monitor-sample");
    platform::MutexLock lock(samplerMutex);
    for (;;) {
        lock.unlock();
        sample();
        lock.lock();
        if (samplerWake.wait_for(lock, kSampleInterval,
                                 [this]() REQUIRES(samplerMutex) { return samplerStopping; })) {
            return;
        }
    }
}

namespace {

/// Binds and listens here rather than in the library, so a failure reports the reason the
/// system gave.
int listenOn(const std::string& address, std::uint16_t port) {
    sockaddr_storage where{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::runtime_error("not a local address");
    }
    const int fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::generic_category().message(errno));
    }
    // Address reuse lets a restart bind at once; port sharing is left off, so a second
    // server cannot share the port unnoticed.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        const int reason = errno;
        ::close(fd);
        throw std::runtime_error(std::generic_category().message(reason));
    }
    return fd;
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage where{};
    socklen_t length = sizeof where;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
    return ntohs(where.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(where).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(where).sin_port);
}

}  // namespace

void Monitor::Impl::start() {
    const auto onRequest = [](void* self, MHD_Connection* http, const char* url,
                              const char* method, const char*, const char*, size_t* uploadSize,
                              void** requestContext) {
        return static_cast<Impl*>(self)->answer(http, url, method, uploadSize, requestContext);
    };
    const auto onTarget = [](void*, const char* target, MHD_Connection* http) -> void* {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(http, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr && info->socket_context != nullptr) {
            static_cast<Connection*>(info->socket_context)->targetBytes = std::strlen(target);
        }
        return nullptr;
    };
    const auto onConnection = [](void* self, MHD_Connection* http, void** socketContext,
                                 MHD_ConnectionNotificationCode event) {
        if (event == MHD_CONNECTION_NOTIFY_STARTED) {
            static_cast<Impl*>(self)->opened(http, socketContext);
        } else {
            static_cast<Impl*>(self)->closed(socketContext);
        }
    };
    const auto onCompleted = [](void* self, MHD_Connection* http, void**,
                                MHD_RequestTerminationCode) {
        static_cast<Impl*>(self)->answered(http);
    };
    // The library's threads inherit this thread's niceness.
    std::thread starter([&] {
        becomeMonitorThread("monitor");
        daemon = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC, 0, nullptr, nullptr,
            +onRequest, this,
            MHD_OPTION_LISTEN_SOCKET, listenFd,
            MHD_OPTION_THREAD_POOL_SIZE, kWorkerThreads,
            MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
            MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
            MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress,
            MHD_OPTION_URI_LOG_CALLBACK, +onTarget, this,
            MHD_OPTION_NOTIFY_CONNECTION, +onConnection, this,
            MHD_OPTION_NOTIFY_COMPLETED, +onCompleted, this,
            MHD_OPTION_END);
    });
    starter.join();
    if (daemon == nullptr) {
        ::close(listenFd);
        throw std::runtime_error("cannot start the HTTP server");
    }
    nameLibraryWorkers(kWorkerThreads);
}

Monitor::Monitor(const std::string& address, std::uint16_t port, HealthCheck accepting)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.accepting = std::move(accepting);
    m.listenFd = listenOn(address, port);
    m.port = boundPort(m.listenFd);
    m.start();
    m.sample();
    m.sampler = std::thread([&m] { m.runSampler(); });
    m.watchman = std::thread([&m] { m.runWatchman(); });
}

Monitor::Monitor(int listenFd, HealthCheck accepting) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.accepting = std::move(accepting);
    m.listenFd = listenFd;
    m.port = boundPort(m.listenFd);
    m.start();
    m.sample();
    m.sampler = std::thread([&m] { m.runSampler(); });
    m.watchman = std::thread([&m] { m.runWatchman(); });
}

int Monitor::listenFd() const noexcept { return impl_->listenFd; }

Monitor::~Monitor() {
    stop();
    // Closes every connection and joins the library's workers.
    MHD_stop_daemon(impl_->daemon);
    if (impl_->quiescedSocket != MHD_INVALID_SOCKET) {
        ::close(impl_->quiescedSocket);
    }
    {
        const platform::MutexLock lock(impl_->samplerMutex);
        impl_->samplerStopping = true;
    }
    impl_->samplerWake.notify_all();
    {
        const platform::MutexLock lock(impl_->watchMutex);
        impl_->watchStopping = true;
    }
    impl_->watchWake.notify_all();
    impl_->sampler.join();
    impl_->watchman.join();
}

std::uint16_t Monitor::port() const noexcept { return impl_->port; }

void Monitor::stop() noexcept {
    if (impl_->stopped.exchange(true)) {
        return;
    }
    // The library stops taking connections and hands the socket back; those open finish.
    // The socket is shut, not closed: a worker may still name its descriptor until the
    // library's threads are joined, and a closed number could be another file's by then.
    impl_->quiescedSocket = MHD_quiesce_daemon(impl_->daemon);
    if (impl_->quiescedSocket != MHD_INVALID_SOCKET) {
        (void)::shutdown(impl_->quiescedSocket, SHUT_RDWR);
    }
}

}  // namespace hubrik::monitor
