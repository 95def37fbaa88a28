/*
 * Replaces the running server with a new process without dropping its clients. In the old process,
 * handOver() brings the client threads and the accept loop to a stop, captures their state into a
 * sealed memory file, and starts the new binary with the sockets open at the same numbers. In the
 * new process, takeInheritedState() reads that file and resumeClients() rebuilds everything before
 * it sends one byte back over a pipe. That byte is the turning point: until it arrives the old
 * process can undo the hand-over and serve on, and afterwards it must not touch a client again.
 * rememberCommandLine() and noteListeners() have to run during start-up, because the hand-over
 * works from what they recorded.
 */
#include "server/Upgrade.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Version.h"
#include "console/Console.h"
#include "console/LogEscape.h"
#include "eventlog/EventLog.h"
#include "handler/ClientWriter.h"
#include "net/PeerAddress.h"
#include "platform/HandoverGate.h"
#include "platform/ServiceNotify.h"
#include "platform/Thread.h"
#include "platform/WriteAll.h"
#include "server/AddressCounts.h"
#include "server/Bans.h"
#include "server/Drain.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"
#include "server/LiveLimits.h"
#include "server/RateAllowances.h"
#include "server/ServerOptions.h"
#include "server/Signals.h"
#include "stats/Counters.h"

extern char** environ;  // NOLINT: the process's environment, passed on to the new binary

