// File: eventlog/EventLog.h
// The event log: one JSON object a line, appended to a file as each event happens, for the
// operator who must later tell who was connected when, from where, and why they left. One
// line per event in a client's life (accepted, handshake, throttled, departure) and per start
// and stop of the server; never one per delivered line.
//
// Every line starts with "ts" (UTC, RFC 3339 with milliseconds) and "event", then the
// event's fields. Client text (info, version) is mapped to valid UTF-8 as the monitor maps
// it and cut at kMaxClientTextBytes; a mapped field gets "<name>_exact":false and a cut one
// "<name>_bytes" with its full length. So one event line is a few KiB at most, whatever a
// client sends.
//
// Example:
//   EventLog log("/var/log/hubrik/events.jsonl");             // throws EventLogError
//   log.write(Event(EventKind::kDeparture).id("12").address("192.0.2.7")
//                 .reason(Departure::kEndOfStream));
//
// The file is opened with O_APPEND and each line goes out in one write() with no lock, so
// lines of many threads never mix, and a rotation that copies the file and truncates it in
// place costs nothing: the next line lands at the new end, the start, with no hole before it.
// A log that stops taking lines (full disk, I/O error) never stops the relay: the event is
// counted as lost, and the console says so once when losing starts (no more than once a
// minute) and once when lines go through again.
//
// Threads: write(), lostEvents() and the accessors from any thread at once; an Event belongs
// to the thread building it. The EventLog must outlive every writer: threads of departing
// clients may log during shutdown, so the server keeps it for the life of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Mutex.h"

namespace hubrik::eventlog {

/// The most bytes of one client-supplied field an event line carries.
inline constexpr std::size_t kMaxClientTextBytes = 1024;

enum class EventKind : std::uint8_t {
    kServerStart,         ///< "server_start", with the options in effect
    kServerStop,          ///< "server_stop"
    kConnectionAccepted,  ///< "connection_accepted": id, address, port, proxy
    kHandshakeAccepted,   ///< "handshake_accepted": id, info, version
    kHandshakeRefused,    ///< "handshake_refused": id, info, version, reason
    kRefused,             ///< "refused": a connection turned away before it had an id
    kThrottled,           ///< "throttled": the first hold of a burst
    kDeparture,           ///< "departure": id, reason
    kAdmin,               ///< "admin": an operator's action: uid, command, effect
    kUpgrade,             ///< "upgrade": this process took over from an older one
};

/// Why a client left, as the "reason" of a departure.
enum class Departure : std::uint8_t {
    kDisconnectLine,    ///< "CD": the client's own disconnect line
    kEarlierHandshake,  ///< "CC": the earlier handshake's line, which ends the client
    kEndOfStream,       ///< "end_of_stream"
    kSendTimeout,       ///< "send_timeout": the client did not take its lines
    kLineTooLong,       ///< "line_too_long"
    kHandshakeTimeout,  ///< "handshake_timeout"
    kKicked,            ///< "kicked": by the operator
    kBanned,            ///< "banned"
    kError,             ///< "error": any other failure of the client's handler
};

[[nodiscard]] std::string_view eventName(EventKind kind) noexcept;
[[nodiscard]] std::string_view departureName(Departure reason) noexcept;

/// One event's fields, in the order they are added. Keys are the server's own names; values
/// are the server's text, client text (mapped and cut), numbers or flags. Adding a key twice
/// writes it twice: don't.
class Event {
public:
    explicit Event(EventKind kind);

    Event& id(std::string_view cid) { return text("id", cid); }
    Event& address(std::string_view address) { return text("address", address); }
    Event& port(std::uint16_t port) { return number("port", port); }
    /// The balancer a connection came through.
    Event& proxy(std::string_view address) { return text("proxy", address); }
    Event& info(std::string_view clientBytes) { return clientText("info", clientBytes); }
    Event& version(std::string_view clientBytes) { return clientText("version", clientBytes); }
    Event& reason(std::string_view serverText) { return text("reason", serverText); }
    Event& reason(Departure reason) { return text("reason", departureName(reason)); }

    /// Server text: option values, reasons. Bytes that are not UTF-8 are mapped all the same.
    Event& text(std::string_view key, std::string_view value);
    /// Client text: mapped and cut at kMaxClientTextBytes.
    Event& clientText(std::string_view key, std::string_view bytes);
    Event& number(std::string_view key, std::int64_t value);
    Event& flag(std::string_view key, bool value);
    /// A list of server texts, such as a repeated option.
    Event& texts(std::string_view key, const std::vector<std::string>& values);

    [[nodiscard]] EventKind kind() const noexcept { return kind_; }
    /// The members after "event", each with its leading comma.
    [[nodiscard]] const std::string& members() const noexcept { return members_; }

private:
    void appendKey(std::string_view key);

    EventKind kind_;
    std::string members_;
};

/// An event log that cannot be opened.
class EventLogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EventLog {
public:
    /// What an event log needs from the world; tests replace it.
    struct Hooks {
        /// The time a line carries; the system clock when empty.
        std::function<std::chrono::system_clock::time_point()> now;
        /// Where the log says it is losing events; console::printLine when empty.
        std::function<void(std::string_view)> report;
    };

    /// A log that writes nothing: for a server without --event-log.
    EventLog() noexcept = default;
    /// Opens (creating, mode 0640 less the umask) `path` for appending. Throws EventLogError
    /// with a message naming the path and the reason when it cannot.
    explicit EventLog(const std::string& path, Hooks hooks = {});
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    [[nodiscard]] bool enabled() const noexcept { return fd_ >= 0; }
    [[nodiscard]] const std::string& path() const noexcept { return path_; }

    /// Appends the event's line. Never throws and never waits for anything but the file; a
    /// line that cannot be written whole is counted as lost. Any thread.
    void write(const Event& event) noexcept;

    /// Events not written since the log was opened. Any thread.
    [[nodiscard]] std::uint64_t lostEvents() const noexcept {
        return lost_.load(std::memory_order_relaxed);
    }

    /// The descriptor, for tests that swap the file under the log.
    [[nodiscard]] int descriptorForTest() const noexcept { return fd_; }

private:
    [[nodiscard]] std::string lineFor(const Event& event) const;
    void lost(int error) noexcept;
    void wrote() noexcept;

    std::string path_;
    int fd_ = -1;
    Hooks hooks_;
    std::atomic<std::uint64_t> lost_{0};
    /// True from a failed write to the next one that goes through; read without the lock on
    /// every write, changed only under spellMutex_.
    std::atomic<bool> failing_{false};
    platform::Mutex spellMutex_;  ///< guards the two below; a leaf, never held across I/O
    /// The current losing spell was announced on the console.
    bool spellReported_ GUARDED_BY(spellMutex_) = false;
    /// Zero: never.
    std::chrono::steady_clock::time_point lastLossReport_ GUARDED_BY(spellMutex_){};
};

/// The process's event log: one that writes nothing until openProcessLog. Any thread, once
/// the main thread has opened it.
[[nodiscard]] EventLog& processLog() noexcept;
/// Opens the process's event log at `path` (throws EventLogError as the constructor). Main
/// thread, once, before any thread that logs starts; the log then lives as long as the process.
void openProcessLog(const std::string& path);

/// "2027-01-02T03:04:05.678Z": UTC, milliseconds, as every line's "ts".
[[nodiscard]] std::string timestampText(std::chrono::system_clock::time_point time);

}  // namespace hubrik::eventlog
