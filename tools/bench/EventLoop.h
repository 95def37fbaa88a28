// File: bench/EventLoop.h
// A thin epoll wrapper: one readiness wait with a nanosecond timeout, events handed to a
// callback by the token they were registered with. Not thread-safe.
#pragma once

#include <sys/epoll.h>

#include <array>
#include <cstdint>

namespace hubrik::bench {

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Watches `fd` for input (and output too when `writes`). Throws std::system_error.
    void add(int fd, std::uint32_t token, bool writes = false);
    void watchWrites(int fd, std::uint32_t token, bool writes);
    void remove(int fd) noexcept;

    /// Waits up to `timeoutNs` (0: just look) and calls
    /// onEvent(token, readable, writable) for each ready descriptor. Returns the event count.
    template <typename OnEvent>
    int wait(std::int64_t timeoutNs, OnEvent&& onEvent) {
        const int count = waitRaw(timeoutNs);
        for (int i = 0; i < count; ++i) {
            const std::uint32_t bits = events_[static_cast<std::size_t>(i)].events;
            onEvent(events_[static_cast<std::size_t>(i)].data.u32,
                    (bits & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0,
                    (bits & EPOLLOUT) != 0);
        }
        return count;
    }

private:
    int waitRaw(std::int64_t timeoutNs);

    int epoll_ = -1;
    std::array<epoll_event, 512> events_{};
};

}  // namespace hubrik::bench
