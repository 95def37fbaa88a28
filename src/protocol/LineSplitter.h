// File: protocol/LineSplitter.h
// Cuts a byte stream that arrives in arbitrary chunks into lines. A line ends at LF, at CR,
// or at CR LF (one terminator); the terminator is not part of the line. A lone CR hands its
// line on at once, and an LF that directly follows it, even in the next chunk, is swallowed.
//
// Example:
//   LineSplitter lines;
//   lines.append("abc\r");             // "abc" is complete already
//   lines.append("\ndef\n");           // the LF after the CR is swallowed
//   while (auto line = lines.next()) { ... }   // "abc", then "def"
//
// Memory is bounded: a line longer than the bound is reported by next() as soon as the byte
// past the bound is buffered, so an endless line never grows the buffer further.
// Not thread-safe: one owner.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "protocol/Messages.h"

namespace hubrik::protocol {

/// The client sent a line longer than the bound.
class LineTooLong : public std::runtime_error {
public:
    LineTooLong() : std::runtime_error("line too long") {}
};

class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLineBytes = kMaxLineBytes) noexcept
        : maxLineBytes_(maxLineBytes) {}

    LineSplitter(const LineSplitter&) = delete;
    LineSplitter& operator=(const LineSplitter&) = delete;
    /// Hands the buffer and the bound over; the moved-from splitter is empty, as if new.
    LineSplitter(LineSplitter&& other) noexcept;
    LineSplitter& operator=(LineSplitter&& other) noexcept;

    /// Free space of at least `minBytes` at the end of the buffer, for a read to fill; follow
    /// with commit(). Invalidates views returned by next().
    [[nodiscard]] std::span<char> writable(std::size_t minBytes);
    /// Marks `bytes` of the space from writable() as filled.
    void commit(std::size_t bytes) noexcept { end_ += bytes; }
    /// Copies `bytes` in; the same as writable + copy + commit.
    void append(std::string_view bytes);

    /// The next complete line, or none until more bytes arrive. The view stays valid until
    /// the next call of any non-const member. Throws LineTooLong.
    [[nodiscard]] std::optional<std::string_view> next();

    /// At the end of the stream: the bytes of an unterminated last line, if there are any.
    /// Call after next() has returned none. Throws LineTooLong.
    [[nodiscard]] std::optional<std::string_view> takeRest();

    /// Gives the buffer back to the allocator when it holds nothing and is larger than
    /// `keptBytes`, so idle clients stay small; one that holds an unfinished line and is mostly
    /// empty is moved to a buffer of that line's size and `keptBytes`. Returns the bytes given
    /// back. A client that drips a long line and waits after each piece costs no more than
    /// the buffer's growth: the buffer shrinks only when more than half of it is free room.
    std::size_t releaseIdleMemory(std::size_t keptBytes = 0) noexcept;

    /// Bytes held that belong to no complete line yet.
    [[nodiscard]] std::size_t pendingBytes() const noexcept { return end_ - start_; }
    /// The buffer's size, for tests of the bound.
    [[nodiscard]] std::size_t capacityBytes() const noexcept { return capacity_; }

    /// Everything held and not yet taken by next(): whole lines still to come, then the
    /// unfinished one; and whether an LF right after them would be the last CR's tail. For
    /// a hand-over of the client to another process, which restore()s them.
    [[nodiscard]] std::string_view heldBytes() const noexcept {
        return {data_.get() + start_, end_ - start_};
    }
    [[nodiscard]] bool swallowsLf() const noexcept { return swallowLf_; }
    /// Into an empty splitter: bytes and the CR flag another splitter held.
    void restore(std::string_view bytes, bool swallowLf) {
        append(bytes);
        swallowLf_ = swallowLf;
    }

private:
    std::size_t maxLineBytes_;
    std::unique_ptr<char[]> data_;  ///< [start_, end_) holds unconsumed bytes
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;    ///< first byte of the line being assembled
    std::size_t scanned_ = 0;  ///< bytes before this offset hold no terminator
    std::size_t end_ = 0;
    bool swallowLf_ = false;   ///< the last terminator was a CR: an LF right after it is its tail
};

}  // namespace hubrik::protocol
