// The registry of live handlers: who is connected, in the order they arrived.
//
// Every change installs a new immutable directory (copy-on-write) and bumps a version. Each
// thread keeps the directory it last used and checks the version before a lookup: while
// nobody comes or goes, routing a line takes no lock and builds nothing. A thread's cached
// directory keeps the handlers in it alive; it is refreshed at the next lookup after a change
// and let go of when the thread's client goes quiet or the thread ends.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "stats/Counters.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"

namespace hubrik {

namespace {

struct Directory {
    std::vector<CommHandlerPtr> clients;              ///< in arrival order
    std::vector<std::pair<int, CommHandler*>> byId;   ///< the same handlers, sorted by id

    [[nodiscard]] CommHandler* find(int id) const noexcept {
        const auto at = std::lower_bound(byId.begin(), byId.end(), id,
                                         [](const auto& entry, int key) { return entry.first < key; });
        return at != byId.end() && at->first == id ? at->second : nullptr;
    }
};

using DirectoryPtr = std::shared_ptr<const Directory>;

struct Registry {
    std::mutex mutex;  ///< guards current and every change of version; a leaf lock
    DirectoryPtr current = std::make_shared<const Directory>();
    /// Bumped under the lock with every new directory; read without it to validate caches.
    std::atomic<std::uint64_t> version{0};

    void install(std::shared_ptr<Directory> next) {  // caller holds the lock
        current = std::move(next);
        version.fetch_add(1, std::memory_order_release);
        counters::clientsChanged(current->clients.size());
    }
};

// Never destroyed: handler threads are not joined at exit and may still reach it.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

struct CachedDirectory {
    std::uint64_t version = 0;
    DirectoryPtr directory;  ///< none until the first lookup
};
thread_local CachedDirectory cache;

/// The calling thread's view of the registry, current as of this call.
const Directory& currentDirectory() {
    auto& r = registry();
    if (cache.directory == nullptr ||
        cache.version != r.version.load(std::memory_order_acquire)) {
        DirectoryPtr fresh;
        {
            const std::scoped_lock lock(r.mutex);
            fresh = r.current;
            cache.version = r.version.load(std::memory_order_relaxed);
        }
        // The copy let go of here may be the last owner of departed handlers: it is freed
        // outside the lock.
        cache.directory.swap(fresh);
    }
    return *cache.directory;
}

// Caller holds the registry lock.
void removeLocked(Registry& r, const CommHandler* handler) {
    const Directory& now = *r.current;
    const auto at = std::find_if(now.clients.begin(), now.clients.end(),
                                 [handler](const CommHandlerPtr& h) { return h.get() == handler; });
    if (at == now.clients.end()) {
        return;
    }
    auto next = std::make_shared<Directory>();
    next->clients.reserve(now.clients.size() - 1);
    next->clients.insert(next->clients.end(), now.clients.begin(), at);
    next->clients.insert(next->clients.end(), at + 1, now.clients.end());
    next->byId.reserve(now.byId.size());
    std::copy_if(now.byId.begin(), now.byId.end(), std::back_inserter(next->byId),
                 [handler](const auto& entry) { return entry.second != handler; });
    r.install(std::move(next));
}

}  // namespace

void HubrikServ::addClient(CommHandlerPtr handler) {
    const auto id = parseClientId(handler->getCid());
    auto& r = registry();
    DirectoryPtr released;  // the old directory is let go of outside the lock
    const std::scoped_lock lock(r.mutex);
    const Directory& now = *r.current;
    auto next = std::make_shared<Directory>();
    next->clients.reserve(now.clients.size() + 1);
    next->clients = now.clients;
    next->byId = now.byId;
    if (id) {
        const auto at = std::lower_bound(next->byId.begin(), next->byId.end(),
                                         std::pair<int, CommHandler*>{*id, nullptr});
        next->byId.insert(at, {*id, handler.get()});
    }
    next->clients.push_back(std::move(handler));
    released = r.current;
    r.install(std::move(next));
}

CommHandlerPtr HubrikServ::findClient(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return nullptr;
    }
    CommHandler* const found = currentDirectory().find(*numeric);
    return found != nullptr ? found->shared_from_this() : nullptr;
}

void HubrikServ::removeClient(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return;
    }
    auto& r = registry();
    DirectoryPtr released;
    const std::scoped_lock lock(r.mutex);
    if (const CommHandler* handler = r.current->find(*numeric)) {
        released = r.current;
        removeLocked(r, handler);
    }
}

void HubrikServ::removeHandler(const CommHandler& handler) {
    auto& r = registry();
    DirectoryPtr released;
    const std::scoped_lock lock(r.mutex);
    released = r.current;
    removeLocked(r, &handler);
}

ClientSnapshot HubrikServ::snapshotClients() {
    (void)currentDirectory();
    return {cache.directory, &cache.directory->clients};
}

bool HubrikServ::isIdHeld(int id) {
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    return r.current->find(id) != nullptr;
}

void HubrikServ::releaseCachedRegistry() noexcept { cache.directory.reset(); }

}  // namespace hubrik
