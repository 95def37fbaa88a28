/*
 * Turns events into single JSON lines and appends them to a file that many threads share without a
 * lock around the write. An Event collects its members as ready JSON text, lineFor wraps them with
 * the time and the event name, and write sends the result in one call. The outcome goes to lost or
 * wrote, which together track whether the log is in a losing spell and decide when the console
 * hears of it. The process-wide log has to be opened before other threads start, because its
 * pointer is read without synchronisation.
 */
#include "eventlog/EventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "console/Console.h"
#include "monitor/TextForJson.h"

namespace hubrik::eventlog {

namespace {

/// A console announcement of lost events at most this often, for a disk that fills and
/// empties again and again.
constexpr auto kLossReportInterval = std::chrono::minutes(1);

/// `text` as a JSON string, whatever its bytes.
void appendString(std::string& out, std::string_view text) {
    // The maximum limit means server text is never cut. Mapping comes first because dump() throws
    // on invalid UTF-8; dump() then adds the quotes and escapes line breaks, which keeps an event
    // on one line.
    out += nlohmann::json(monitor::toJsonText(text, std::numeric_limits<std::size_t>::max()).utf8)
               .dump();
}

std::string errorText(int error) {
    std::array<char, 128> buffer{};
    // The GNU strerror_r: returns the message, in `buffer` or a static string.
    return ::strerror_r(error, buffer.data(), buffer.size());
}

}  // namespace

std::string_view eventName(EventKind kind) noexcept {
    switch (kind) {
        case EventKind::kServerStart: return "server_start";
        case EventKind::kServerStop: return "server_stop";
        case EventKind::kUpgrade: return "upgrade";
        case EventKind::kConnectionAccepted: return "connection_accepted";
        case EventKind::kHandshakeAccepted: return "handshake_accepted";
        case EventKind::kHandshakeRefused: return "handshake_refused";
        case EventKind::kRefused: return "refused";
        case EventKind::kThrottled: return "throttled";
        case EventKind::kDeparture: return "departure";
        case EventKind::kAdmin: return "admin";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a name.
    return "unknown";
}

std::string_view departureName(Departure reason) noexcept {
    switch (reason) {
        case Departure::kDisconnectLine: return "CD";
        case Departure::kEarlierHandshake: return "CC";
        case Departure::kEndOfStream: return "end_of_stream";
        case Departure::kSendTimeout: return "send_timeout";
        case Departure::kLineTooLong: return "line_too_long";
        case Departure::kHandshakeTimeout: return "handshake_timeout";
        case Departure::kKicked: return "kicked";
        case Departure::kBanned: return "banned";
        case Departure::kError: return "error";
    }
    return "error";
}

Event::Event(EventKind kind) : kind_(kind) {}

// The comma always leads, since lineFor places the members straight after the "event" member; an
// event with no members then needs no special case.
void Event::appendKey(std::string_view key) {
    members_.push_back(',');
    appendString(members_, key);
    members_.push_back(':');
}

Event& Event::text(std::string_view key, std::string_view value) {
    appendKey(key);
    appendString(members_, value);
    return *this;
}

// The extra members follow the value they describe. A 1500-byte "info" is mapped with a limit of
// 1024 and followed by "info_bytes":1500, the length before mapping; one of exactly 1024 bytes
// gets no such member.
Event& Event::clientText(std::string_view key, std::string_view bytes) {
    const monitor::JsonText mapped = monitor::toJsonText(bytes, kMaxClientTextBytes);
    appendKey(key);
    members_ += nlohmann::json(mapped.utf8).dump();
    if (!mapped.exact) {
        flag(std::string(key) + "_exact", false);
    }
    if (bytes.size() > kMaxClientTextBytes) {
        number(std::string(key) + "_bytes", static_cast<std::int64_t>(bytes.size()));
    }
    return *this;
}

Event& Event::number(std::string_view key, std::int64_t value) {
    appendKey(key);
    members_ += std::to_string(value);
    return *this;
}

Event& Event::flag(std::string_view key, bool value) {
    appendKey(key);
    members_ += value ? "true" : "false";
    return *this;
}

// An empty list is still written, as [].
Event& Event::texts(std::string_view key, const std::vector<std::string>& values) {
    appendKey(key);
    members_.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            members_.push_back(',');
        }
        appendString(members_, values[i]);
    }
    members_.push_back(']');
    return *this;
}

namespace {
// Replaced once by the main thread before other threads start; never destroyed, since
// departing clients' threads may log while the process ends.
EventLog* installedLog = nullptr;
}  // namespace

// Callers need no null check: until a log is installed they get one whose descriptor is -1, so its
// write() returns at once. It is never freed, for the same reason as the installed one.
EventLog& processLog() noexcept {
    static EventLog* const disabled = new EventLog();
    return installedLog != nullptr ? *installedLog : *disabled;
}

void openProcessLog(const std::string& path) { installedLog = new EventLog(path); }

