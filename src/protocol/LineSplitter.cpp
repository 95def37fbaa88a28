/*
 * Holds a client's unconsumed bytes in one growable buffer and cuts them into lines in place.
 * Bytes enter at end_ through writable() and commit(), or through append(); next() moves start_
 * past each line it returns as a view, so no line is copied. The offsets keep start_ <= scanned_
 * <= end_ between calls, and whatever moves the held bytes to the front shifts all three together.
 * At the end of the stream, takeRest() hands over what next() left unfinished.
 */
#include "protocol/LineSplitter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "protocol/ByteScan.h"

namespace hubrik::protocol {

// Moving data_ leaves the source's pointer null, so its capacity and offsets go to zero with it;
// otherwise writable() would hand out space behind a null pointer.
LineSplitter::LineSplitter(LineSplitter&& other) noexcept
    : maxLineBytes_(other.maxLineBytes_),
      data_(std::move(other.data_)),
      capacity_(std::exchange(other.capacity_, 0)),
      start_(std::exchange(other.start_, 0)),
      scanned_(std::exchange(other.scanned_, 0)),
      end_(std::exchange(other.end_, 0)),
      swallowLf_(std::exchange(other.swallowLf_, false)) {}

LineSplitter& LineSplitter::operator=(LineSplitter&& other) noexcept {
    if (this != &other) {
        maxLineBytes_ = other.maxLineBytes_;
        data_ = std::move(other.data_);
        capacity_ = std::exchange(other.capacity_, 0);
        start_ = std::exchange(other.start_, 0);
        scanned_ = std::exchange(other.scanned_, 0);
        end_ = std::exchange(other.end_, 0);
        swallowLf_ = std::exchange(other.swallowLf_, false);
    }
    return *this;
}

std::span<char> LineSplitter::writable(std::size_t minBytes) {
    if (start_ == end_) {
        start_ = scanned_ = end_ = 0;
    }
    if (capacity_ - end_ >= minBytes) {
        return {data_.get() + end_, capacity_ - end_};
    }
    const std::size_t held = end_ - start_;
    // Sliding the held bytes forward is enough when the consumed front makes up the shortage:
    // capacity 100, start_ 60, end_ 90 and minBytes 50 leave 10 free at the end but 70 after the
    // move.
    if (start_ > 0 && capacity_ - held >= minBytes) {
        std::memmove(data_.get(), data_.get() + start_, held);
    } else {
        const std::size_t newCapacity = std::max(held + minBytes, capacity_ * 2);
        auto grown = std::make_unique_for_overwrite<char[]>(newCapacity);
        if (held > 0) {
            std::memcpy(grown.get(), data_.get() + start_, held);
        }
        data_ = std::move(grown);
        capacity_ = newCapacity;
    }
    scanned_ -= start_;
    start_ = 0;
    end_ = held;
    return {data_.get() + end_, capacity_ - end_};
}

void LineSplitter::append(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    auto room = writable(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<std::string_view> LineSplitter::next() {
    // The flag outlasts an empty buffer and is settled by the first byte to arrive, whether or not
    // that is an LF.
    if (swallowLf_ && start_ < end_) {
        swallowLf_ = false;
        if (data_[start_] == '\n') {
            ++start_;
            scanned_ = std::max(scanned_, start_);
        }
    }
    const char* const base = data_.get();
    const std::size_t at =
        static_cast<std::size_t>(findLineEnd(base + std::max(scanned_, start_), base + end_) - base);
    if (at == end_) {
        // The next call resumes here, so a long line arriving in small pieces is not searched
        // again from its start.
        scanned_ = end_;
        if (end_ - start_ > maxLineBytes_) {
            throw LineTooLong();
        }
        return std::nullopt;
    }
    const std::size_t length = at - start_;
    if (length > maxLineBytes_) {
        throw LineTooLong();
    }
    const std::string_view line(base + start_, length);
    if (base[at] == '\r') {
        if (at + 1 < end_) {
            start_ = at + (base[at + 1] == '\n' ? 2 : 1);
        } else {
            start_ = at + 1;
            swallowLf_ = true;  // the LF may still be in flight
        }
    } else {
        start_ = at + 1;
    }
    scanned_ = start_;
    return line;
}

std::optional<std::string_view> LineSplitter::takeRest() {
    if (start_ == end_) {
        return std::nullopt;
    }
    if (end_ - start_ > maxLineBytes_) {
        throw LineTooLong();
    }
    const std::string_view rest(data_.get() + start_, end_ - start_);
    // The bytes stay in place behind the returned view; the next writable() rewinds the offsets
    // and reuses the space.
    start_ = scanned_ = end_;
    return rest;
}

std::size_t LineSplitter::releaseIdleMemory(std::size_t keptBytes) noexcept {
    const std::size_t held = end_ - start_;
    if (held == 0) {
        if (capacity_ <= keptBytes) {
            return 0;
        }
        const std::size_t released = capacity_;
        data_.reset();
        capacity_ = start_ = scanned_ = end_ = 0;
        return released;
    }
    const std::size_t smaller = held + keptBytes;
    // With 100 bytes held and keptBytes 0, a capacity of 200 stays, while 4096 shrinks to 100 and
    // 3996 is returned.
    if (capacity_ / 2 <= smaller) {
        return 0;
    }
    // Without memory for the smaller buffer the larger one stays; nothing is lost.
    std::unique_ptr<char[]> moved(new (std::nothrow) char[smaller]);
    if (!moved) {
        return 0;
    }
    std::memcpy(moved.get(), data_.get() + start_, held);
    const std::size_t released = capacity_ - smaller;
    data_ = std::move(moved);
    capacity_ = smaller;
    scanned_ -= start_;
    start_ = 0;
    end_ = held;
    return released;
}

}  // namespace hubrik::protocol
