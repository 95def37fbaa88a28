#include "admin/AdminServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "console/LogEscape.h"
#include "net/Socket.h"

namespace hubrik::admin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBacklog = 16;  // connects waiting to be accepted; more are refused by the kernel
/// Connections taken per wake-up, so a flood of connects cannot starve the ones being served.
constexpr int kAcceptsPerRound = 16;
/// How long to leave the listener alone after accept() fails for want of descriptors; else
/// poll() would report it ready again at once and the thread would spin.
constexpr std::chrono::milliseconds kAcceptPause{100};
/// Bytes of a request shown in a log line.
constexpr std::size_t kLoggedRequestBytes = 256;

std::string errnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

struct Connection {
    net::Socket socket;
    uid_t uid = 0;
    std::string in;        ///< bytes read and not yet answered, at most one line's worth
    std::string out;       ///< the answer being written
    std::size_t sent = 0;  ///< bytes of `out` written
    bool closeAfterAnswer = false;
    std::function<void()> afterSent;  ///< the answer's, run once it is written or cannot be
    bool peerDone = false;  ///< the peer has shut down its side: close once answered
    bool closed = false;
    Clock::time_point deadline;  ///< for the next request, or for `out` to be taken

    [[nodiscard]] bool writing() const noexcept { return sent < out.size(); }
};

}  // namespace

bool isRootOrSelf(uid_t uid) noexcept {
    return uid == 0 || uid == ::geteuid();
}

// The admin thread's state. Built by start() on the owner thread, then touched only by the
// admin thread until stop() has joined it; wake() is the one call from the owner thread.
class AdminServer::Loop {
public:
    Loop(const Options& options, const CommandTable& commands)
        : options_(options), commands_(commands) {}

    ~Loop() {
        for (const int fd : wakePipe_) {
            if (fd >= 0) {
                (void)::close(fd);
            }
        }
    }

    void open() {
        if (options_.adoptedListener >= 0) {
            socketFile_.emplace(options_.path, net::Socket(options_.adoptedListener));
        } else {
            socketFile_.emplace(options_.path, kBacklog);
        }
        if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
    }

    /// Owner thread: makes run() return.
    void wake() noexcept {
        const char byte = 0;
        (void)!::write(wakePipe_[1], &byte, 1);
    }

    /// Closes the listener and removes its file unless another has taken its place.
    void removeSocketFile() noexcept {
        if (socketFile_) {
            socketFile_->remove();
        }
    }

    void run();

    [[nodiscard]] int listenerFd() const noexcept {
        return socketFile_ ? socketFile_->listener().fd() : -1;
    }

private:
    void acceptNew(Clock::time_point now);
    void readFrom(Connection& connection, Clock::time_point now);
    void answerWhatIsIn(Connection& connection, Clock::time_point now);
    void queue(Connection& connection, const Answer& answer, bool thenClose, Clock::time_point now);
    void flush(Connection& connection, Clock::time_point now);
    static void runAfterSent(Connection& connection) {
        if (connection.afterSent) {
            const std::function<void()> action = std::move(connection.afterSent);
            connection.afterSent = nullptr;
            action();
        }
    }
    void expire(Connection& connection, Clock::time_point now);
    Answer dispatch(const std::string& line, uid_t uid);
    void log(const std::string& line) const {
        if (options_.log) {
            options_.log(line);
        }
    }

    const Options& options_;
    const CommandTable& commands_;
    std::optional<AdminSocketFile> socketFile_;
    int wakePipe_[2] = {-1, -1};
    std::vector<Connection> connections_;
    Clock::time_point listenAgainAt_{};  ///< accept() paused until then after EMFILE
};

