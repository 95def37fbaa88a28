/*
 * Keeps a set of descriptors registered with epoll, each under a 32-bit token chosen by the
 * caller. waitRaw fills events_ and the wait template walks it, so a callback must not wait on the
 * same loop again. Registration is level-triggered: input left unread is reported by the next
 * wait.
 */
#include "bench/EventLoop.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace hubrik::bench {

namespace {

epoll_event interest(std::uint32_t token, bool writes) {
    epoll_event event{};
    event.events = EPOLLIN | (writes ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    event.data.u32 = token;
    return event;
}

}  // namespace

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
}

EventLoop::~EventLoop() { ::close(epoll_); }

void EventLoop::add(int fd, std::uint32_t token, bool writes) {
    epoll_event event = interest(token, writes);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

void EventLoop::watchWrites(int fd, std::uint32_t token, bool writes) {
    // EPOLL_CTL_MOD replaces the whole registration, so the token and the interest in input have
    // to be given again.
    epoll_event event = interest(token, writes);
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

void EventLoop::remove(int fd) noexcept { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

int EventLoop::waitRaw(std::int64_t timeoutNs) {
    // Rate-paced runs schedule sends microseconds apart: a millisecond timeout would batch them.
    timespec timeout{};
    // A timeout of 1'500'000'000 ns becomes 1 s and 500'000'000 ns. Zero or a negative value
    // leaves both fields zero, and the wait returns at once.
    if (timeoutNs > 0) {
        timeout.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
    }
    const int count = ::epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()),
                                     &timeout, nullptr);
    if (count < 0) {
        if (errno == EINTR) {
            // A signal counts as a wait without events; callers work out their remaining time
            // anew.
            return 0;
        }
        throw std::system_error(errno, std::generic_category(), "epoll_pwait2");
    }
    return count;
}

}  // namespace hubrik::bench