std::string timestampText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
    // Floor, so a time just before a second never prints the next second's start.
    auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    // duration_cast truncates towards zero, which rounds times before 1970 up. For -1 ms it gives
    // 0 s; stepping back to -1 s leaves 999 ms, printed as 1969-12-31T23:59:59.999Z.
    if (seconds > sinceEpoch) {
        seconds -= std::chrono::seconds(1);
    }
    const auto millis = (sinceEpoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    std::array<char, 96> text{};  // room for any int the format could be given
    (void)std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                        utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                        utc.tm_sec, static_cast<int>(millis));
    return text.data();
}

EventLog::EventLog(const std::string& path, Hooks hooks) : path_(path), hooks_(std::move(hooks)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        throw EventLogError("cannot open the event log " + path + ": " + errorText(errno));
    }
    // Both hooks are filled in here, so lineFor, lost and wrote can call them without testing for
    // an empty function.
    if (!hooks_.now) {
        hooks_.now = [] { return std::chrono::system_clock::now(); };
    }
    if (!hooks_.report) {
        hooks_.report = [](std::string_view line) { console::printLine(line); };
    }
}

EventLog::~EventLog() {
    if (fd_ >= 0) {
        (void)::close(fd_);
    }
}

// An event of kind kRefused with port 80 ends in "event":"refused","port":80} and a newline. The
// time is taken here, when the line is built, not when the Event was created.
std::string EventLog::lineFor(const Event& event) const {
    std::string line;
    line.reserve(64 + event.members().size());
    line += "{\"ts\":\"";
    line += timestampText(hooks_.now());
    line += "\",\"event\":\"";
    line += eventName(event.kind());
    line += '"';
    line += event.members();
    line += "}\n";
    return line;
}

void EventLog::write(const Event& event) noexcept {
    if (fd_ < 0) {
        return;
    }
    std::string line;
    try {
        // Building the line allocates and calls a hook, either of which may throw; an exception
        // leaving this noexcept function would end the process, so the event is counted as lost
        // instead.
        line = lineFor(event);
    } catch (...) {
        lost(ENOMEM);
        return;
    }
    // One write() per line: with O_APPEND the kernel puts each at the end as a whole, so
    // threads need no lock between them.
    ssize_t written = 0;
    // A call interrupted by a signal before it wrote anything returns -1 with EINTR, so repeating
    // it cannot duplicate bytes.
    do {
        written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(line.size())) {
        wrote();
        return;
    }
    // A short write is not an error to the system and leaves errno unset, so ENOSPC is given as
    // the reason.
    const int error = written < 0 ? errno : ENOSPC;
    if (written > 0) {
        // Cut short (the disk filled mid-line): end the stub so the lines after it stay
        // whole, as far as the disk allows.
        (void)!::write(fd_, "\n", 1);
    }
    lost(error);
}

// Counts every lost event, but only the one that starts a spell can announce it. With spells
// starting at 0, 20 and 70 seconds, the first and third are announced; the second falls within a
// minute of the last report and stays silent.
void EventLog::lost(int error) noexcept {
    lost_.fetch_add(1, std::memory_order_relaxed);
    bool announce = false;
    {
        const platform::MutexLock lock(spellMutex_);
        // Tested under the lock, so when several threads fail together just one of them opens the
        // spell.
        if (!failing_.load(std::memory_order_relaxed)) {
            failing_.store(true, std::memory_order_relaxed);
            const auto now = std::chrono::steady_clock::now();
            announce = lastLossReport_ == std::chrono::steady_clock::time_point{} ||
                       now - lastLossReport_ >= kLossReportInterval;
            // Remembered so that wrote() announces a recovery only for a spell whose start was
            // announced.
            spellReported_ = announce;
            if (announce) {
                lastLossReport_ = now;
            }
        }
    }
    // The hook runs after the lock is released, because it may do slow console output while other
    // threads need the mutex.
    if (announce) {
        try {
            hooks_.report("Event log " + path_ + ": cannot write (" + errorText(error) +
                          "); events are being lost and counted.");
        } catch (...) {
            // Out of memory for the message: the count still tells.
        }
    }
}

void EventLog::wrote() noexcept {
    // The usual case, a healthy log, costs one atomic load and no lock.
    if (!failing_.load(std::memory_order_relaxed)) {
        return;
    }
    bool announce = false;
    {
        const platform::MutexLock lock(spellMutex_);
        // Checked again under the lock: several threads may have passed the test above, and only
        // the first to get here ends the spell and reports it.
        if (failing_.load(std::memory_order_relaxed)) {
            failing_.store(false, std::memory_order_relaxed);
            announce = spellReported_;
        }
    }
    if (announce) {
        try {
            hooks_.report("Event log " + path_ + ": writing again; " +
                          std::to_string(lostEvents()) + " events lost since start.");
        } catch (...) {
        }
    }
}

}  // namespace hubrik::eventlog