void AdminServer::Loop::run() {
    std::vector<pollfd> polled;
    for (;;) {
        // Dropped here, before the poll set is built, so no closed connection is ever
        // served: one refused while being accepted included.
        std::erase_if(connections_, [](const Connection& connection) { return connection.closed; });
        const auto now = Clock::now();
        polled.clear();
        polled.push_back({wakePipe_[0], POLLIN, 0});
        const bool listening = now >= listenAgainAt_;
        polled.push_back({listening ? socketFile_->listener().fd() : -1, POLLIN, 0});
        auto nearest = listening ? Clock::time_point::max() : listenAgainAt_;
        for (const Connection& connection : connections_) {
            // One request at a time: nothing more is read while an answer waits to be taken.
            polled.push_back({connection.socket.fd(),
                              static_cast<short>(connection.writing() ? POLLOUT : POLLIN), 0});
            nearest = std::min(nearest, connection.deadline);
        }
        int timeout = -1;
        if (nearest != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            log("admin socket: poll: " + errnoText(errno) + "; no longer serving");
            return;
        }
        if (polled[0].revents != 0) {
            return;
        }
        const auto after = Clock::now();
        for (std::size_t i = 0; i < connections_.size(); ++i) {
            Connection& connection = connections_[i];
            const short events = polled[i + 2].revents;
            if (events != 0 && !connection.closed) {
                if (connection.writing()) {
                    flush(connection, after);
                } else {
                    readFrom(connection, after);
                }
            }
            expire(connection, after);
        }
        if (polled[1].revents != 0) {
            acceptNew(after);
        }
    }
}

void AdminServer::Loop::acceptNew(Clock::time_point now) {
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        net::Socket socket(::accept4(socketFile_->listener().fd(), nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.isOpen()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                listenAgainAt_ = now + kAcceptPause;
                log("admin socket: accept: " + errnoText(errno));
            }
            return;  // EAGAIN: all taken; ECONNABORTED and the like: that one is gone
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            log("admin socket: SO_PEERCRED: " + errnoText(errno) + "; connection closed");
            continue;
        }
        const auto open = std::count_if(connections_.begin(), connections_.end(),
                                        [](const Connection& c) { return !c.closed; });
        if (static_cast<std::size_t>(open) >= options_.maxConnections) {
            // Best effort and never waiting: the socket buffer of a new connection is empty.
            const std::string line =
                Answer::failure(ErrorCode::refused, "too many admin connections").line();
            (void)::send(socket.fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            log("admin socket: uid " + std::to_string(peer.uid) + " refused: already " +
                std::to_string(open) + " admin connections");
            continue;
        }
        Connection& connection = connections_.emplace_back();
        connection.socket = std::move(socket);
        connection.uid = peer.uid;
        connection.deadline = now + options_.requestTimeout;
        if (!options_.allowed(peer.uid)) {
            log("admin socket: uid " + std::to_string(peer.uid) + " refused: not allowed");
            queue(connection,
                  Answer::failure(ErrorCode::refused, "uid " + std::to_string(peer.uid) +
                                                          " may not use the admin socket"),
                  true, now);
        }
    }
}

void AdminServer::Loop::readFrom(Connection& connection, Clock::time_point now) {
    // Never more than one line's worth: a line, its CR and its line feed.
    const std::size_t room =
        options_.maxRequestBytes + 2 - std::min(connection.in.size(), options_.maxRequestBytes + 2);
    if (room == 0) {
        answerWhatIsIn(connection, now);
        return;
    }
    std::size_t got = 0;
    try {
        const std::size_t before = connection.in.size();
        connection.in.resize(before + room);
        const auto read =
            net::receiveReady(connection.socket.fd(), connection.in.data() + before, room);
        got = read.value_or(0);
        connection.in.resize(before + got);
        if (!read) {
            return;  // woken for nothing
        }
    } catch (const std::system_error&) {
        connection.closed = true;  // reset by the peer: nobody to answer
        return;
    }
    if (got == 0) {
        // The client is done sending: what it sent is still answered, a last request
        // without its line feed (printf stats | ...) included, then the connection closes.
        connection.peerDone = true;
        if (!connection.in.empty() && connection.in.back() != '\n') {
            connection.in += '\n';
        }
    }
    answerWhatIsIn(connection, now);
}

void AdminServer::Loop::answerWhatIsIn(Connection& connection, Clock::time_point now) {
    while (!connection.closed && !connection.writing()) {
        const std::size_t feed = connection.in.find('\n');
        if (feed == std::string::npos) {
            if (connection.peerDone) {
                connection.closed = true;
                return;
            }
            if (connection.in.size() > options_.maxRequestBytes + 1 ||
                (connection.in.size() == options_.maxRequestBytes + 1 &&
                 connection.in.back() != '\r')) {
                log("admin socket: uid " + std::to_string(connection.uid) +
                    " sent a request longer than " + std::to_string(options_.maxRequestBytes) +
                    " bytes; connection closed");
                queue(connection,
                      Answer::failure(ErrorCode::invalid,
                                      "request longer than " +
                                          std::to_string(options_.maxRequestBytes) + " bytes"),
                      true, now);
            }
            return;
        }
        std::string line = connection.in.substr(0, feed);
        connection.in.erase(0, feed + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.size() > options_.maxRequestBytes) {
            queue(connection,
                  Answer::failure(
                      ErrorCode::invalid,
                      "request longer than " + std::to_string(options_.maxRequestBytes) + " bytes"),
                  true, now);
            return;
        }
        queue(connection, dispatch(line, connection.uid), false, now);
    }
}