namespace hubrik::upgrade {

namespace {

/// How long client threads and the accept loop have to come to a stop. Each is between
/// reads within microseconds unless it waits for room in the delivery budget.
constexpr std::chrono::seconds kParkLimit{2};
/// How long the new binary has to say it took over.
constexpr std::chrono::seconds kTakeOverLimit{5};

// Both names are a contract between two binaries that may differ in version: startChild() of the
// old one sets them and takeInheritedState() of the new one looks them up. Renaming either makes
// the new process start as if nothing had been handed to it.
constexpr const char* kStateFdVariable = "HUBRIK_UPGRADE_STATE_FD";
constexpr const char* kReadyFdVariable = "HUBRIK_UPGRADE_READY_FD";
/// For tests only (docs/design.md): makes a server taking over crash half-way.
constexpr const char* kFaultVariable = "HUBRIK_TEST_FAULT";
// The one byte the new process writes to the pipe once it has restored everything. Like the
// variable names, it has to stay the same across versions, since handOver() treats another byte as
// a failure.
constexpr char kTakenOver = 'T';

using Clock = std::chrono::steady_clock;

/// Written by the main thread while it starts up, before the admin thread can run a command;
/// read by the admin thread after.
struct Remembered {
    std::vector<std::string> argv;
    int listenerFd = -1;
    std::uint16_t port = 0;
    bool dualStack = false;
    // For this one and adminFd, -1 means there is no such listener; handOver() then leaves it out
    // of the descriptors passed on.
    int monitorFd = -1;
    int adminFd = -1;
};

// Allocated once and never freed, so the admin thread can still read it while the process exits
// and static objects are being destroyed.
Remembered& remembered() {
    static Remembered* const instance = new Remembered();
    return *instance;
}

/// Set once noteListeners has filled remembered(): the admin thread may run a command before.
std::atomic<bool> listenersNoted{false};

/// Where the accept loop's ids stopped: stored by the accept loop before it parks, loaded
/// by the hand-over after (the gate orders the two).
std::atomic<int> acceptLoopNextId{kMinClientId};

// Owns one file descriptor and closes it at the end of its scope; -1 stands for none. It cannot be
// copied, since two owners would close the same number twice, the second time perhaps after it had
// been reused.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes what it holds before taking over `fd`, so it must not be given the number it already
    // owns: that would leave it holding a closed descriptor.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

/// The server's own file as it is on disk now: the path /proc/self/exe names, not the
/// inode the process runs from, which a package upgrade has replaced.
std::string ownBinary() {
    std::string path(PATH_MAX, '\0');
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    if (size <= 0) {
        throw std::runtime_error("cannot read /proc/self/exe: " + errnoText(errno));
    }
    // readlink writes no terminating zero and returns the length, so the buffer is cut to exactly
    // that size before its ending is compared.
    path.resize(static_cast<std::size_t>(size));
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux appends this suffix once the file the process was started from has been unlinked.
    // Cutting its 10 characters turns "/usr/bin/server (deleted)" into "/usr/bin/server", where an
    // upgrade has put the new file.
    if (path.ends_with(kDeleted)) {
        path.resize(path.size() - kDeleted.size());
    }
    return path;
}

// These values may cross from one process to the other because on Linux the steady clock counts
// from a point shared by all processes of the running system. A deadline or queueing time captured
// here means the same moment in the new process.
std::int64_t steadyNs(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::int64_t nanoseconds(std::chrono::sys_seconds at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The inverse of nanoseconds(). The cast drops fractions, so 1,700,000,000,500,000,000 ns becomes
// 1,700,000,000 s; values that came from whole seconds return unchanged.
std::chrono::sys_seconds wallSeconds(std::int64_t ns) {
    return std::chrono::sys_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(ns)));
}

/// Everything the new process needs, taken while every thread is parked.
ServerState capture() {
    const Remembered& r = remembered();
    ServerState state;
    state.fromVersion = std::string(build::kVersion);
    state.listenerFd = r.listenerFd;
    state.listenerPort = r.port;
    state.dualStack = r.dualStack;
    state.monitorFd = r.monitorFd;
    state.adminFd = r.adminFd;
    state.nextId = static_cast<std::uint64_t>(acceptLoopNextId.load());
    // Counters travel by position, without names: the index is the enumerator's value. Enumerators
    // must therefore keep their order between versions, with new ones added just before kCount, or
    // a total would be restored under the wrong counter.
    for (unsigned i = 0; i < static_cast<unsigned>(counters::Counter::kCount); ++i) {
        state.counters.push_back(counters::total(static_cast<counters::Counter>(i)));
    }
    state.peakClients = counters::peakClients();
    state.limits = limits::carried();
    // The outer optional says whether a drain is under way, the inner one whether it has a
    // deadline. A drain without one is carried as draining = true with drainUntilNs = 0, which
    // resumeClients() turns back into no deadline.
    if (const auto drain = drain::underWay()) {
        state.draining = true;
        state.drainUntilNs =
            *drain ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (*drain)->time_since_epoch())
                         .count()
                   : 0;
    }
    // Bans are carried only when this server has no ban file. The flag travels with them, so the
    // new process can tell an empty list from one that was left out.
    state.bansFromAdmin = !bans::haveFile();
    if (state.bansFromAdmin) {
        for (const admin::Ban& ban : bans::list()) {
            BanState kept{ban.network, std::nullopt, ban.setBy, nanoseconds(ban.setAt),
                          ban.reason};
            if (ban.expires) {
                kept.expiresNs = nanoseconds(*ban.expires);
            }
            state.bans.push_back(std::move(kept));
        }
    }
    const bool quiet = HubrikServ::quietUntilHandshake();
    for (const CommHandlerPtr& client : *HubrikServ::snapshotClients()) {
        const ClientState* parked = client->parkedState();
        if (parked == nullptr) {
            // Its thread has ended (it is leaving): nobody to carry.
            continue;
        }
        auto unsent = client->writer().unsentWhileHeld();
        // Output still being written cannot be captured exactly: some bytes might reach the client
        // twice or not at all. The exception makes handOver() give up and serve on.
        if (!unsent) {
            throw std::runtime_error("client " + client->getCid() + " was still being written to");
        }
        // A copy, not a move: the parked state still belongs to the client's thread, which carries
        // on from it if the hand-over fails.
        ClientState carried = *parked;
        carried.output = std::move(unsent->bytes);
        carried.outputLines = unsent->lines;
        carried.outputQueuedAtNs = steadyNs(unsent->queuedAt);
        for (const auto& pending : unsent->unacknowledged) {
            carried.unacknowledged.emplace_back(pending.end, steadyNs(pending.queuedAt));
        }
        const auto out = client->traffic().out;
        carried.linesOut = out.linesOut;
        carried.bytesOut = out.bytesOut;
        // Set only where clients stay quiet until their handshake and this one has completed it;
        // resumeClients() then calls admitClient() for it as well as addClient().
        carried.admitted = quiet && carried.handshaken;
        state.clients.push_back(std::move(carried));
    }
    return state;
}

/// Starts `binary` with this process's command line and `passed` descriptors kept open at
/// their numbers. Returns the child's pid or throws with the reason.
pid_t startChild(const std::string& binary, const std::vector<int>& passed, int stateFd,
                 int readyFd) {
    posix_spawn_file_actions_t actions;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
        throw std::runtime_error("posix_spawn_file_actions_init: " + errnoText(error));
    }
    // Created only after the init succeeded, so that destroy never sees an uninitialised object;
    // from here on it runs on every way out, the exceptions included.
    const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)>
        release(&actions, posix_spawn_file_actions_destroy);
    for (const int fd : passed) {
        // Onto itself: the child keeps the number, without close-on-exec.
        if (const int error = posix_spawn_file_actions_adddup2(&actions, fd, fd); error != 0) {
            throw std::runtime_error("posix_spawn_file_actions_adddup2: " + errnoText(error));
        }
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Entries left by an earlier hand-over are dropped. With two entries of one name, getenv
        // in the child could find the old one and read a descriptor number that no longer applies.
        if (!text.starts_with(std::string(kStateFdVariable) + "=") &&
            !text.starts_with(std::string(kReadyFdVariable) + "=")) {
            environment.emplace_back(text);
        }
    }
    environment.push_back(std::string(kStateFdVariable) + "=" + std::to_string(stateFd));
    environment.push_back(std::string(kReadyFdVariable) + "=" + std::to_string(readyFd));
    // The pointers are taken only once `environment` is complete: a later push_back could move the
    // strings and leave the earlier pointers dangling. The same holds for `args` and `argv` below.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // A copy, because posix_spawn wants pointers to writable characters while the remembered
    // command line has to stay as it is for a further attempt.
    std::vector<std::string> args = remembered().argv;
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (const int error = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(),
                                      envp.data());
        error != 0) {
        throw std::runtime_error("cannot start " + console::escapeControls(binary) + ": " +
                                 errnoText(error));
    }
    return pid;
}

