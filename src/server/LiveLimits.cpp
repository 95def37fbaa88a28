#include "server/LiveLimits.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <variant>

#include "console/LogEscape.h"
#include "console/TrafficLog.h"
#include "platform/Mutex.h"

namespace hubrik::limits {

namespace {

struct Atomics {
    std::atomic<unsigned> handshakeTimeoutSeconds{0};
    std::atomic<unsigned> maxClients{0};
    std::atomic<unsigned> maxPerAddress{0};
    std::atomic<unsigned> maxWaiting{0};
    std::atomic<unsigned> maxWaitingPerAddress{0};
    std::atomic<unsigned> lineRate{0};
};

/// Where each value the accept loop reads is kept: its option, its atomic, its field in the
/// accept loop's view. The names, checks and shown forms are the options' own.
struct Kept {
    unsigned ServerOptions::*option;
    std::atomic<unsigned> Atomics::*live;
    unsigned Limits::*view;
};

constexpr std::array<Kept, 6> kKept{{
    {&ServerOptions::handshakeTimeoutSeconds, &Atomics::handshakeTimeoutSeconds,
     &Limits::handshakeTimeoutSeconds},
    {&ServerOptions::maxClients, &Atomics::maxClients, &Limits::maxClients},
    {&ServerOptions::maxPerAddress, &Atomics::maxPerAddress, &Limits::maxPerAddress},
    {&ServerOptions::maxWaiting, &Atomics::maxWaiting, &Limits::maxWaiting},
    {&ServerOptions::maxWaitingPerAddress, &Atomics::maxWaitingPerAddress,
     &Limits::maxWaitingPerAddress},
    {&ServerOptions::lineRate, &Atomics::lineRate, &Limits::lineRate},
}};

void storeKept(Atomics& values, const ServerOptions& options) {
    for (const Kept& kept : kKept) {
        (values.*kept.live).store(options.*kept.option, std::memory_order_relaxed);
    }
}

// Never destroyed: client threads are not joined at exit. Until install, the defaults.
Atomics& live() {
    static Atomics* const instance = [] {
        auto* values = new Atomics();
        storeKept(*values, ServerOptions{});
        return values;
    }();
    return *instance;
}

platform::Mutex& setMutex() {
    static auto* const instance = new platform::Mutex();
    return *instance;
}

/// The settable values as options, so the command line's checks and forms apply to them.
ServerOptions asOptions() {
    const Limits now = current();
    ServerOptions options;
    for (const Kept& kept : kKept) {
        options.*kept.option = now.*kept.view;
    }
    options.logFieldLimit = console::fieldLimit();
    options.logTraffic = console::trafficLog();
    return options;
}

/// `options`' live values, name to value, in the order of the names.
std::vector<std::pair<std::string_view, OptionValue>> shownValues() {
    const ServerOptions options = asOptions();
    std::vector<std::pair<std::string_view, OptionValue>> values;
    for (const std::string_view name : settableNames()) {
        // Every live option has a shown value: liveOptionNames() lists no other.
        values.emplace_back(name, *optionValue(name, options));
    }
    return values;
}

}  // namespace

void install(const ServerOptions& options) { storeKept(live(), options); }

Limits current() noexcept {
    const Atomics& values = live();
    Limits now;
    for (const Kept& kept : kKept) {
        now.*kept.view = (values.*kept.live).load(std::memory_order_relaxed);
    }
    return now;
}

const std::vector<std::string_view>& settableNames() { return liveOptionNames(); }

std::optional<SetRefusal> set(std::string_view name, std::string_view value) {
    const auto& names = settableNames();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        return SetRefusal{true, "Unknown limit '" + console::escapeControls(name) + "'."};
    }
    const platform::MutexLock lock(setMutex());
    ServerOptions options = asOptions();
    const bool waitingApart = options.maxWaiting > 0;
    if (auto error = applyOptionValue(name, value, options)) {
        return SetRefusal{false, std::move(*error)};
    }
    // With a cap of their own the waiting are counted apart, and the clients by the places
    // they claimed at their handshake: clients admitted before hold none, so the counting
    // cannot change while they are in.
    if ((options.maxWaiting > 0) != waitingApart) {
        return SetRefusal{false, std::string("max-waiting cannot be turned ") +
                                     (waitingApart ? "off" : "on") +
                                     " while the server runs: only changed between caps above 0."};
    }
    storeKept(live(), options);
    console::setFieldLimit(options.logFieldLimit);
    console::setTrafficLog(options.logTraffic);
    return std::nullopt;
}

nlohmann::json inForce() {
    nlohmann::json values = nlohmann::json::object();
    for (const auto& [name, value] : shownValues()) {
        values[std::string(name)] = toJson(value);
    }
    return values;
}

nlohmann::json toJson(const OptionValue& value) {
    return std::visit([](const auto& shown) { return nlohmann::json(shown); }, value);
}

std::vector<std::pair<std::string, std::string>> carried() {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& [name, value] : shownValues()) {
        settings.emplace_back(name, optionValueText(value));
    }
    // By name: the order states have always carried them in, which `set` replays.
    std::sort(settings.begin(), settings.end());
    return settings;
}

}  // namespace hubrik::limits
