// The driver's loop and the life of a client from connect to its end.
#include "soak/Driver.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace hubrik::soak {

// Ends the whole run, not one phase: runUntil returns false as soon as it sees the flag, and sets
// it itself when the tick_ callback answers false.
std::atomic<bool> stopRequested{false};

namespace {

using std::chrono::milliseconds;

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

/// How long a fresh client waits before connecting again after the last one in its slot ended.
constexpr double kReconnectMeanSeconds = 0.5;
/// Farewells kept as targets for lines to departed ids.
constexpr std::size_t kDepartedKept = 64;
/// Deregistered clients whose ids no newcomer's list may show.
constexpr std::size_t kGoneKept = 512;
/// Ids are handed out from 1 up; past this one they may be handed out again, and the soak
/// stops checking lists for ids of departed clients.
constexpr long kIdsBeforeReuse = 32000;
/// Filling a stuck client's connection takes a few seconds of traffic on top of the server's
/// send timeout.
constexpr std::chrono::seconds kStuckAllowance{15};

}  // namespace

// The requested rate is shared out among the clients: 100 clients at a rate of 50 give each a mean
// gap of 2 seconds. The backlog limit grows with the crowd but has a floor: 20 clients get 2000
// owed lines, 100 get 4000. Each client has a slot, and slot 0 is the observer's.
Driver::Driver(const Options& options, std::uint16_t port, Random& random,
               Violations& violations, Totals& totals)
    : options_(options),
      port_(port),
      random_(random),
      violations_(violations),
      totals_(totals),
      ledger_(violations),
      patience_(seconds(options.patienceSeconds)),
      meanGapSeconds_(options.clients / options.effectiveRate()),
      backlogLimit_(std::max<std::size_t>(2000, 40 * std::size_t{options.clients})),
      slots_(options.clients) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    lastSecond_ = lastFlood_ = Clock::now();
    // The callback captures this driver, so the driver must stay at its address while the ledger
    // can call it. A client that everySecond has let go is no longer found and is named by its
    // serial alone.
    ledger_.nameClientsWith([this](Serial serial) {
        const Client* client = find(serial);
        return client != nullptr ? describe(*client) + " [" + stateOf(*client) + "]"
                                 : "client #" + std::to_string(serial);
    });
}

Driver::~Driver() {
    for (auto& [serial, client] : clients_) {
        client->connection.close();
    }
    ::close(epoll_);
}

// ---------------------------------------------------------------------------------------------
// Phases

bool Driver::chaos(double secondsToRun) {
    mode_ = Mode::kChaos;
    // A later chaos phase keeps the observer it finds; finish clears the pointer, so one that was
    // lost is replaced here.
    if (observer_ == nullptr) {
        observer_ = &connect(0, Plan::kObserver, Clock::now());
    }
    const auto end = Clock::now() + seconds(secondsToRun);
    // The limit lies a patience beyond the end time and runUntil tests the condition first, so
    // false here means that the run was stopped.
    return runUntil([&end] { return Clock::now() >= end; }, seconds(secondsToRun) + patience_);
}

// Lets everything under way come to rest. Outside kChaos, step starts no new clients and live ones
// begin no new actions, but handshakes, departures and the flood of a stuck client carry on. The
// flood has to, because a stuck client must be dropped before the rest can count as settled.
bool Driver::calm() {
    mode_ = Mode::kCalm;
    const auto now = Clock::now();
    for (Client* client : active_) {
        // Ends pauses early so that those clients read what has piled up for them. A stuck client
        // stays stuck, because that is a separate flag.
        client->pausedUntil = std::min(client->pausedUntil, now);
    }
    const bool settled = runUntil(
        [this] {
            const bool clientsSettled = std::all_of(active_.begin(), active_.end(), [](Client* c) {
                return c->stage == Stage::kLive && !c->connection.hasOutput();
            });
            return clientsSettled && ledger_.settled() && anonymousOwed_.empty();
        },
        2 * patience_);
    if (!settled && !stopRequested) {
        // The time handed over lies two patiences ahead, so even a debt incurred this moment has
        // an age above the one patience allowed.
        ledger_.reportOverdue(Clock::now() + 2 * patience_, patience_);
        for (Client* client : active_) {
            if (client->stage != Stage::kLive) {
                violations_.add(Violation::kNotClosed,
                                describe(*client) + " still had not settled after the chaos");
            }
        }
    }
    // Failing to settle is recorded as violations and does not show in the result, so the caller
    // can go on to the next phase.
    return !stopRequested;
}

