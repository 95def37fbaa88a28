#include "server/Bans.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/Mutex.h"
#include "server/ServerOptions.h"

namespace hubrik::bans {

namespace {

struct Entry {
    net::Cidr network;
    admin::Ban ban;
};

struct State {
    platform::Mutex mutex;  ///< guards entries
    /// May hold expired bans until the next read or change.
    std::vector<Entry> entries GUARDED_BY(mutex);
    /// Set once at start, before other threads look; read-only after.
    std::unique_ptr<admin::BanFile> file;
};

// Never destroyed: client threads are not joined at exit.
State& state() {
    static State* const instance = new State();
    return *instance;
}

admin::WallTime now() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::vector<Entry> toEntries(const std::vector<admin::Ban>& bans) {
    std::vector<Entry> entries;
    entries.reserve(bans.size());
    for (const admin::Ban& ban : bans) {
        auto network = networkOf(ban.network);
        if (auto* cidr = std::get_if<net::Cidr>(&network)) {
            entries.push_back(Entry{*cidr, ban});
        }
    }
    return entries;
}

void replaceList(std::vector<Entry> entries) {
    State& s = state();
    const platform::MutexLock lock(s.mutex);
    s.entries.swap(entries);
}

}  // namespace

unsigned ipv6GroupBits() noexcept { return options().ipv6PrefixBits; }

std::variant<net::Cidr, std::string> networkOf(std::string_view text) {
    const bool plain = text.find('/') == std::string_view::npos;
    if (plain) {
        if (const auto address = net::IpAddress::parse(text); address && !address->isIpv4()) {
            return net::groupOf(*address, ipv6GroupBits());
        }
    }
    net::Cidr::Parsed parsed = net::Cidr::parse(text);
    if (!parsed.cidr) {
        return "invalid network '" + std::string(text) + "': " + parsed.error;
    }
    return *parsed.cidr;
}

std::string textOf(const net::Cidr& network) {
    std::string text = network.text();
    if (network.isHost() && network.family() == net::IpAddress::Family::kIpv6) {
        text += "/128";
    }
    return text;
}

admin::NetworkCheck checkNetwork(std::string_view text) {
    auto network = networkOf(text);
    if (auto* cidr = std::get_if<net::Cidr>(&network)) {
        return admin::NetworkCheck{textOf(*cidr), {}};
    }
    // The ban file names the line; the phrase need not repeat the field.
    net::Cidr::Parsed parsed = net::Cidr::parse(text);
    return admin::NetworkCheck{std::nullopt, parsed.error};
}

void useFile(const std::string& path) {
    state().file = std::make_unique<admin::BanFile>(path, &checkNetwork);
    (void)reload();
}

bool haveFile() noexcept { return state().file != nullptr; }

std::size_t reload() {
    State& s = state();
    if (!s.file) {
        return inForce();
    }
    std::vector<Entry> entries = toEntries(s.file->read(now()));
    const std::size_t count = entries.size();
    replaceList(std::move(entries));
    return count;
}

std::optional<admin::Ban> isBanned(const net::IpAddress& address) {
    State& s = state();
    const admin::WallTime at = now();
    const platform::MutexLock lock(s.mutex);
    for (const Entry& entry : s.entries) {
        if (!entry.ban.expiredAt(at) && entry.network.contains(address)) {
            return entry.ban;
        }
    }
    return std::nullopt;
}

admin::BanFile::AddResult add(const admin::Ban& ban, bool replace) {
    State& s = state();
    const admin::WallTime at = now();
    if (s.file) {
        admin::BanFile::AddResult result = s.file->add(ban, replace, at);
        replaceList(toEntries(result.bans));
        return result;
    }
    admin::BanFile::AddResult result;
    const auto network = networkOf(ban.network);
    const net::Cidr cidr = std::get<net::Cidr>(network);
    const platform::MutexLock lock(s.mutex);
    std::erase_if(s.entries, [at](const Entry& entry) { return entry.ban.expiredAt(at); });
    const auto same = std::find_if(s.entries.begin(), s.entries.end(),
                                   [&cidr](const Entry& entry) { return entry.network == cidr; });
    if (same != s.entries.end()) {
        result.previous = same->ban;
        if (replace) {
            same->ban = ban;
            result.added = true;
        }
    } else {
        s.entries.push_back(Entry{cidr, ban});
        result.added = true;
    }
    for (const Entry& entry : s.entries) {
        result.bans.push_back(entry.ban);
    }
    return result;
}

std::optional<admin::Ban> remove(const std::string& network) {
    State& s = state();
    const admin::WallTime at = now();
    if (s.file) {
        admin::BanFile::RemoveResult result = s.file->remove(network, at);
        replaceList(toEntries(result.bans));
        return result.removed;
    }
    std::optional<admin::Ban> removed;
    const platform::MutexLock lock(s.mutex);
    std::erase_if(s.entries, [at](const Entry& entry) { return entry.ban.expiredAt(at); });
    std::erase_if(s.entries, [&](const Entry& entry) {
        if (entry.ban.network == network) {
            removed = entry.ban;
            return true;
        }
        return false;
    });
    return removed;
}

std::vector<admin::Ban> list() {
    State& s = state();
    const admin::WallTime at = now();
    const platform::MutexLock lock(s.mutex);
    std::erase_if(s.entries, [at](const Entry& entry) { return entry.ban.expiredAt(at); });
    std::vector<admin::Ban> bans;
    for (const Entry& entry : s.entries) {
        bans.push_back(entry.ban);
    }
    return bans;
}

std::size_t inForce() {
    State& s = state();
    const admin::WallTime at = now();
    const platform::MutexLock lock(s.mutex);
    return static_cast<std::size_t>(std::count_if(
        s.entries.begin(), s.entries.end(),
        [at](const Entry& entry) { return !entry.ban.expiredAt(at); }));
}

}  // namespace hubrik::bans
