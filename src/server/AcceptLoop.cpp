#include "server/AcceptLoop.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>

#include "console/Console.h"
#include "eventlog/EventLog.h"
#include "handler/CommHandler.h"
#include "net/Cidr.h"
#include "net/IpAddress.h"
#include "net/PeerAddress.h"
#include "net/SocketOptions.h"
#include "stats/Counters.h"
#include "server/AddressCounts.h"
#include "server/AdminCommands.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"
#include "server/ProxyIntake.h"
#include "server/LiveLimits.h"
#include "server/RateAllowances.h"
#include "server/ServerOptions.h"
#include "server/ServiceWatch.h"
#include "server/Signals.h"
#include "server/Upgrade.h"
#include "platform/HandoverGate.h"

namespace hubrik {

namespace {

/// How long the loop rests when the process is out of descriptors or memory: accept would fail
/// again at once, and resting lets departing clients free what a newcomer needs.
constexpr std::chrono::milliseconds kPauseOnShortage{100};

bool isResourceShortage(const std::error_code& code) {
    const int e = code.value();
    return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

/// Logs the first failure of a run of identical ones and, once accepting works again, how many
/// followed, so an exhausted server writes two lines instead of ten a second.
class AcceptFailureLog {
public:
    void failed(const std::error_code& code) {
        if (code == current_) {
            ++repeats_;
            return;
        }
        reportRepeats();
        current_ = code;
        console::printLine("ERROR: Accept failed: " + code.message() + ".");
    }
    void succeeded() {
        reportRepeats();
        current_.clear();
    }

private:
    void reportRepeats() {
        if (repeats_ > 0) {
            console::printLine("ERROR: Accept failed " + std::to_string(repeats_) +
                               " more times: " + current_.message() + ".");
            repeats_ = 0;
        }
    }
    std::error_code current_;
    unsigned long repeats_ = 0;
};

/// Who a new connection is: its client, and the balancer it came through, if any.
struct Origin {
    net::PeerAddress client;
    std::optional<net::PeerAddress> balancer;
    handler::ClientTerms::Clock::time_point acceptedAt = handler::ClientTerms::Clock::now();
};

/// Counts, prints and logs a connection turned away before it had an id. `address` is what
/// the refusal is about: the client, or the group a per-address limit counts.
void refuse(counters::Counter counter, std::string_view reason, const Origin& origin,
            const std::string& address, const std::string& consoleLine) {
    counters::refused(counter);
    console::printLine(consoleLine);
    eventlog::Event event(eventlog::EventKind::kRefused);
    event.address(address).reason(reason);
    if (origin.balancer) {
        event.proxy(origin.balancer->address);
    }
    eventlog::processLog().write(event);
}

/// The terms a new connection is served on, or none when it is refused (the refusal is
/// counted and logged). Decided before the connection takes an id, so a refused connection
/// costs no id and tells nobody.
std::optional<handler::ClientTerms> admissionTerms(const Origin& origin) {
    const limits::Limits settings = limits::current();
    // At the default the client limit is the number of ids, and the id allocator says so.
    const bool clientLimit = settings.maxClients < static_cast<unsigned>(kMaxClientId);
    // With a cap of their own, connections that have not handshaken yet take no client's
    // place: the limit counts clients past their handshake, and each newcomer claims its
    // place when its handshake is accepted.
    const bool waitingApart = settings.maxWaiting > 0;
    const std::uint64_t clients =
        waitingApart ? PlaceCount::clients().held() : counters::clientsNow();
    if (clientLimit && clients >= settings.maxClients) {
        refuse(counters::Counter::kRefusedClientLimit, "client_limit", origin,
               origin.client.address,
               "Connection refused: client limit " + std::to_string(settings.maxClients) +
                   " reached.");
        return std::nullopt;
    }
    handler::ClientTerms terms;
    terms.acceptedAt = origin.acceptedAt;
    if (origin.balancer) {
        terms.client = origin.client;
    }
    terms.handshakeTimeout = std::chrono::seconds(settings.handshakeTimeoutSeconds);
    terms.lineRate = settings.lineRate;
    const bool byAddress =
        settings.maxPerAddress > 0 || settings.maxWaitingPerAddress > 0 || settings.lineRate > 0;
    const std::string address =
        byAddress ? addressKey(origin.client) : std::string();
    if (settings.maxPerAddress > 0) {
        std::shared_ptr<AddressLease> lease =
            AddressCounts::process().claim(address, settings.maxPerAddress);
        if (!lease) {
            refuse(counters::Counter::kRefusedPerAddress, "per_address", origin, address,
                   "Connection refused: too many connections from " + address + ".");
            return std::nullopt;
        }
        terms.heldWhileConnected = std::move(lease);
    }
    if (waitingApart || settings.maxWaitingPerAddress > 0) {
        AddressCounts& waiting = AddressCounts::waiting();
        // Only this thread claims waiting places, so the total cannot grow before the claim.
        if (waitingApart && waiting.total() >= settings.maxWaiting) {
            refuse(counters::Counter::kRefusedWaiting, "waiting", origin, origin.client.address,
                   "Connection refused: waiting limit " + std::to_string(settings.maxWaiting) +
                       " reached.");
            return std::nullopt;
        }
        const unsigned perAddress = settings.maxWaitingPerAddress > 0
                                        ? settings.maxWaitingPerAddress
                                        : std::numeric_limits<unsigned>::max();
        std::shared_ptr<AddressLease> lease = waiting.claim(address, perAddress);
        if (!lease) {
            refuse(counters::Counter::kRefusedWaiting, "waiting", origin, address,
                   "Connection refused: too many waiting connections from " + address + ".");
            return std::nullopt;
        }
        terms.heldWhileWaiting = std::move(lease);
    }
    if (clientLimit && waitingApart) {
        const unsigned limit = settings.maxClients;
        terms.claimClientPlace = [limit] { return PlaceCount::clients().claim(limit); };
        terms.clientLimit = limit;
    }
    if (settings.lineRate > 0) {
        // Last, once the connection is sure to be served: what it takes leaves the table.
        RateAllowances& allowances = RateAllowances::process();
        terms.lineRateFullAt = allowances.take(address, terms.acceptedAt);
        terms.keepLineRate = [&allowances, address](handler::ClientTerms::Clock::time_point at) {
            allowances.keep(address, at, handler::ClientTerms::Clock::now());
        };
    }
    return terms;
}

/// Builds, registers and starts the handler for an accepted connection. Any failure leaves
/// the registry as it was and closes the connection.
void admit(net::Socket connection, IdAllocator& ids, const Origin& origin) {
    std::optional<handler::ClientTerms> terms;
    try {
        if (const auto refusal = operatorRefusal(origin.client.address)) {
            refuse(refusal->counter, refusal->reason, origin, origin.client.address,
                   refusal->consoleLine);
            return;
        }
        terms = admissionTerms(origin);
    } catch (const std::exception& error) {
        console::printLine(std::string("ERROR: Connection setup failed: ") + error.what() + ".");
        return;
    }
    if (!terms) {
        return;
    }
    const auto id = ids.take([](int candidate) { return HubrikServ::isIdHeld(candidate); });
    if (!id) {
        refuse(counters::Counter::kRefusedNoFreeId, "no_free_id", origin, origin.client.address,
               "Connection refused: no free client id.");
        return;
    }
    const std::string cid = std::to_string(*id);
    if (eventlog::processLog().enabled()) {
        eventlog::Event event(eventlog::EventKind::kConnectionAccepted);
        event.id(cid).address(origin.client.address).port(origin.client.port);
        if (origin.balancer) {
            event.proxy(origin.balancer->address);
        }
        eventlog::processLog().write(event);
    }
    CommHandlerPtr handler;
    try {
        net::configureClientSocket(connection.fd());
        handler = CommHandler::create(cid, std::move(connection), std::move(*terms));
    } catch (const std::exception& error) {
        console::printLine(console::clientLine(
            cid, std::string("ERROR: Connection setup failed: ") + error.what() + "."));
        return;
    }
    // Said before the handler can be reached: from addClient on, another thread's broadcast
    // may fail on this connection and log that, which must not come before its arrival.
    console::printLine("Client connected. " + console::clientTag(cid));
    try {
        HubrikServ::addClient(handler);
        handler->start();
    } catch (const std::exception& error) {
        try {
            HubrikServ::removeHandler(*handler);
        } catch (const std::bad_alloc&) {
            // Not added for want of memory, or cannot be taken out: the entry's connection is
            // closed below, so lines to it are dropped.
        }
        handler->closeConnection();
        console::printLine(console::clientLine(
            cid, std::string("ERROR: Could not start client thread: ") + error.what() + "."));
    }
}

/// Whether a connection from `peer` must start with a balancer's header.
bool fromTrustedProxy(const net::PeerAddress& peer) {
    const auto address = net::IpAddress::parse(peer.address);
    for (const net::Cidr& trusted : options().trustedProxies) {
        if (address && trusted.contains(*address)) {
            return true;
        }
    }
    return false;
}

/// How long a balancer has for its header: the handshake's deadline, which the header's
/// time counts in, or as long as the default deadline when the handshake has none.
std::chrono::seconds headerDeadline() {
    const unsigned handshake = options().handshakeTimeoutSeconds;
    return std::chrono::seconds(handshake > 0 ? handshake : ServerOptions{}.handshakeTimeoutSeconds);
}

void refuseProxied(const net::PeerAddress& balancer, const std::string& reason) {
    counters::refused(counters::Counter::kRefusedProxyHeader);
    console::printLine("Connection refused: bad proxy header from " + balancer.address + ": " +
                       reason + ".");
    eventlog::Event event(eventlog::EventKind::kRefused);
    event.address(balancer.address).reason("proxy_header").text("detail", reason);
    eventlog::processLog().write(event);
}

/// A turn's work inside the wait for balancers' headers, stamped as the accept loop's own:
/// the service watchdog tells a wait from a stuck admission.
class WorkInsideWait {
public:
    WorkInsideWait() noexcept { servicewatch::acceptWorking(); }
    ~WorkInsideWait() { servicewatch::acceptWaiting(); }
    WorkInsideWait(const WorkInsideWait&) = delete;
    WorkInsideWait& operator=(const WorkInsideWait&) = delete;
};

}  // namespace

void acceptForever(const net::Listener& listener, int firstId) {
    IdAllocator ids(firstId);  // the id counter: main thread only
    const platform::handover::WakeMe wakeForHandover(true);
    AcceptFailureLog failures;
    // With balancers to trust, the loop waits on the listener and the headers together, and
    // accepts only when poll says a connection is there: a non-blocking listener, so a
    // connection reset meanwhile cannot stall it. Without, it is the blocking loop it was.
    const bool proxies = !options().trustedProxies.empty();
    std::optional<ProxyIntake> intake;
    if (proxies) {
        intake.emplace(headerDeadline());
        const int flags = ::fcntl(listener.socket.fd(), F_GETFL);
        (void)::fcntl(listener.socket.fd(), F_SETFL, flags | O_NONBLOCK);
    }
    const auto arrived = [&ids](ProxyIntake::Arrival arrival) {
        const WorkInsideWait working;
        try {
            admit(std::move(arrival.connection), ids,
                  Origin{arrival.client, arrival.balancer, arrival.acceptedAt});
        } catch (const std::bad_alloc&) {
            counters::add(counters::Counter::kRefused);
        }
    };
    const auto failed = [](const ProxyIntake::Failure& failure) {
        const WorkInsideWait working;
        try {
            refuseProxied(failure.balancer, failure.reason);
        } catch (const std::bad_alloc&) {
            // The line is lost; the connection is closed already.
        }
    };
    for (;;) {
        servicewatch::acceptWaiting();
        if (platform::handover::requested()) {
            if (intake && intake->hasPending()) {
                // A connection whose header is on its way is nobody's client yet and cannot
                // be handed over: it becomes one, or is given up at its deadline, before the
                // loop stops. The listener is not read meanwhile.
                (void)intake->wait(-1, arrived, failed);
                continue;
            }
            // Connections wait in the listener's backlog meanwhile, for this process or the
            // one taking over.
            upgrade::parkAcceptLoop(ids.next());
            continue;
        }
        if (intake && !intake->wait(listener.socket.fd(), arrived, failed)) {
            continue;
        }
        std::error_code error;
        net::Socket connection = net::acceptConnection(listener, error);
        servicewatch::acceptWorking();
        if (proxies && (error.value() == EAGAIN || error.value() == EWOULDBLOCK)) {
            continue;
        }
        if (error.value() == EINTR) {
            continue;  // woken by a hand-over
        }
        if (error) {
            if (signals::stopping()) {
                // The process ends in a moment; nothing is left to accept or to report.
                std::this_thread::sleep_for(kPauseOnShortage);
                continue;
            }
            failures.failed(error);
            if (isResourceShortage(error)) {
                std::this_thread::sleep_for(kPauseOnShortage);
            }
            continue;
        }
        failures.succeeded();
        counters::add(counters::Counter::kAccepted);
        try {
            console::printLine("Socket connect...");
            Origin origin;
            // Looked up only when something needs it, as it always was. Operators may ban an
            // address or change a per-address limit at any moment: with the admin socket or a
            // ban file, every connection's address is needed.
            const ServerOptions& settings = options();
            const limits::Limits live = limits::current();
            if (proxies || eventlog::processLog().enabled() || !settings.adminSocket.empty() ||
                !settings.banFile.empty() || live.maxPerAddress > 0 ||
                live.maxWaitingPerAddress > 0 || live.lineRate > 0) {
                origin.client = net::peerAddressOf(connection.fd());
            }
            if (proxies && fromTrustedProxy(origin.client)) {
                if (!intake->hasRoom()) {
                    refuse(counters::Counter::kRefusedProxyHeader, "proxy_header", origin,
                           origin.client.address,
                           "Connection refused: too many proxy headers pending.");
                    continue;
                }
                intake->add(std::move(connection), origin.client, origin.acceptedAt);
                continue;
            }
            admit(std::move(connection), ids, origin);
        } catch (const std::bad_alloc&) {
            // Out of memory for a newcomer: it is let go (its connection closes with it) and
            // the server goes on with the clients it has.
            counters::add(counters::Counter::kRefused);
        }
    }
}

}  // namespace hubrik