bool Driver::everyoneLeaves() {
    mode_ = Mode::kLeaving;
    const auto now = Clock::now();
    for (Client* client : std::vector<Client*>(active_)) {
        if (client->stage == Stage::kConnecting || client->stage == Stage::kConnected) {
            // Only left over when the calm ran out of patience: gone before any handshake.
            if (client->stage == Stage::kConnected) {
                // The server announces a departure even for a connection that never shook hands,
                // so an unnamed farewell is owed. A client still connecting adds no such debt.
                anonymousOwed_.push_back(now);
            }
            finish(*client, now);
            continue;
        }
        if (client != observer_ && client->stage == Stage::kLive) {
            // Weights of 2, 1 and 1 make half of these departures clean, a quarter half-closes and
            // a quarter resets.
            switch (random_.weighted({2, 1, 1})) {
            case 0:
                sendLine(*client, "CD~0~bye-" + std::to_string(client->serial), now);
                beginLeave(*client, Exit::kClean, now);
                break;
            case 1:
                client->halfCloseWhenSent = true;
                beginLeave(*client, Exit::kHalfClose, now);
                break;
            default:
                client->connection.reset();
                client->ended = true;
                client->lossy = true;
                beginLeave(*client, Exit::kReset, now);
                break;
            }
        }
    }
    // The observer stays until the others are gone, because their farewells have to reach
    // somebody.
    const auto othersGone = [this] {
        return std::all_of(active_.begin(), active_.end(),
                           [this](Client* c) { return c == observer_; });
    };
    bool done = runUntil(othersGone, 2 * patience_);
    if (observer_ != nullptr) {
        Client& observer = *observer_;
        sendLine(observer, "CD~0~bye-" + std::to_string(observer.serial), Clock::now());
        beginLeave(observer, Exit::kClean, Clock::now());
        // Nobody is left to see the observer's farewell: its end is the server's close.
        observer.farewellSeen = true;
        // The wait comes before `&& done` so that it runs even when the first wait failed; the
        // other way round, the observer's departure would be skipped.
        done = runUntil([this] { return active_.empty(); }, patience_) && done;
    }
    for (Client* client : active_) {
        violations_.add(Violation::kNotClosed, describe(*client) + " did not get to its end");
    }
    return done && !stopRequested;
}

// Checks that the server has forgotten everybody, using the list it gives a newcomer. Two clients
// are needed because each one's id is learned from what the other is told. It expects active_ to
// be empty beforehand and at least two slots, since it connects into slots 0 and 1.
bool Driver::probeEmptyRegistry() {
    mode_ = Mode::kProbing;
    const auto now = Clock::now();
    Client& first = connect(0, Plan::kProbe, now);
    // A failed connect leaves the probe in kDone, which ends this wait too, so the stage is tested
    // again afterwards. A probe's nextAction lies at the end of time, so its handshake goes out
    // when this method sends it.
    if (!runUntil([&first] { return first.stage != Stage::kConnecting; }, patience_) ||
        first.stage == Stage::kDone) {
        violations_.add(Violation::kNotAnswering, "the first probe could not connect");
        return false;
    }
    sendFirstLine(first, Clock::now());
    Client& second = connect(1, Plan::kProbe, Clock::now());
    if (!runUntil([&second] { return second.stage != Stage::kConnecting; }, patience_) ||
        second.stage == Stage::kDone) {
        violations_.add(Violation::kNotAnswering, "the second probe could not connect");
        return false;
    }
    sendFirstLine(second, Clock::now());

    // The second one's list must name the first one alone (with or without its texts, as its
    // handshake may not have been read yet); the first one learns the second one's id from
    // its arrival.
    if (!runUntil([&] { return second.listSeen && !first.id.empty() && !second.id.empty(); },
                  patience_)) {
        violations_.add(Violation::kNotAnswering,
                        "the probes did not both get an id and a list within the patience");
        return false;
    }
    // The first one's own line back shows its handshake was dealt with; a list it got before
    // may name the second one only (which may have registered first), nobody else.
    sendStamped(first, "Y", first.id, Aim::kSelf, first.serial, payload(8, false), false,
                Clock::now());
    (void)runUntil([this] { return ledger_.settled(); }, patience_);
    // Cuts a list into the ids that head its entries: "7~x|9~y" gives 7 and 9. An empty list gives
    // one empty name rather than none, so it does not match the expected id and is reported as
    // well.
    const auto names = [](const std::string& list) {
        std::vector<std::string> ids;
        std::size_t start = 0;
        while (start <= list.size()) {
            const auto end = std::min(list.find('|', start), list.size());
            const std::string entry = list.substr(start, end - start);
            ids.push_back(entry.substr(0, entry.find('~')));
            start = end + 1;
        }
        return ids;
    };
    if (names(second.list) != std::vector<std::string>{first.id}) {
        violations_.add(Violation::kRegistryNotEmpty,
                        "with everybody gone, a newcomer was listed: CL~0~" + second.list);
    }
    if (first.listSeen && names(first.list) != std::vector<std::string>{second.id}) {
        violations_.add(Violation::kRegistryNotEmpty,
                        "with everybody gone, the first newcomer was listed: CL~0~" +
                            first.list);
    }
    for (Client* probe : {&first, &second}) {
        sendLine(*probe, "CD~0~bye-" + std::to_string(probe->serial), Clock::now());
        beginLeave(*probe, Exit::kClean, Clock::now());
    }
    second.farewellSeen = true;  // the first one may have left before it could see it
    // With both farewells marked as seen, tick waits just for the server to close the two
    // connections.
    first.farewellSeen = true;
    return runUntil([this] { return active_.empty(); }, patience_) && !stopRequested;
}

