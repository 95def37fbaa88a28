// Messages to the service manager (platform::notifyService) against a datagram socket bound
// by the test, and the watchdog's decisions: the interval the environment asks for, when the
// accept loop counts as alive, and the status text.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/ServiceNotify.h"
#include "server/ServiceWatch.h"

namespace hubrik {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

/// A bound datagram socket, by path in a directory of its own or by abstract name.
class Receiver {
public:
    // Does not fail by itself: the outcome of bind() is kept in bound_, and each test has to
    // assert bound() before it relies on the socket.
    explicit Receiver(bool abstract) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = sizeof address;
        if (abstract) {
            // The leading '@' is the written form of an abstract name. The process id keeps test
            // processes that run at the same time apart.
            name_ = "@hubrik-notify-unit-" + std::to_string(::getpid());
            std::memcpy(address.sun_path, name_.data(), name_.size());
            // In the address itself an abstract name starts with a zero byte where the text form
            // has '@'.
            address.sun_path[0] = '\0';
            // An abstract name is delimited by the address length alone. Passing the full size of
            // the structure would make the trailing zero bytes part of the name, and a sender
            // using the exact length would not reach this socket.
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            std::string pattern = (fs::temp_directory_path() / "hubrik-notify-XXXXXX").string();
            // mkdtemp replaces the X characters in place, so pattern holds the real directory name
            // afterwards.
            if (::mkdtemp(pattern.data()) != nullptr) {
                directory_ = pattern;
            }
            name_ = (directory_ / "notify").string();
            // Copies at most one byte less than the field holds; the address was zeroed before, so
            // the path stays terminated.
            std::strncpy(address.sun_path, name_.c_str(), sizeof address.sun_path - 1);
        }
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    }
    ~Receiver() {
        ::close(fd_);
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor. For
        // an abstract name the directory is empty and there is nothing to remove.
        fs::remove_all(directory_, ignored);
    }
    // A copy would close the same descriptor and remove the same directory a second time.
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] int fd() const { return fd_; }

    /// A datagram already queued: a send is complete when notifyService returns.
    std::optional<std::string> queued() const {
        char buffer[512];
        // Does not block, so an empty queue gives nullopt instead of hanging the test.
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(got));
    }

private:
    int fd_;
    bool bound_ = false;
    fs::path directory_;
    std::string name_;
};

/// NOTIFY_SOCKET as the test sets it, put back as it was afterwards.
class NotifySocketVariable {
public:
    NotifySocketVariable() {
        if (const char* value = std::getenv("NOTIFY_SOCKET")) {
            saved_ = value;
        }
    }
    ~NotifySocketVariable() {
        if (saved_) {
            ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
    }
    NotifySocketVariable(const NotifySocketVariable&) = delete;
    NotifySocketVariable& operator=(const NotifySocketVariable&) = delete;

    static void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
        } else {
            ::unsetenv("NOTIFY_SOCKET");
        }
    }

private:
    // Empty when the variable was not set at the start, in which case the destructor unsets it
    // rather than leaving an empty value behind.
    std::optional<std::string> saved_;
};

TEST(ServiceNotifyTest, ReachesASocketByPathAndByAbstractName) {
    for (const bool abstract : {false, true}) {
        Receiver receiver(abstract);
        ASSERT_TRUE(receiver.bound()) << receiver.name();
        // Declared after the receiver and therefore destroyed first: the variable is restored
        // before the socket it names goes away.
        const NotifySocketVariable variable;
        NotifySocketVariable::set(receiver.name());
        platform::notifyService("READY=1\nSTATUS=3 clients");
        EXPECT_EQ(receiver.queued(), std::optional<std::string>("READY=1\nSTATUS=3 clients"))
            << receiver.name();
    }
}

TEST(ServiceNotifyTest, SendsNothingWithoutAUsableName) {
    Receiver receiver(false);
    ASSERT_TRUE(receiver.bound());
    const std::string relative = fs::path(receiver.name()).filename().string();
    const NotifySocketVariable variable;
    // In turn: unset, empty, a relative path, an abstract name with nothing after the '@', a path
    // too long for a socket address, and a well-formed path where no socket exists.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(relative), std::optional<std::string>("@"),
          std::optional<std::string>(receiver.name() + std::string(200, 'x')),
          std::optional<std::string>("/nonexistent/hubrik/notify")}) {
        NotifySocketVariable::set(value);
        platform::notifyService("READY=1");  // must neither crash nor reach the receiver
        EXPECT_FALSE(receiver.queued()) << value.value_or("(unset)");
    }
}

