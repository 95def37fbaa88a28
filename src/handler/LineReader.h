// File: handler/LineReader.h
// readLine over a connected socket: whole lines, however the bytes were cut on the way.
// Owner thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "protocol/LineSplitter.h"

namespace hubrik::handler {

/// No line was complete when the reader's deadline passed.
class DeadlinePassed : public std::runtime_error {
public:
    DeadlinePassed() : std::runtime_error("deadline passed") {}
};

class LineReader {
public:
    using Clock = std::chrono::steady_clock;

    /// Reads from `fd`, which the caller keeps open for the reader's lifetime.
    explicit LineReader(int fd, std::size_t maxLineBytes = protocol::kMaxLineBytes) noexcept
        : fd_(fd), lines_(maxLineBytes) {}

    /// The next line without its terminator, waiting for it as long as it takes. At the end of
    /// the stream, bytes after the last terminator come as a last line; after that, none.
    /// The view stays valid until the next call. Throws std::system_error on a read error and
    /// LineTooLong when the client exceeds the bound. `beforeRead`, if given, is called
    /// before each read from the socket (kBusy or kQuiet, by the size of the last read), and
    /// once more with kWaiting when nothing has arrived and the read is about to wait, so the
    /// caller can let go of what only a busy client needs. The reader has let go of its own
    /// buffer by then, but for an unfinished line. A wait a hand-over interrupts goes back to
    /// calling `beforeRead`, which is where the thread parks.
    enum class Pause {
        kBusy,     ///< the last read filled its buffer: more is probably on its way
        kQuiet,    ///< the last read was small
        kWaiting,  ///< nothing has arrived; the thread waits for the client next
    };
    using BeforeRead = std::function<void(Pause)>;
    [[nodiscard]] std::optional<std::string_view> readLine(const BeforeRead& beforeRead = {});

    /// From now on readLine throws DeadlinePassed when it would have to wait for the client
    /// past `deadline`; none: it waits as long as it takes. Bytes that arrived in time are
    /// read even when the thread gets to them late.
    void setDeadline(std::optional<Clock::time_point> deadline) noexcept { deadline_ = deadline; }

    /// The most a wait between lines takes in at once; the rest of a burst follows at once.
    static constexpr std::size_t kWaitReadBytes = 1024;

    /// What the reader holds and has not handed out (see LineSplitter::heldBytes), for a
    /// hand-over; restoreInput() puts it into the reader of the process taking over.
    [[nodiscard]] std::string_view heldInput() const noexcept { return lines_.heldBytes(); }
    [[nodiscard]] bool swallowsLf() const noexcept { return lines_.swallowsLf(); }
    void restoreInput(std::string_view bytes, bool swallowLf) { lines_.restore(bytes, swallowLf); }

private:
    /// False when a hand-over woke the thread (platform/HandoverGate): the caller goes back
    /// to where it may park, before anything more is read.
    [[nodiscard]] bool waitForInput() const;
    /// Waits for the client's next bytes while no line is unfinished, and takes them in.
    /// Returns how many arrived, 0 at the end of the stream; none when a hand-over woke the
    /// thread.
    std::optional<std::size_t> waitWithoutBuffer();

    int fd_;
    std::optional<Clock::time_point> deadline_;
    protocol::LineSplitter lines_;
    bool ended_ = false;
    std::size_t readBytes_ = 2 * 1024;  ///< how much the next read asks for
};

}  // namespace hubrik::handler