// ---------------------------------------------------------------------------------------------
// The loop

bool Driver::runUntil(const std::function<bool()>& done, Clock::duration limit) {
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // step, and one met during the last step still counts.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (stopRequested || Clock::now() >= deadline) {
            return false;
        }
        const auto stepStart = Clock::now();
        step();
        const auto took = Clock::now() - stepStart;
        ++stepsSinceProgress_;
        slowestSinceProgress_ = std::max(slowestSinceProgress_, took);
        totals_.slowestStep = std::max(
            totals_.slowestStep, std::chrono::duration_cast<std::chrono::milliseconds>(took));
        // lastSecond_ outlives the call, so the once-a-second work keeps its pace from one phase
        // to the next.
        if (Clock::now() - lastSecond_ >= std::chrono::seconds(1)) {
            lastSecond_ = Clock::now();
            everySecond(lastSecond_);
            if (tick_ && !tick_()) {
                stopRequested = true;
                return false;
            }
        }
    }
    return true;
}

// One pass: start clients, feed the stuck one, advance each client, drop finished ones from
// active_, then wait for sockets. A client that finishes during poll therefore stays in active_ as
// kDone until the next pass, and conditions that scan the list must allow for that.
void Driver::step() {
    const auto now = Clock::now();
    if (mode_ == Mode::kChaos) {
        startClients(now);
    }
    if (now - lastFlood_ >= milliseconds(50)) {
        lastFlood_ = now;
        flood(now);
    }
    for (std::size_t i = 0; i < active_.size(); ++i) {
        tick(*active_[i], now);
    }
    std::erase_if(active_, [](Client* client) { return client->stage == Stage::kDone; });
    totals_.peakClients = std::max<std::uint64_t>(totals_.peakClients, active_.size());
    poll(now);
}

