#include "server/LiveLimits.h"

#include <algorithm>
#include <atomic>

#include "console/LogEscape.h"
#include "console/TrafficLog.h"
#include "platform/Mutex.h"

namespace hubrik::limits {

namespace {

struct Atomics {
    std::atomic<unsigned> handshakeTimeoutSeconds{30};
    std::atomic<unsigned> maxClients{32766};
    std::atomic<unsigned> maxPerAddress{0};
    std::atomic<unsigned> maxWaiting{0};
    std::atomic<unsigned> maxWaitingPerAddress{0};
    std::atomic<unsigned> lineRate{0};
};

// Never destroyed: client threads are not joined at exit.
Atomics& live() {
    static Atomics* const instance = new Atomics();
    return *instance;
}

platform::Mutex& setMutex() {
    static auto* const instance = new platform::Mutex();
    return *instance;
}

/// The settable values as options, so the command line's checks apply to them.
ServerOptions asOptions() {
    const Limits now = current();
    ServerOptions options;
    options.handshakeTimeoutSeconds = now.handshakeTimeoutSeconds;
    options.maxClients = now.maxClients;
    options.maxPerAddress = now.maxPerAddress;
    options.maxWaiting = now.maxWaiting;
    options.maxWaitingPerAddress = now.maxWaitingPerAddress;
    options.lineRate = now.lineRate;
    options.logFieldLimit = console::fieldLimit();
    options.logTraffic = console::trafficLog();
    return options;
}

void store(const ServerOptions& options) {
    Atomics& values = live();
    values.handshakeTimeoutSeconds.store(options.handshakeTimeoutSeconds,
                                         std::memory_order_relaxed);
    values.maxClients.store(options.maxClients, std::memory_order_relaxed);
    values.maxPerAddress.store(options.maxPerAddress, std::memory_order_relaxed);
    values.maxWaiting.store(options.maxWaiting, std::memory_order_relaxed);
    values.maxWaitingPerAddress.store(options.maxWaitingPerAddress, std::memory_order_relaxed);
    values.lineRate.store(options.lineRate, std::memory_order_relaxed);
}

const char* trafficLogWord(console::TrafficLog mode) {
    switch (mode) {
    case console::TrafficLog::kSummary:
        return "summary";
    case console::TrafficLog::kNone:
        return "none";
    default:
        return "all";
    }
}

}  // namespace

void install(const ServerOptions& options) { store(options); }

Limits current() noexcept {
    const Atomics& values = live();
    return Limits{values.handshakeTimeoutSeconds.load(std::memory_order_relaxed),
                  values.maxClients.load(std::memory_order_relaxed),
                  values.maxPerAddress.load(std::memory_order_relaxed),
                  values.maxWaiting.load(std::memory_order_relaxed),
                  values.maxWaitingPerAddress.load(std::memory_order_relaxed),
                  values.lineRate.load(std::memory_order_relaxed)};
}

const std::vector<std::string_view>& settableNames() {
    static const std::vector<std::string_view> names{
        "max-clients", "max-per-address",   "max-waiting",     "max-waiting-per-address",
        "line-rate",   "handshake-timeout", "log-field-limit", "log-traffic"};
    return names;
}

std::optional<std::string> set(std::string_view name, std::string_view value) {
    const auto& names = settableNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return "Unknown limit '" + console::escapeControls(name) + "'.";
    }
    const platform::MutexLock lock(setMutex());
    ServerOptions options = asOptions();
    const bool waitingApart = options.maxWaiting > 0;
    if (auto error = applyOptionValue(name, value, options)) {
        return error;
    }
    // With a cap of their own the waiting are counted apart, and the clients by the places
    // they claimed at their handshake: clients admitted before hold none, so the counting
    // cannot change while they are in.
    if ((options.maxWaiting > 0) != waitingApart) {
        return std::string("max-waiting cannot be turned ") + (waitingApart ? "off" : "on") +
               " while the server runs: only changed between caps above 0.";
    }
    store(options);
    console::setFieldLimit(options.logFieldLimit);
    console::setTrafficLog(options.logTraffic);
    return std::nullopt;
}

nlohmann::json inForce() {
    const ServerOptions options = asOptions();
    return nlohmann::json{
        {"max-clients", options.maxClients},
        {"max-per-address", options.maxPerAddress},
        {"max-waiting", options.maxWaiting},
        {"max-waiting-per-address", options.maxWaitingPerAddress},
        {"line-rate", options.lineRate},
        {"handshake-timeout", options.handshakeTimeoutSeconds},
        {"log-field-limit", options.logFieldLimit},
        {"log-traffic", trafficLogWord(options.logTraffic)},
    };
}

}  // namespace hubrik::limits
