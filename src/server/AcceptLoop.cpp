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

#include "console/Console.h"
#include "handler/CommHandler.h"
#include "net/PeerAddress.h"
#include "net/SocketOptions.h"
#include "stats/Counters.h"
#include "server/AddressCounts.h"
#include "server/AdminCommands.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"
#include "server/LiveLimits.h"
#include "server/RateAllowances.h"
#include "server/ServerOptions.h"
#include "server/Signals.h"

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

/// The terms a new connection is served on, or none when it is refused (the refusal is
/// counted and logged). Decided before the connection takes an id, so a refused connection
/// costs no id and tells nobody.
std::optional<handler::ClientTerms> admissionTerms(const net::Socket& connection) {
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
        counters::refused(counters::Counter::kRefusedClientLimit);
        console::printLine("Connection refused: client limit " +
                           std::to_string(settings.maxClients) + " reached.");
        return std::nullopt;
    }
    handler::ClientTerms terms;
    terms.handshakeTimeout = std::chrono::seconds(settings.handshakeTimeoutSeconds);
    terms.lineRate = settings.lineRate;
    const bool byAddress =
        settings.maxPerAddress > 0 || settings.maxWaitingPerAddress > 0 || settings.lineRate > 0;
    const std::string address =
        byAddress ? addressKey(net::peerAddressOf(connection.fd())) : std::string();
    if (settings.maxPerAddress > 0) {
        std::shared_ptr<AddressLease> lease =
            AddressCounts::process().claim(address, settings.maxPerAddress);
        if (!lease) {
            counters::refused(counters::Counter::kRefusedPerAddress);
            console::printLine("Connection refused: too many connections from " + address + ".");
            return std::nullopt;
        }
        terms.heldWhileConnected = std::move(lease);
    }
    if (waitingApart || settings.maxWaitingPerAddress > 0) {
        AddressCounts& waiting = AddressCounts::waiting();
        // Only this thread claims waiting places, so the total cannot grow before the claim.
        if (waitingApart && waiting.total() >= settings.maxWaiting) {
            counters::refused(counters::Counter::kRefusedWaiting);
            console::printLine("Connection refused: waiting limit " +
                               std::to_string(settings.maxWaiting) + " reached.");
            return std::nullopt;
        }
        const unsigned perAddress = settings.maxWaitingPerAddress > 0
                                        ? settings.maxWaitingPerAddress
                                        : std::numeric_limits<unsigned>::max();
        std::shared_ptr<AddressLease> lease = waiting.claim(address, perAddress);
        if (!lease) {
            counters::refused(counters::Counter::kRefusedWaiting);
            console::printLine("Connection refused: too many waiting connections from " +
                               address + ".");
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
void admit(net::Socket connection, IdAllocator& ids) {
    std::optional<handler::ClientTerms> terms;
    try {
        if (operatorRefuses(net::peerAddressOf(connection.fd()).address)) {
            return;
        }
        terms = admissionTerms(connection);
    } catch (const std::exception& error) {
        console::printLine(std::string("ERROR: Connection setup failed: ") + error.what() + ".");
        return;
    }
    if (!terms) {
        return;
    }
    const auto id = ids.take([](int candidate) { return HubrikServ::isIdHeld(candidate); });
    if (!id) {
        counters::refused(counters::Counter::kRefusedNoFreeId);
        console::printLine("Connection refused: no free client id.");
        return;
    }
    const std::string cid = std::to_string(*id);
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

}  // namespace

void acceptForever(const net::Listener& listener) {
    IdAllocator ids;  // the id counter: main thread only
    AcceptFailureLog failures;
    for (;;) {
        std::error_code error;
        net::Socket connection = net::acceptConnection(listener, error);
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
            admit(std::move(connection), ids);
        } catch (const std::bad_alloc&) {
            // Out of memory for a newcomer: it is let go (its connection closes with it) and
            // the server goes on with the clients it has.
            counters::add(counters::Counter::kRefused);
        }
    }
}

}  // namespace hubrik