void Driver::poll(Clock::time_point now) {
    std::array<epoll_event, 256> events{};
    // The wait of 2 ms at most keeps timers and held-back pieces moving when no socket has news.
    // If the call fails it returns -1 and the loop below does nothing.
    const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 2);
    for (int i = 0; i < count; ++i) {
        // Events carry the serial, not a pointer, so one for a client that has since been let go
        // finds nothing instead of freed memory.
        Client* client = find(events[static_cast<std::size_t>(i)].data.u64);
        if (client == nullptr || client->stage == Stage::kDone || !client->connection.isOpen()) {
            continue;
        }
        const std::uint32_t bits = events[static_cast<std::size_t>(i)].events;
        if (client->stage == Stage::kConnecting) {
            if (const auto error = client->connection.finishConnect()) {
                violations_.add(Violation::kNotAnswering, describe(*client) + ": " + *error);
                finish(*client, now);
                continue;
            }
            client->stage = Stage::kConnected;
            client->since = now;
            switch (client->plan) {
            case Plan::kJoin:
                // Three in ten joiners sit silent for up to half a second before their handshake;
                // the others send it in the next pass.
                client->nextAction =
                    now + (random_.chance(0.3) ? seconds(random_.uniform(0.0, 0.5)) : Clock::duration{});
                break;
            case Plan::kRefused:
                client->nextAction = now + seconds(random_.uniform(0.0, 0.2));
                break;
            case Plan::kLeaveUnjoined:
                client->nextAction = now + seconds(random_.uniform(0.0, 0.3));
                break;
            case Plan::kObserver:
            case Plan::kProbe:
                // Keeps tick from sending the first line. The observer's goes out right below, a
                // probe's when probeEmptyRegistry asks for it.
                client->nextAction = Clock::time_point::max();
                break;
            }
            if (client->plan == Plan::kObserver) {
                sendFirstLine(*client, now);
            }
            continue;
        }
        if ((bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 && client->reading(now)) {
            receive(*client, now);
        }
        // The connection and stage are tested afresh because receive ran in between.
        if ((bits & EPOLLOUT) != 0 && client->connection.isOpen() && client->stage != Stage::kDone) {
            if (client->connection.flush() == Connection::Flow::kFailed) {
                // Output that can no longer be sent has to go, or hasOutput would stay true: watch
                // would keep asking for EPOLLOUT, and a pending half-close or reset would never
                // get its turn.
                client->connection.discardOutput();
            }
        }
    }
}

// Brings the epoll registration in line with the client's state, so call it after queueing output,
// pausing or changing stage. `watching` mirrors what the kernel holds and chooses between adding,
// changing and removing. Whoever closes a descriptor that may be watched again must set it to 0,
// because closing already took it out of the set.
void Driver::watch(Client& client, Clock::time_point now) {
    std::uint32_t wanted = 0;
    if (client.connection.isOpen() && !client.ended) {
        // Epoll is level-triggered here and an idle socket is nearly always writable, so asking
        // for EPOLLOUT with nothing to send would wake every poll at once.
        if (client.stage == Stage::kConnecting || client.connection.hasOutput()) {
            wanted |= EPOLLOUT;
        }
        // A paused or stuck client must not ask for input it will not read, as unread data would
        // also wake every poll.
        if (client.stage != Stage::kConnecting && client.reading(now)) {
            wanted |= EPOLLIN | EPOLLRDHUP;
        }
    }
    if (wanted == client.watching) {
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = client.serial;
    // Nothing wanted means removal, not an empty mask, since epoll reports EPOLLERR and EPOLLHUP
    // whether asked for or not.
    if (client.watching == 0) {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.connection.fd(), &event);
    } else if (wanted == 0) {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.connection.fd(), nullptr);
    } else {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.connection.fd(), &event);
    }
    client.watching = wanted;
}

void Driver::everySecond(Clock::time_point now) {
    ledger_.reportOverdue(now, patience_);
    // Clients done with for a good while can send nothing more and be owed nothing: let them
    // go, so an hours-long run does not grow without end.
    while (!done_.empty()) {
        const auto found = clients_.find(done_.front());
        // done_ is in order of finishing, so the first client that is still too recent ends the
        // sweep.
        if (found != clients_.end() && now - found->second->doneAt < 4 * patience_) {
            break;
        }
        if (found != clients_.end()) {
            // The id history goes first, while the client and its id still exist. Left behind, the
            // serial would make latestHolder look up a client that is gone.
            if (const auto history = idHistory_.find(found->second->id);
                history != idHistory_.end()) {
                std::erase(history->second, found->first);
                if (history->second.empty()) {
                    idHistory_.erase(history);
                }
            }
            ledger_.forgetSender(found->first);
            clients_.erase(found);
        }
        done_.pop_front();
    }
    // Oldest debts are in front. Each overdue one is reported once and removed, so it does not
    // come up again next second.
    while (!anonymousOwed_.empty() && anonymousOwed_.front() + patience_ < now) {
        violations_.add(Violation::kFarewellMissing,
                        "a client that left before its handshake was not announced as gone");
        anonymousOwed_.pop_front();
    }
}