TEST(ServiceNotifyTest, AManagerThatStopsReadingCostsAtMostTheWait) {
    Receiver receiver(true);
    ASSERT_TRUE(receiver.bound());
    const NotifySocketVariable variable;
    NotifySocketVariable::set(receiver.name());
    // Fill the receiver's queue from a socket of the test's own, as a stalled manager's fills.
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // Asks the kernel for the bound address and its exact length, which an abstract name needs in
    // order to be reached again.
    ASSERT_EQ(::getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&address), length), 0);
    int queued = 0;
    // Each send queues one byte as its own datagram until the queue is full and the call fails
    // instead of waiting. The upper bound ends the loop if that never happens.
    while (::send(filler, "x", 1, MSG_DONTWAIT) == 1 && queued < 100000) {
        ++queued;
    }
    ::close(filler);
    ASSERT_GT(queued, 0);
    const auto start = std::chrono::steady_clock::now();
    platform::notifyService("STOPPING=1");
    const auto took = std::chrono::steady_clock::now() - start;
    // Three times the allowed wait leaves room for a slow or busy machine, while a send that
    // blocked for good would never get here.
    EXPECT_LT(took, platform::kNotifyWait * 3);
}

// The two environment values as text, with a null pointer for a variable that is not set.
struct IntervalCase {
    const char* usec;
    const char* pid;
    std::optional<microseconds> expected;
};

TEST(ServiceWatchTest, WatchdogIntervalFromTheEnvironment) {
    // Passed in place of the real process id, so the table can hold fixed ids that match or
    // differ.
    constexpr pid_t kSelf = 4242;
    const IntervalCase cases[] = {
        {"30000000", nullptr, microseconds(30000000)},
        {"30000000", "4242", microseconds(30000000)},
        {"30000000", "", microseconds(30000000)},  // empty counts as unset
        {"30000000", "4243", std::nullopt},        // another process's watchdog
        {"30000000", "42x", std::nullopt},
        {nullptr, nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        {"-5", nullptr, std::nullopt},
        {"12 ", nullptr, std::nullopt},
        {"99999999999999999999999", nullptr, std::nullopt},
    };
    for (const IntervalCase& c : cases) {
        EXPECT_EQ(servicewatch::watchdogInterval(c.usec, c.pid, kSelf), c.expected)
            << (c.usec ? c.usec : "(unset)") << " / " << (c.pid ? c.pid : "(unset)");
    }
}

TEST(ServiceWatchTest, AcceptLoopAliveWhileWaitingOrFreshlyStamped) {
    using servicewatch::Clock;
    constexpr auto kFreshness = std::chrono::seconds(15);
    // The state is kept between calls rather than passed in, so the order of the calls in this
    // test matters. Time is simulated by handing acceptLoopAlive a later moment instead of
    // sleeping.
    servicewatch::acceptWaiting();
    // A quiet lobby: waiting for a connection for an hour is no sign of trouble.
    EXPECT_TRUE(servicewatch::acceptLoopAlive(Clock::now() + std::chrono::hours(1), kFreshness));
    // Stamps the current time. Asked about a moment 30 seconds later, with a freshness of 15, the
    // stamp is too old.
    servicewatch::acceptWorking();
    EXPECT_TRUE(servicewatch::acceptLoopAlive(Clock::now(), kFreshness));
    // Working on one connection for longer than the freshness: stuck.
    EXPECT_FALSE(servicewatch::acceptLoopAlive(Clock::now() + kFreshness * 2, kFreshness));
    servicewatch::acceptWaiting();
    // The same 30 seconds ahead is fine once the loop waits again, because age only counts while
    // it is working.
    EXPECT_TRUE(servicewatch::acceptLoopAlive(Clock::now() + kFreshness * 2, kFreshness));
}

TEST(ServiceWatchTest, StatusText) {
    // Only exactly one client takes the singular; zero is plural.
    EXPECT_EQ(servicewatch::statusText(0, false), "0 clients");
    EXPECT_EQ(servicewatch::statusText(1, false), "1 client");
    EXPECT_EQ(servicewatch::statusText(32766, false), "32766 clients");
    EXPECT_EQ(servicewatch::statusText(3, true), "Draining, 3 clients left");
}

}  // namespace
}  // namespace hubrik
