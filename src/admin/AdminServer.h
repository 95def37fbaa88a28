// File: admin/AdminServer.h
// The admin socket: a Unix stream socket on which root and the server's own user run
// commands (AdminRequest.h has the request and answer format).
//
// - The socket file is created mode 0660, owned by the server's user and group. Connecting
//   needs write permission on it, and then the peer's uid (SO_PEERCRED) must pass
//   Options::allowed, by default root or geteuid(); anyone else gets a "refused" answer and
//   is closed. The uid goes with every request to the command.
// - Bounds: a request line is at most Options::maxRequestBytes (line feed and a CR before it
//   not counted); a longer one gets an "invalid" answer and the connection is closed. A
//   connection has Options::requestTimeout for each request (from its connecting, or from
//   its last answer being written), else it gets a "timeout" answer and is closed; an answer
//   must be taken within Options::answerTimeout, else the connection is dropped. At most
//   Options::maxConnections at once; one more is answered "refused" and closed.
// - Start-up: a socket file left by a server that died (connect() refused) is replaced; one
//   where a server answers makes start() fail, as does a path that exists and is not a
//   socket, which is never removed. stop() removes the socket file if it is still ours.
//
// Threads: one admin thread, started by start() and joined by stop(), owns the listener and
// every connection and runs the commands, one at a time; poll() serves all connections, so
// a silent or slow client delays no other by more than one command's run. The thread holds
// no lock at all. start() and stop() are for one owner thread (the server's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admin/AdminRequest.h"
#include "admin/AdminSocketFile.h"

namespace hubrik::admin {

inline constexpr std::size_t kDefaultMaxRequestBytes = 4096;
inline constexpr std::size_t kDefaultMaxAdminConnections = 8;
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultAnswerTimeout{2000};

/// Root and the user the server runs as.
[[nodiscard]] bool isRootOrSelf(uid_t uid) noexcept;

class AdminServer {
public:
    struct Options {
        std::filesystem::path path;
        std::size_t maxRequestBytes = kDefaultMaxRequestBytes;
        std::size_t maxConnections = kDefaultMaxAdminConnections;
        std::chrono::milliseconds requestTimeout = kDefaultRequestTimeout;
        std::chrono::milliseconds answerTimeout = kDefaultAnswerTimeout;
        /// Whether a peer with this uid may use the socket; called on the admin thread.
        std::function<bool(uid_t)> allowed = isRootOrSelf;
        /// Told of each request and each refusal or cut, one finished line each, on the admin
        /// thread with nothing locked. Request bytes in it are escaped and cut. May be empty.
        std::function<void(const std::string&)> log;
        /// A listening socket at `path` handed over by the process this one replaced, to
        /// serve instead of making a new one; -1: none.
        int adoptedListener = -1;
    };

    AdminServer(Options options, CommandTable commands);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    /// Creates the socket and starts the admin thread. Throws AdminSocketError when the path
    /// cannot be used, std::system_error when a call fails for want of resources. Once only.
    void start();

    /// Closes every connection and the listener, joins the thread, removes the socket file
    /// if it is still the one start() made. Idempotent; also done by the destructor.
    void stop() noexcept;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return options_.path; }
    /// The listening socket's descriptor, for a hand-over; -1 before start().
    [[nodiscard]] int listenerFd() const noexcept;

private:
    class Loop;

    Options options_;
    CommandTable commands_;
    std::unique_ptr<Loop> loop_;  ///< the admin thread's state; made by start()
    std::thread thread_;          ///< runs loop_; owner thread starts and joins it
};

}  // namespace hubrik::admin