// Reading the progress also resets it: speed and slowest pass cover the time since the previous
// call. 4500 passes in 10 seconds show as 450 passes/s.
std::string Driver::progress() {
    std::size_t live = 0;
    for (const Client* client : active_) {
        live += client->stage == Stage::kLive ? 1 : 0;
    }
    std::uint64_t faults = 0;
    for (const std::uint64_t count : totals_.faults) {
        faults += count;
    }
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - lastProgress_).count();
    const auto stepsPerSecond =
        seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(stepsSinceProgress_) / seconds)
                    : 0;
    const auto slowest =
        std::chrono::duration_cast<std::chrono::milliseconds>(slowestSinceProgress_).count();
    lastProgress_ = now;
    stepsSinceProgress_ = 0;
    slowestSinceProgress_ = {};
    return std::to_string(active_.size()) + " connected (" + std::to_string(live) +
           " live), " + std::to_string(totals_.linesSent) + " lines sent, " +
           std::to_string(ledger_.linesChecked()) + " deliveries checked, " +
           std::to_string(faults) + " faults, " + std::to_string(violations_.total()) +
           " violations; soak loop " + std::to_string(stepsPerSecond) + " passes/s, slowest " +
           std::to_string(slowest) + " ms";
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

void Driver::startClients(Clock::time_point now) {
    // Until the observer is known to be registered, one client at a time: it must witness
    // every arrival and departure that follows.
    const bool observerIn = observer_ != nullptr && !observer_->id.empty();
    // Slot 0 is left out because it belongs to the observer.
    for (std::size_t slot = 1; slot < slots_.size(); ++slot) {
        if (!observerIn && slot > 1) {
            break;
        }
        Slot& place = slots_[slot];
        if (place.client != nullptr || now < place.reconnectAt) {
            continue;
        }
        // Until the observer's id is known the plan is always to join, because an id is learned
        // from what another client is told. After that, 88 in 100 join, 7 are refused and 5 leave
        // without a handshake.
        const std::size_t kind = observerIn ? random_.weighted({88, 7, 5}) : 0;
        const Plan plan = kind == 0 ? Plan::kJoin : kind == 1 ? Plan::kRefused : Plan::kLeaveUnjoined;
        connect(slot, plan, now);
    }
}

// The client is entered in clients_, active_ and its slot before the socket is opened, so a
// failure can go through finish like any other end. The returned client may thus already be kDone.
// The reference outlasts growth of the map because the client lives on the heap.
Client& Driver::connect(std::size_t slot, Plan plan, Clock::time_point now) {
    auto owned = std::make_unique<Client>();
    Client& client = *owned;
    client.serial = ++lastSerial_;
    client.slot = slot;
    client.plan = plan;
    client.since = client.connectedAt = now;
    // A quarter of the joiners get a small receive buffer; leaveSomehow lets just these become
    // stuck, as they fill up soonest.
    client.fragile = plan == Plan::kJoin && random_.chance(0.25);
    clients_.emplace(client.serial, std::move(owned));
    active_.push_back(&client);
    slots_[slot].client = &client;
    ++totals_.connections;
    if (const auto error = client.connection.open(options_.host, port_, client.fragile ? 4096 : 0)) {
        violations_.add(Violation::kNotAnswering, describe(client) + ": " + *error);
        finish(client, now);
        return client;
    }
    watch(client, now);
    return client;
}