/// How the child ended, once it has or is about to.
std::string howItEnded(pid_t pid) {
    int status = 0;
    pid_t reaped = -1;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // waitpid failed for a reason other than an interruption, so `status` holds nothing to decode.
    if (reaped != pid) {
        return "ended";
    }
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        const char* name = ::sigdescr_np(WTERMSIG(status));
        return std::string("was killed by signal ") + std::to_string(WTERMSIG(status)) +
               (name != nullptr ? std::string(" (") + name + ")" : std::string());
    }
    return "ended";
}

/// After a failed hand-over: what senders left queued while the writers were held is
/// written now, as senders would have; clients that do not take it within the send timeout
/// fail as they would have.
void writeWhatWasHeld() {
    std::vector<CommHandlerPtr> blocked;
    for (const CommHandlerPtr& client : *HubrikServ::snapshotClients()) {
        if (client->writer().startWriteAll() == handler::ClientWriter::Progress::kBlocked) {
            blocked.push_back(client);
        }
    }
    HubrikServ::releaseCachedRegistry();
    if (blocked.empty()) {
        return;
    }
    try {
        platform::startDetachedThread("upgrade", [blocked = std::move(blocked)]() mutable {
            // One deadline for the whole group, fixed when the thread starts. A client is given up
            // at this or at its own takenBy(), whichever comes first.
            const auto deadline = handler::ClientWriter::sendDeadline();
            std::vector<pollfd> waitFor;
            while (!blocked.empty()) {
                const auto now = Clock::now();
                std::vector<CommHandlerPtr> still;
                waitFor.clear();
                for (CommHandlerPtr& client : blocked) {
                    if (std::min(deadline, client->writer().takenBy()) <= now) {
                        client->writer().abandonWrite();
                    } else {
                        // Both vectors grow together, so after the swap waitFor[i] describes
                        // blocked[i]; the loop over revents relies on that.
                        waitFor.push_back({client->writer().fd(), POLLOUT, 0});
                        still.push_back(std::move(client));
                    }
                }
                blocked.swap(still);
                if (blocked.empty()) {
                    return;
                }
                (void)::poll(waitFor.data(), waitFor.size(), 50);
                // After the swap `still` holds the previous round's pointers, the kept ones moved
                // out; it is emptied to collect this round's. The poll above waits at most 50 ms,
                // so deadlines are looked at again even when no socket becomes writable.
                still.clear();
                for (std::size_t i = 0; i < blocked.size(); ++i) {
                    // Without an event the client simply stays in the list. An error or hang-up
                    // also sets revents, so continueWrite() gets to meet the failure.
                    if (waitFor[i].revents == 0 ||
                        blocked[i]->writer().continueWrite() ==
                            handler::ClientWriter::Progress::kBlocked) {
                        still.push_back(std::move(blocked[i]));
                    }
                }
                blocked.swap(still);
            }
        });
    } catch (...) {
        for (const CommHandlerPtr& client : blocked) {
            client->writer().abandonWrite();
        }
    }
}