Answer AdminServer::Loop::dispatch(const std::string& line, uid_t uid) {
    std::string logged = "admin socket: uid " + std::to_string(uid) + ": ";
    console::appendEscapedCut(logged, line, kLoggedRequestBytes);
    log(logged);
    auto parsed = parseRequest(line, commands_);
    if (auto* failed = std::get_if<Answer>(&parsed)) {
        return std::move(*failed);
    }
    Request& request = std::get<Request>(parsed);
    request.uid = uid;
    try {
        return commands_.find(request.command)->second.run(request);
    } catch (const std::exception& error) {
        // A command that fails must not take the admin socket with it.
        return Answer::failure(ErrorCode::internal, error.what());
    }
}

void AdminServer::Loop::queue(Connection& connection, const Answer& answer, bool thenClose,
                              Clock::time_point now) {
    connection.out = answer.line();
    connection.sent = 0;
    connection.closeAfterAnswer = thenClose;
    connection.afterSent = answer.afterSent();
    connection.deadline = now + options_.answerTimeout;
    flush(connection, now);  // most answers fit the socket buffer: no poll round needed
}

void AdminServer::Loop::flush(Connection& connection, Clock::time_point now) {
    while (connection.writing()) {
        const ssize_t put =
            ::send(connection.socket.fd(), connection.out.data() + connection.sent,
                   connection.out.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                connection.closed = true;
                runAfterSent(connection);
            }
            return;
        }
        connection.sent += static_cast<std::size_t>(put);
    }
    connection.out.clear();
    connection.sent = 0;
    runAfterSent(connection);
    if (connection.closeAfterAnswer) {
        // Closing a Unix socket with unread bytes in it resets the peer: after the answer its
        // read fails with ECONNRESET instead of seeing the end. What has arrived is read and
        // dropped first, so a client that sent more than it was answered still ends cleanly.
        char discard[4096];
        for (int round = 0; round < 16; ++round) {
            const ssize_t got =
                ::recv(connection.socket.fd(), discard, sizeof discard, MSG_DONTWAIT);
            if (got <= 0 && !(got < 0 && errno == EINTR)) {
                break;
            }
        }
        connection.closed = true;
        return;
    }
    connection.deadline = now + options_.requestTimeout;
    answerWhatIsIn(connection, now);  // a request sent before the answer was taken
}

void AdminServer::Loop::expire(Connection& connection, Clock::time_point now) {
    if (connection.closed || now < connection.deadline) {
        return;
    }
    if (connection.writing()) {
        log("admin socket: uid " + std::to_string(connection.uid) +
            " did not take its answer in time; connection dropped");
        connection.closed = true;
        return;
    }
    log("admin socket: uid " + std::to_string(connection.uid) +
        " sent no request in time; connection closed");
    queue(connection,
          Answer::failure(
              ErrorCode::timeout,
              "no request within " + std::to_string(options_.requestTimeout.count()) + " ms"),
          true, now);
    if (connection.writing()) {
        connection.closed =
            true;  // a client that sends nothing and reads nothing gets no more time
    }
}

AdminServer::AdminServer(Options options, CommandTable commands)
    : options_(std::move(options)), commands_(std::move(commands)) {}

int AdminServer::listenerFd() const noexcept { return loop_ ? loop_->listenerFd() : -1; }

AdminServer::~AdminServer() {
    stop();
}

void AdminServer::start() {
    if (loop_) {
        throw std::logic_error("AdminServer::start called twice");
    }
    auto loop = std::make_unique<Loop>(options_, commands_);
    try {
        loop->open();
    } catch (...) {
        loop->removeSocketFile();
        throw;
    }
    loop_ = std::move(loop);
    thread_ = std::thread([loop = loop_.get()] { loop->run(); });
}

void AdminServer::stop() noexcept {
    if (!loop_) {
        return;
    }
    loop_->wake();
    if (thread_.joinable()) {
        thread_.join();
    }
    loop_->removeSocketFile();
    loop_.reset();  // closes the listener and every connection
}

}  // namespace hubrik::admin