// Moves one client on by a pass: first what its stage calls for, then its output, then a
// half-close or reset that waited for that output, and last its epoll registration. Each stage's
// patience is counted from `since`, so a change of stage has to set that anew.
void Driver::tick(Client& client, Clock::time_point now) {
    switch (client.stage) {
    case Stage::kConnecting:
        if (now - client.since > patience_) {
            violations_.add(Violation::kNotAnswering, describe(client) + ": connect not accepted");
            finish(client, now);
            return;
        }
        break;
    case Stage::kConnected:
        if (now >= client.nextAction && mode_ != Mode::kLeaving) {
            sendFirstLine(client, now);
        }
        break;
    case Stage::kJoining:
        // A joiner needs both its id and its list, the observer just its id. A probe that has its
        // id enters this branch too but stays in kJoining, because probeEmptyRegistry leads it
        // from there.
        if (!client.id.empty() && (client.listSeen || client.plan != Plan::kJoin)) {
            if (client.plan == Plan::kJoin || client.plan == Plan::kObserver) {
                becomeLive(client, now);
            }
        } else if (now - client.since > patience_ && client.plan == Plan::kJoin) {
            violations_.add(client.id.empty() ? Violation::kNotAnswering : Violation::kClientList,
                            describe(client) + (client.id.empty()
                                                    ? ": handshake not announced"
                                                    : ": no client list after the handshake"));
            client.connection.reset();
            client.ended = true;
            client.lossy = true;
            beginLeave(client, Exit::kReset, now);
        }
        break;
    case Stage::kLive:
        if (mode_ == Mode::kChaos && now >= client.nextAction) {
            act(client, now);
        }
        break;
    case Stage::kLeaving: {
        // A client whose id was never learned cannot be recognised in a farewell, so none is
        // waited for.
        const bool farewellDone = client.farewellSeen || client.id.empty();
        // After a clean leave the server's close is awaited as well; after a reset the farewell
        // alone is enough.
        if (farewellDone && (client.ended || !client.serverEnds())) {
            finish(client, now);
            return;
        }
        // A stuck client is dropped only once its connection has filled up and then not
        // drained for the send timeout: that much longer.
        const auto allowed = client.exit == Exit::kStuck ? patience_ + kStuckAllowance : patience_;
        if (now - client.since > allowed) {
            if (!farewellDone) {
                violations_.add(Violation::kFarewellMissing,
                                describe(client) + " [" + stateOf(client) +
                                    "] left but the observer was not told");
            }
            if (!client.ended && client.serverEnds()) {
                violations_.add(Violation::kNotClosed,
                                describe(client) + ": the server did not end the connection");
            }
            finish(client, now);
            return;
        }
        break;
    }
    case Stage::kRefusing:
        if (now - client.since > patience_) {
            violations_.add(Violation::kNotClosed,
                            describe(client) + ": refused handshake, but the server did not end it");
            finish(client, now);
            return;
        }
        break;
    case Stage::kDone:
        return;
    }
    if (client.connection.isOpen() && client.stage != Stage::kConnecting) {
        if (client.connection.hasOutput() &&
            client.connection.flush() == Connection::Flow::kFailed) {
            client.connection.discardOutput();
        }
        // FIN or reset waits for an empty outbox, so that everything queued is handed to the
        // socket first. A line held back in pieces delays it over several passes.
        if (!client.connection.hasOutput()) {
            if (client.halfCloseWhenSent) {
                client.halfCloseWhenSent = false;
                client.connection.halfClose();
            }
            if (client.resetWhenSent) {
                client.resetWhenSent = false;
                client.connection.reset();
                client.ended = true;
                client.watching = 0;  // closing the descriptor took it out of the epoll set
            }
        }
    }
    if (client.connection.isOpen()) {
        watch(client, now);
    }
}

// Carries out the client's plan with its first line, or by leaving without one, and restarts its
// patience.
void Driver::sendFirstLine(Client& client, Clock::time_point now) {
    client.since = now;
    switch (client.plan) {
    case Plan::kJoin:
    case Plan::kObserver:
    case Plan::kProbe: {
        const std::string version(client.plan == Plan::kJoin ? pickAcceptedVersion(random_)
                                                             : std::string_view("1~20~"));
        client.handshakeBody = version + "soak-" + std::to_string(client.serial);
        // The destination of a handshake is ignored; it still has to be carried over.
        client.lastType = "CC2";
        client.lastDest = random_.chance(0.9) ? "0" : std::to_string(random_.between(1, 99));
        // A snapshot from the moment of sending: these members were there before the handshake and
        // have to be listed. Clients arriving or leaving later may or may not show up.
        for (const Serial member : ledger_.members()) {
            if (const Client* other = find(member)) {
                client.owedInList.push_back(other->id);
            }
        }
        // With a highest id of 31999 the ids of departed clients are still barred; from 32000 on,
        // a listed one could belong to a new holder.
        if (highestId_ < kIdsBeforeReuse) {
            for (const Serial gone : certainlyGone_) {
                if (const Client* other = find(gone); other != nullptr && !other->id.empty()) {
                    client.barredFromList.push_back(other->id);
                }
            }
        }
        ledger_.expectArrival(client.serial, now);
        client.stage = Stage::kJoining;
        sendLine(client, "CC2~" + client.lastDest + "~" + client.handshakeBody, now);
        break;
    }
    case Plan::kRefused:
        client.refusal = &pickRefusal(random_);
        ++totals_.faults[static_cast<std::size_t>(client.refusal->kind)];
        client.stage = Stage::kRefusing;
        sendLine(client, std::string(client.refusal->line), now);
        break;
    case Plan::kLeaveUnjoined:
        ++totals_.faults[static_cast<std::size_t>(Fault::kLeaveUnjoined)];
        // This departure bypasses beginLeave, because the ledger was never told to expect the
        // client. Only an unnamed farewell is owed for it.
        anonymousOwed_.push_back(now);
        client.stage = Stage::kLeaving;
        client.lossy = true;
        switch (random_.weighted({1, 1, 1})) {
        case 0:
            client.exit = Exit::kReset;
            client.connection.reset();
            client.ended = true;
            client.watching = 0;
            break;
        case 1:
            // Having no id, the client waits for no farewell, but after a half-close tick still
            // waits for the server's own close. The other two ways are finished in the next pass.
            client.exit = Exit::kHalfClose;
            client.connection.halfClose();
            break;
        default:
            client.exit = Exit::kReset;  // a plain close: the soak does not wait for the end
            client.connection.close();
            client.ended = true;
            client.watching = 0;
            break;
        }
        break;
    }
}