/// What the accept loop would have given a connection, for a client taken over: its places
/// in the counts (never refused: it is in already), its handshake and its line rate.
handler::ClientTerms termsFor(const ClientState& client) {
    handler::ClientTerms terms;
    const limits::Limits settings = limits::current();
    const bool byAddress =
        settings.maxPerAddress > 0 || settings.maxWaitingPerAddress > 0 || client.lineRate > 0;
    const std::string address =
        byAddress ? addressKey(net::peerAddressOf(static_cast<int>(client.fd))) : std::string();
    constexpr unsigned kNoLimit = std::numeric_limits<unsigned>::max();
    std::shared_ptr<void> connected;
    if (settings.maxPerAddress > 0) {
        connected = AddressCounts::process().claim(address, kNoLimit);
    }
    const bool waitingApart = settings.maxWaiting > 0;
    // Only a client still short of its handshake takes up a waiting place; one that is past it
    // would wrongly use up room meant for newcomers.
    if (!client.handshaken && (waitingApart || settings.maxWaitingPerAddress > 0)) {
        terms.heldWhileWaiting = AddressCounts::waiting().claim(address, kNoLimit);
    }
    if (settings.maxClients < static_cast<unsigned>(kMaxClientId) && waitingApart) {
        if (client.handshaken) {
            // Its place among the clients, held with its address's for as long as it stays.
            connected = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
                std::move(connected), PlaceCount::clients().claim(kNoLimit));
        } else {
            // A client still waiting takes its place later, when the handshake completes, and then
            // under the real limit. The limit is copied into the callback, so this client keeps
            // the value that applied when it was restored.
            const unsigned limit = settings.maxClients;
            terms.claimClientPlace = [limit] { return PlaceCount::clients().claim(limit); };
            terms.clientLimit = limit;
        }
    }
    terms.heldWhileConnected = std::move(connected);
    if (client.lineRate > 0) {
        RateAllowances& allowances = RateAllowances::process();
        // The callback outlives this function, so it holds its own copy of the address; the
        // reference is to the process-wide allowances. A line rate above zero also sets byAddress,
        // so the address has been looked up here.
        terms.keepLineRate = [&allowances, address](handler::ClientTerms::Clock::time_point at) {
            allowances.keep(address, at, handler::ClientTerms::Clock::now());
        };
    }
    return terms;
}

// Runs in the new process before any client is rebuilt, because their terms depend on the limits
// set here.
void restoreProcessState(const ServerState& state) {
    // Stops at the shorter of the two lists, as the versions may know different numbers of
    // counters: given 12 totals, a binary with 10 counters drops the last two, and one with 14
    // leaves its last two as they are.
    for (std::size_t i = 0;
         i < state.counters.size() && i < static_cast<std::size_t>(counters::Counter::kCount);
         ++i) {
        counters::add(static_cast<counters::Counter>(i), state.counters[i]);
    }
    for (const auto& [name, value] : state.limits) {
        // The same command line gave the same limits; only the operator's changes differ.
        (void)limits::set(name, value);
    }
    // Checked on this side as well: a process that has a ban file does not mix the carried bans
    // into it.
    if (state.bansFromAdmin && !bans::haveFile()) {
        for (const BanState& kept : state.bans) {
            admin::Ban ban;
            ban.network = kept.network;
            // A ban carried without an expiry keeps `expires` empty, so it does not turn into one
            // that has already run out.
            if (kept.expiresNs) {
                ban.expires = wallSeconds(*kept.expiresNs);
            }
            ban.setBy = static_cast<std::uint32_t>(kept.setBy);
            ban.setAt = wallSeconds(kept.setAtNs);
            ban.reason = kept.reason;
            (void)bans::add(ban, true);
        }
    }
}

bool faultIs(std::string_view fault) {
    const char* value = std::getenv(kFaultVariable);
    return value != nullptr && fault == value;
}

}  // namespace

// Copies the strings, argv[0] included. The child is given exactly these, so it sees the original
// program name even when --binary names another file.
void rememberCommandLine(int argc, char** argv) {
    remembered().argv.assign(argv, argv + argc);
}

