/*
 * Connects all benchmark clients to the server from one event loop and waits until each is
 * registered. An observer connection goes first and reads the arrival broadcasts, which supply the
 * clients' ids, while each client reads its own input for the client list. Once all are counted
 * the observer says goodbye and waits to be closed. The event handlers report trouble through a
 * shared error text, and that text or the common deadline ends the waiting.
 */
#include "bench/ClientSet.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "bench/Clock.h"
#include "bench/Handshake.h"

namespace hubrik::bench {

namespace {

// Handshakes in flight at once: enough to hide the round trip, few enough that the server's
// accept backlog never overflows into connect retries.
constexpr std::uint32_t kHandshakesInFlight = 64;
// Upper bound of one wait, so deadlines are checked even when nothing happens.
constexpr std::int64_t kLongestWaitNs = 100'000'000;

// An error of 0 means the peer closed in the ordinary way, for which strerror would describe a
// success.
std::string describeErrno(int error) {
    return error == 0 ? std::string("end of stream") : std::string(std::strerror(error));
}

}  // namespace

// The process id in the run tag lets the observer tell this run's clients from others on the same
// server. The client count is fixed here, because event tokens are indexes into the vector.
ClientSet::ClientSet(const Options& options, const tools::SocketAddress& address,
                     std::uint64_t deadlineNs)
    : options_(options),
      address_(address),
      deadlineNs_(deadlineNs),
      runTag_("hb" + std::to_string(::getpid())) {
    clients_.resize(options.clients);
    for (std::uint32_t k = 0; k < options.clients; ++k) {
        clients_[k].name = clientName(runTag_, k);
    }
}

// Keeps the first failure, as later ones often just follow from it. An empty text records nothing,
// so a result that means success can be passed in directly.
void ClientSet::fail(std::string why) {
    if (error_.empty()) {
        error_ = std::move(why);
    }
}

bool ClientSet::flush(std::uint32_t k) {
    BenchClient& client = clients_[k];
    if (!client.connection.flush()) {
        return false;
    }
    // Write events are wanted only while bytes are left over, and the loop is told only of a
    // change. A new client is already watched for its connect, so a hello sent whole switches the
    // watching off.
    const bool pending = client.connection.pendingOutput() > 0;
    if (pending != client.watchingWrites) {
        client.watchingWrites = pending;
        loop_.watchWrites(client.connection.fd(), k, pending);
    }
    return true;
}

std::string ClientSet::connectAll(ProgressLine& progress) {
    // One past the last client index, so it can't collide with a client's token.
    const auto observerToken = static_cast<std::uint32_t>(clients_.size());
    try {
        observer_ = tools::LineConnection::start(address_);
        loop_.add(observer_.fd(), observerToken, true);
    } catch (const std::system_error& failure) {
        return std::string("observer: ") + failure.what();
    }
    const auto onEvent = [this](std::uint32_t token, bool readable, bool writable) {
        this->onEvent(token, readable, writable);
    };
    const auto total = static_cast<std::uint32_t>(clients_.size());
    while (registered_ < total && error_.empty()) {
        const std::uint64_t now = monotonicNs();
        if (now >= deadlineNs_) {
            fail("timed out connecting: " + std::to_string(registered_) + " of " +
                 std::to_string(total) + " clients handshaken");
            break;
        }
        // No client opens before the observer is connected. With 100 opened and 40 registered, 60
        // are in flight, so four more are started.
        while (observerConnected_ && opened_ < total &&
               opened_ - registered_ < kHandshakesInFlight) {
            try {
                clients_[opened_].connection = tools::LineConnection::start(address_);
                loop_.add(clients_[opened_].connection.fd(), opened_, true);
                clients_[opened_].watchingWrites = true;
            } catch (const std::system_error& failure) {
                fail("client " + std::to_string(opened_) + ": " + failure.what());
                break;
            }
            ++opened_;
        }
        // The deadline check above guarantees deadlineNs_ > now, so the unsigned subtraction can't
        // wrap.
        loop_.wait(std::min<std::int64_t>(kLongestWaitNs, static_cast<std::int64_t>(deadlineNs_ - now)),
                   onEvent);
        progress.update(monotonicNs(), [&] {
            return "connecting  " + std::to_string(registered_) + "/" + std::to_string(total) +
                   " clients handshaken";
        });
    }
    if (error_.empty()) {
        // The observer may leave only now, since clients without an id still depended on its
        // broadcasts.
        fail(observerLeaves());
    }
    if (options_.lowWaterBytes > 0) {
        // Clients read arrival broadcasts in large chunks while others connect; from here on
        // the scenario decides.
        for (std::uint32_t k = 0; k < total; ++k) {
            if (clients_[k].connection.isOpen()) {
                clients_[k].connection.setReceiveLowWater(1);
                // Bytes that stayed below the old mark may have raised no event, so they are read
                // here without waiting for one.
                onClientInput(k);
            }
        }
    }
    return error_;
}

// Returns the reason for a failure, or an empty text once onObserverEvent has seen the close and
// set observerGone_.
std::string ClientSet::observerLeaves() {
    observer_.queue(goodbyeLine());
    if (!observer_.flush()) {
        return "observer: write failed: " + describeErrno(observer_.error());
    }
    const auto onEvent = [this](std::uint32_t token, bool readable, bool writable) {
        this->onEvent(token, readable, writable);
    };
    // The server closes the observer's connection once it has left the registry: from then on
    // no broadcast reaches it.
    while (!observerGone_ && error_.empty()) {
        const std::uint64_t now = monotonicNs();
        if (now >= deadlineNs_) {
            return "timed out waiting for the observer connection to be closed";
        }
        loop_.wait(std::min<std::int64_t>(kLongestWaitNs, static_cast<std::int64_t>(deadlineNs_ - now)),
                   onEvent);
    }
    return error_;
}

void ClientSet::onEvent(std::uint32_t token, bool readable, bool writable) {
    if (token == clients_.size()) {
        onObserverEvent(readable, writable);
        return;
    }
    BenchClient& client = clients_[token];
    // An event can still turn up for a client that an earlier handler closed.
    if (!client.connection.isOpen()) {
        return;
    }
    // Writability comes first because it also signals the end of a connect: if the same event is
    // readable, the input below is then handled at once.
    if (writable) {
        if (!client.connected) {
            onClientConnected(token);
        } else if (!flush(token)) {
            fail("client " + std::to_string(token) + ": write failed: " +
                 describeErrno(client.connection.error()));
        }
    }
    if (readable && client.connected) {
        onClientInput(token);
    }
}

void ClientSet::onObserverEvent(bool readable, bool writable) {
    if (!observer_.isOpen()) {
        return;
    }
    if (writable && !observerConnected_) {
        if (const int failure = observer_.finishConnect(); failure != 0) {
            fail("cannot connect to " + options_.host + " port " + std::to_string(options_.port) +
                 ": " + std::strerror(failure));
            return;
        }
        observerConnected_ = true;
        loop_.watchWrites(observer_.fd(), static_cast<std::uint32_t>(clients_.size()), false);
        observer_.queue(helloLine(runTag_ + "-watch"));
        if (!observer_.flush()) {
            fail("observer: write failed: " + describeErrno(observer_.error()));
        }
        return;
    }
    if (!readable || !observerConnected_) {
        return;
    }
    if (observer_.readSome() == tools::LineConnection::ReadStatus::Closed) {
        // A close is expected only without an error and after all clients are registered; with 63
        // of 64 registered it is a failure.
        if (observer_.error() != 0 || registered_ < clients_.size()) {
            fail("the server closed the observer connection: " + describeErrno(observer_.error()));
        }
        // Removed before the close, while the descriptor still belongs to this connection.
        loop_.remove(observer_.fd());
        observer_.close();
        observerGone_ = true;
        return;
    }
    while (const auto line = observer_.nextLine()) {
        const auto arrival = parseArrival(*line);
        if (!arrival) {
            continue;
        }
        const auto k = clientIndexOf(arrival->name, runTag_);
        // Arrivals from outside this run give no index and are skipped, and the first id seen for
        // a client is kept.
        if (k && *k < clients_.size() && clients_[*k].id.empty()) {
            clients_[*k].id = std::string(arrival->id);
            countIfRegistered(*k);
        }
    }
}

void ClientSet::onClientConnected(std::uint32_t k) {
    BenchClient& client = clients_[k];
    if (const int failure = client.connection.finishConnect(); failure != 0) {
        fail("client " + std::to_string(k) + ": connect: " + std::strerror(failure));
        return;
    }
    client.connected = true;
    client.connection.queue(helloLine(client.name));
    if (!flush(k)) {
        fail("client " + std::to_string(k) + ": write failed: " +
             describeErrno(client.connection.error()));
    }
}

void ClientSet::onClientInput(std::uint32_t k) {
    BenchClient& client = clients_[k];
    if (client.connection.readSome() == tools::LineConnection::ReadStatus::Closed) {
        fail("the server closed the connection of client " + std::to_string(k) + ": " +
             describeErrno(client.connection.error()));
        loop_.remove(client.connection.fd());
        client.connection.close();
        return;
    }
    while (const auto line = client.connection.nextLine()) {
        if (isClientList(*line)) {
            client.listed = true;
        } else if (isServerNotice(*line)) {
            fail("the server refused client " + std::to_string(k) + ": " + std::string(*line));
        }
    }
    // The id may have come through the observer before this client's list, or may come after it,
    // so both paths try to count.
    countIfRegistered(k);
}

void ClientSet::countIfRegistered(std::uint32_t k) {
    BenchClient& client = clients_[k];
    // Both paths can get here for the same client, and counted keeps registered_ from rising
    // twice.
    if (client.counted || !client.registered()) {
        return;
    }
    client.counted = true;
    ++registered_;
    // Raised only after registration, since a high mark could hold back the short replies of the
    // handshake.
    if (options_.lowWaterBytes > 0) {
        client.connection.setReceiveLowWater(static_cast<int>(options_.lowWaterBytes));
    }
}

}  // namespace hubrik::bench