// The list is checked before it is cleared, and shrink_to_fit then asks for its memory back, as a
// live client needs it no more. The observer goes live without a check and is not counted as
// joined.
void Driver::becomeLive(Client& client, Clock::time_point now) {
    if (client.plan == Plan::kJoin) {
        checkList(client);
        ++totals_.joined;
    }
    client.stage = Stage::kLive;
    client.since = now;
    client.nextAction = now + seconds(random_.exponential(meanGapSeconds_));
    client.list.clear();
    client.list.shrink_to_fit();
}

// Does the bookkeeping of a departure; the caller sends the last line, closes or sets the flags
// for it. From here on the client is no longer a member, its farewell is owed, and `exit` decides
// whether tick also waits for the server to close.
void Driver::beginLeave(Client& client, Exit exit, Clock::time_point now) {
    client.stage = Stage::kLeaving;
    client.since = now;
    client.exit = exit;
    ledger_.release(client.serial);
    ledger_.expectFarewell(client.serial, now);
    if (mode_ != Mode::kChaos) {
        return;  // the final departures are no mischief
    }
    switch (exit) {
    case Exit::kClean: ++totals_.faults[static_cast<std::size_t>(Fault::kCleanLeave)]; break;
    case Exit::kHalfClose: ++totals_.faults[static_cast<std::size_t>(Fault::kHalfClose)]; break;
    case Exit::kReset: ++totals_.faults[static_cast<std::size_t>(Fault::kReset)]; break;
    case Exit::kOverLong: ++totals_.faults[static_cast<std::size_t>(Fault::kOverLong)]; break;
    case Exit::kGarbage: ++totals_.faults[static_cast<std::size_t>(Fault::kGarbage)]; break;
    case Exit::kStuck: ++totals_.faults[static_cast<std::size_t>(Fault::kStuck)]; break;
    case Exit::kDropped:
    case Exit::kNone: break;
    }
}

// Ends a client for good and may be called twice. The object stays in clients_ until everySecond
// lets it go, so lines still on their way to others can be traced back to it.
void Driver::finish(Client& client, Clock::time_point now) {
    if (client.stage == Stage::kDone) {
        return;
    }
    if (client.watching != 0 && client.connection.isOpen()) {
        (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, client.connection.fd(), nullptr);
    }
    client.watching = 0;
    // Assigning an empty connection closes the socket and gives up the buffers; earlier views into
    // the inbox are invalid after this.
    client.connection = Connection();
    client.stage = Stage::kDone;
    client.doneAt = now;
    client.list.clear();
    client.list.shrink_to_fit();
    client.owedInList.clear();
    client.barredFromList.clear();
    ledger_.forget(client.serial);
    done_.push_back(client.serial);
    // An id counts as departed only once its farewell was seen; before that the server might still
    // deliver to it.
    if (!client.id.empty() && client.farewellSeen) {
        departedIds_.push_back(client.id);
        if (departedIds_.size() > kDepartedKept) {
            departedIds_.pop_front();
        }
    }
    if (client.certainlyGone) {
        certainlyGone_.push_back(client.serial);
        if (certainlyGone_.size() > kGoneKept) {
            certainlyGone_.pop_front();
        }
    }
    // Clearing these pointers keeps flood and act from using a finished client, and lets the next
    // client become stuck.
    if (&client == stuckNow_) {
        stuckNow_ = nullptr;
    }
    if (&client == observer_) {
        observer_ = nullptr;
    }
    Slot& slot = slots_[client.slot];
    if (slot.client == &client) {
        slot.client = nullptr;
        slot.reconnectAt = now + seconds(random_.exponential(kReconnectMeanSeconds));
    }
}