// Records only the numbers and owns nothing: the listeners must stay open for as long as a
// hand-over may be asked for. The flag is stored last, with release order, so a thread that sees
// it set also sees every field written before it.
void noteListeners(const net::Listener& listener, int monitorFd, int adminFd) {
    Remembered& r = remembered();
    r.listenerFd = listener.socket.fd();
    r.port = listener.port;
    r.dualStack = listener.dualStack;
    r.monitorFd = monitorFd;
    r.adminFd = adminFd;
    listenersNoted.store(true, std::memory_order_release);
}

void parkAcceptLoop(int nextId) {
    acceptLoopNextId.store(nextId);
    platform::handover::park();
}

// The checks up to beginHandover() change nothing and may simply return. Once that has succeeded,
// every path has to reach endHandover(), through `fail` or after the child's word, because a stop
// waits for as long as the hand-over is under way.
admin::Answer handOver(const std::optional<std::string>& binaryOption) {
    using admin::Answer;
    using admin::ErrorCode;
    if (!listenersNoted.load(std::memory_order_acquire)) {
        return Answer::failure(ErrorCode::invalid, "the server is still starting");
    }
    if (binaryOption && !binaryOption->starts_with('/')) {
        // Resolved against this process's working directory, which is not the operator's.
        return Answer::failure(ErrorCode::invalid, "--binary needs an absolute path");
    }
    std::string binary;
    try {
        binary = binaryOption ? *binaryOption : ownBinary();
    } catch (const std::exception& error) {
        return Answer::failure(ErrorCode::internal, error.what());
    }
    if (!signals::beginHandover()) {
        return Answer::failure(ErrorCode::invalid, "the server is stopping");
    }
    const Clock::time_point started = Clock::now();
    platform::handover::request();
    handler::ClientWriter::holdAll(true);
    // Undoes the steps above. The writers are let go and the threads released before the held
    // output is written, and only then may a waiting stop go ahead. A stop signal that came
    // meanwhile is not passed on, as endHandover(-1) names no successor; the thread that took it
    // ends this process.
    const auto fail = [](const std::string& why) {
        handler::ClientWriter::holdAll(false);
        platform::handover::release();
        writeWhatWasHeld();
        signals::endHandover(-1);
        console::printLine("Upgrade failed: " + why + ". Serving on.");
        return Answer::failure(ErrorCode::internal, "upgrade failed: " + why);
    };
    // The limit counts from `started`, so time already spent on requesting the stop and holding
    // the writers is part of the two seconds.
    if (!platform::handover::waitUntilParked(1, started + kParkLimit)) {
        return fail("the clients did not come to a stop within " +
                    std::to_string(kParkLimit.count()) + " seconds");
    }
    const Clock::time_point parked = Clock::now();
    ServerState state;
    Descriptor readyRead;
    pid_t child = -1;
    try {
        state = capture();
        HubrikServ::releaseCachedRegistry();
        // Sealing has to be allowed at creation, or adding the seals below fails. Close-on-exec
        // keeps the file out of other programs this process may start; startChild() lifts it for
        // the one child.
        const int memory = ::memfd_create("hubrik-upgrade-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (memory < 0) {
            throw std::runtime_error("memfd_create: " + errnoText(errno));
        }
        Descriptor sealed(memory);
        if (const auto error = platform::writeAll(memory, encode(state))) {
            throw std::runtime_error("cannot write the state: " + error.message());
        }
        // Added after the write, since F_SEAL_WRITE would refuse it. From here neither process can
        // change the contents or the size, and F_SEAL_SEAL fixes the set of seals itself.
        if (::fcntl(memory, F_ADD_SEALS,
                    F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
            throw std::runtime_error("cannot seal the state: " + errnoText(errno));
        }
        int pipeEnds[2] = {-1, -1};
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2: " + errnoText(errno));
        }
        readyRead.reset(pipeEnds[0]);
        // Declared inside the try block so that this process's write end closes on leaving it. If
        // it stayed open, the read below would never see end of file when the child dies, and such
        // a failure would only show once the time limit had passed.
        const Descriptor readyWrite(pipeEnds[1]);
        std::vector<int> passed{static_cast<int>(state.listenerFd), memory, pipeEnds[1]};
        if (state.monitorFd >= 0) {
            passed.push_back(static_cast<int>(state.monitorFd));
        }
        if (state.adminFd >= 0) {
            passed.push_back(static_cast<int>(state.adminFd));
        }
        for (const ClientState& client : state.clients) {
            passed.push_back(static_cast<int>(client.fd));
        }
        // The last step in this block that can fail: whenever the handler below runs, no child is
        // there to be killed or reaped.
        child = startChild(binary, passed, memory, pipeEnds[1]);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    // The child holds the pipe's write end now: it closes when the child ends.
    const Clock::time_point spawned = Clock::now();
    const Clock::time_point until = Clock::now() + kTakeOverLimit;
    char word = 0;
    bool heard = false;
    bool timedOut = false;
    for (;;) {
        // Rounded up so that 0.4 ms left becomes a poll of 1 ms; rounding down would give 0 and
        // spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd ready{readyRead.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // Nothing to read yet, or poll failed: the loop computes the remaining time afresh, so the
        // deadline still ends it.
        if (polled <= 0) {
            continue;
        }
        const ssize_t got = ::read(readyRead.get(), &word, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A read of 0 bytes is end of file: every write end is closed, so the child has ended or
        // dropped the pipe without giving its word.
        heard = got == 1 && word == kTakenOver;
        break;
    }
    if (!heard) {
        if (timedOut) {
            (void)::kill(child, SIGKILL);
            (void)howItEnded(child);
            return fail("the new server did not take over within " +
                        std::to_string(kTakeOverLimit.count()) + " seconds");
        }
        // Ended without taking over, or is about to: whatever it did, it touched no client.
        (void)::kill(child, SIGKILL);
        // SIGKILL does nothing to a child that has already exited, and its pid cannot be reused
        // before it is waited for. The message therefore gives the child's own exit status or
        // signal where it had one.
        return fail("the new server " + howItEnded(child) + " before taking over");
    }
    // From here on the child owns every client: nothing here touches their sockets again,
    // and no stop can close them.
    signals::endHandover(child);
    const auto milliseconds = [](Clock::duration span) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    };
    // The success path neither releases the gate nor lets the writers go: the parked threads stay
    // parked until the process exits, so they cannot read from or write to sockets the child now
    // serves.
    const Clock::time_point heardAt = Clock::now();
    platform::notifyService("MAINPID=" + std::to_string(child));
    const std::string farewell = "Handed over to process " + std::to_string(child) + " (" +
                                 console::escapeControls(binary) + ") with " +
                                 std::to_string(state.clients.size()) + " clients.";
    // Output that was captured but not yet sent, which the new process now has to deliver;
    // reported to the operator as unsent_bytes.
    std::uint64_t carried = 0;
    for (const ClientState& client : state.clients) {
        carried += client.output.size();
    }
    Answer answer = Answer::success(nlohmann::json{{"pid", child},
                                                   {"unsent_bytes", carried},
                                                   {"binary", binary},
                                                   {"clients", state.clients.size()},
                                                   {"handover_ms", milliseconds(heardAt - started)},
                                                   // Where the time went: stopping the
                                                   // threads, writing the state and starting
                                                   // the child, the child's restoring.
                                                   {"stop_ms", milliseconds(parked - started)},
                                                   {"state_ms", milliseconds(spawned - parked)},
                                                   {"restore_ms", milliseconds(heardAt - spawned)}});
    // The exit is attached to the answer instead of being made here, since exiting now would leave
    // the admin command without a reply. The farewell is captured by value because this function's
    // locals are gone by the time it is printed.
    answer.then([farewell] {
        console::finishAndExit({farewell}, 0, Clock::now() + std::chrono::seconds(3));
    });
    return answer;
}

std::optional<Inherited> takeInheritedState() {
    const char* stateText = std::getenv(kStateFdVariable);
    const char* readyText = std::getenv(kReadyFdVariable);
    // An ordinary start: without both variables there is nothing to take over, and the caller gets
    // no state.
    if (stateText == nullptr || readyText == nullptr) {
        return std::nullopt;
    }
    Inherited inherited;
    const int stateFd = std::atoi(stateText);
    inherited.readyFd = std::atoi(readyText);
    ::unsetenv(kStateFdVariable);
    ::unsetenv(kReadyFdVariable);
    (void)::fcntl(inherited.readyFd, F_SETFD, FD_CLOEXEC);
    // Must happen before servicewatch::start(), which compares this variable with its own pid. If
    // the old server was 4100 and this one is 4200, an unchanged value would make
    // watchdogInterval() return none, and the manager would miss its pings.
    if (std::getenv("WATCHDOG_PID") != nullptr) {
        // The watchdog's pings come from this process now.
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
    }
    // Closes the state file on every way out, including when decoding throws.
    const Descriptor file(stateFd);
    struct stat status {};
    if (::fstat(stateFd, &status) != 0) {
        throw StateError("cannot read the upgrade state: " + errnoText(errno));
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t at = 0;
    while (at < bytes.size()) {
        // The file offset is shared with the process that wrote the file and so stands at its end;
        // a plain read would return nothing. pread names its own position, and the loop picks up
        // after a short read.
        const ssize_t got = ::pread(stateFd, bytes.data() + at, bytes.size() - at,
                                    static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw StateError("cannot read the upgrade state: " + errnoText(errno));
        }
        at += static_cast<std::size_t>(got);
    }
    inherited.state = decode(bytes);
    return inherited;
}

// Rebuilds every client before giving the word, and starts their threads only after it. Until then
// the old process may still decide to serve on, so nothing here may read from or write to a
// client's socket earlier.
void resumeClients(Inherited& inherited) {
    const ServerState& state = inherited.state;
    restoreProcessState(state);
    const bool crash = faultIs("restore-crash");
    std::vector<CommHandlerPtr> clients;
    for (const ClientState& client : state.clients) {
        // Aborts once at least half are restored: with 5 clients, three are rebuilt and the check
        // stops before the fourth, as 3 * 2 >= 5.
        if (crash && clients.size() * 2 >= state.clients.size()) {
            std::abort();  // the test's crash in the middle of restoring
        }
        (void)::fcntl(static_cast<int>(client.fd), F_SETFD, FD_CLOEXEC);
        CommHandlerPtr handler = CommHandler::resume(client, termsFor(client));
        HubrikServ::addClient(handler);
        if (client.admitted) {
            HubrikServ::admitClient(handler);
        }
        clients.push_back(std::move(handler));
    }
    // Reached when the loop never met its condition, which happens with no clients or just one.
    if (crash) {
        std::abort();
    }
    // Called first with the old peak, so that it is not lost, and then with the number really
    // connected, which has to come last to stand as the current count.
    counters::clientsChanged(static_cast<std::size_t>(state.peakClients));
    counters::clientsChanged(clients.size());
    // Everything is this process's now; from the word on, the old one touches nothing.
    const char word = kTakenOver;
    if (platform::writeAll(inherited.readyFd, std::string_view(&word, 1))) {
        throw std::runtime_error("cannot tell the old server: " + errnoText(errno));
    }
    ::close(inherited.readyFd);
    inherited.readyFd = -1;
    console::printLine("Upgraded from " + console::escapeControls(state.fromVersion) + " to " +
                       std::string(build::kVersion) + " with " + std::to_string(clients.size()) +
                       " clients.");
    if (eventlog::processLog().enabled()) {
        eventlog::processLog().write(eventlog::Event(eventlog::EventKind::kUpgrade)
                                         .text("from", state.fromVersion)
                                         .text("version", build::kVersion)
                                         .number("clients",
                                                 static_cast<std::int64_t>(clients.size())));
    }
    // There is no way back after the word, so a client whose thread cannot start is removed and
    // closed by itself, and the others carry on.
    for (const CommHandlerPtr& handler : clients) {
        try {
            handler->start();
        } catch (const std::exception& error) {
            HubrikServ::removeHandler(*handler);
            handler->closeConnection();
            console::printLine(console::clientLine(
                handler->getCid(),
                std::string("ERROR: Could not start client thread: ") + error.what() + "."));
        }
    }
    HubrikServ::releaseCachedRegistry();
    if (state.draining) {
        // Last: the drain stops the server once nobody is left, which it must not take for
        // the moment before the clients were back.
        std::optional<Clock::time_point> until;
        // Zero is how capture() wrote a drain without a deadline, so `until` stays empty; another
        // value is the old process's steady-clock deadline and is used unchanged.
        if (state.drainUntilNs != 0) {
            until = Clock::time_point(std::chrono::nanoseconds(state.drainUntilNs));
        }
        drain::resume(until);
    }
}

}  // namespace hubrik::upgrade