// ---------------------------------------------------------------------------------------------
// Who is who

Client* Driver::find(Serial serial) {
    const auto found = clients_.find(serial);
    return found == clients_.end() ? nullptr : found->second.get();
}

Client* Driver::latestHolder(std::string_view id) {
    const auto found = idHistory_.find(std::string(id));
    if (found == idHistory_.end() || found->second.empty()) {
        return nullptr;
    }
    // Serials are appended as ids are learned, so the last one is the newest holder.
    return find(found->second.back());
}

// Tells which client a farewell for this id means. If id 7 belonged to client #12 and then to #40,
// a recipient that already had the farewell of #12 gets #40. Null means that no holder fits.
Client* Driver::farewellSender(const Client& recipient, std::string_view id) {
    const auto found = idHistory_.find(std::string(id));
    if (found == idHistory_.end()) {
        return nullptr;
    }
    // Ids come back only after their holder left, and a holder's farewell reaches everyone
    // before anything of the next holder, so the earliest holder whose farewell this
    // recipient has not had is the one; leaving out holders that were done with before the
    // recipient connected, whose farewells were sent before it was there to get them.
    for (const Serial serial : found->second) {
        const Client* holder = find(serial);
        if (holder == nullptr || serial == recipient.serial ||
            ledger_.hasFarewell(recipient.serial, serial) ||
            (holder->stage == Stage::kDone && holder->doneAt < recipient.connectedAt)) {
            continue;
        }
        return find(serial);
    }
    return nullptr;
}

// The first report of an id settles it, and later ones change nothing. The id must consist of
// decimal digits, as its value is worked out below.
void Driver::learnId(Client& client, std::string_view id) {
    if (!client.id.empty()) {
        return;
    }
    // A previous holder is no conflict once it is done, or is leaving with its farewell seen,
    // since the server may then give the id to somebody else.
    if (Client* holder = latestHolder(id);
        holder != nullptr && holder != &client && holder->stage != Stage::kDone &&
        !(holder->stage == Stage::kLeaving && holder->farewellSeen)) {
        violations_.add(Violation::kIdTwice, describe(client) + " got id " + std::string(id) +
                                                 ", which " + describe(*holder) + " holds");
    }
    client.id = std::string(id);
    idHistory_[client.id].push_back(client.serial);
    long number = 0;
    for (const char c : client.id) {
        // For "305" the value goes 3, 30, 305.
        number = number * 10 + (c - '0');
    }
    highestId_ = std::max(highestId_, number);
    // A client that began to leave before its id was learned must not become a member again.
    if (client.stage == Stage::kJoining) {
        ledger_.admit(client.serial);
    }
}

// Tells whether act may repeat the last type on a carried-over line. An empty type means that
// nothing was sent yet, so there is nothing to carry. Case matters: "CD" is refused, "Cd" passes.
bool Driver::isOrdinary(std::string_view type) const {
    return type != "CC2" && type != "CC" && type != "CD" && type != "PC" && type != "QC" &&
           type != "QD" && !type.empty();
}

// Both tables are indexed by the enumerators' values, so a change to Stage or Exit needs the same
// change here, in the same order.
std::string Driver::stateOf(const Client& client) const {
    static constexpr std::array<const char*, 7> kStages{"connecting", "connected", "joining",
                                                        "live",       "leaving",   "refusing",
                                                        "done"};
    static constexpr std::array<const char*, 8> kExits{"",          "clean",    "half-close",
                                                       "reset",     "over-long", "garbage",
                                                       "stuck",     "dropped"};
    std::string text = kStages[static_cast<std::size_t>(client.stage)];
    if (client.exit != Exit::kNone) {
        text += std::string(" ") + kExits[static_cast<std::size_t>(client.exit)];
    }
    if (client.fragile) {
        text += ", small buffer";
    }
    if (client.pausedUntil > Clock::now()) {
        text += ", paused";
    }
    return text;
}

std::string Driver::describe(const Client& client) const {
    std::string text = "client #" + std::to_string(client.serial);
    if (!client.id.empty()) {
        text += " (id " + client.id + ")";
    }
    return text;
}

}  // namespace hubrik::soak
