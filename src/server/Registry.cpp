// The registry of live handlers: who is connected, in the order they arrived.
//
// Every change installs a new immutable directory (copy-on-write) and bumps a version. Each
// thread keeps the directory it last used and checks the version before a lookup: while
// nobody comes or goes, routing a line takes no lock and builds nothing. A thread's cached
// directory keeps the handlers in it alive; it is refreshed at the next lookup after a change
// and let go of when the thread's client goes quiet or the thread ends.
//
// With quiet newcomers the directory also holds the audience, those admitted after their
// handshake: routing reads it from the same directory, so it needs no guard of its own.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "handler/HandlerList.h"
#include "platform/Mutex.h"
#include "stats/Counters.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"

namespace hubrik {

namespace {

/// Handlers by numeric id, in leaves of consecutive ids that versions share: a change copies
/// the leaf pointers (a few hundred at most, mostly empty) and one leaf.
class IdTable {
public:
    [[nodiscard]] CommHandler* find(int id) const noexcept {
        if (id < kMinClientId || id > kMaxClientId) {
            return nullptr;
        }
        const auto& leaf = leaves_[leafOf(id)];
        return leaf != nullptr ? (*leaf)[slotOf(id)] : nullptr;
    }
    /// Points `id` at `handler`, or at nobody.
    void set(int id, CommHandler* handler) {
        auto& leaf = leaves_[leafOf(id)];
        auto copy = leaf != nullptr ? std::make_shared<Leaf>(*leaf) : std::make_shared<Leaf>();
        (*copy)[slotOf(id)] = handler;
        leaf = std::move(copy);
    }

private:
    static constexpr std::size_t kLeafIds = 256;
    using Leaf = std::array<CommHandler*, kLeafIds>;  // value-initialised: nobody
    static std::size_t leafOf(int id) noexcept { return static_cast<std::size_t>(id) / kLeafIds; }
    static std::size_t slotOf(int id) noexcept { return static_cast<std::size_t>(id) % kLeafIds; }
    std::array<std::shared_ptr<const Leaf>, kMaxClientId / kLeafIds + 1> leaves_;
};

struct Directory {
    handler::HandlerList clients;  ///< in arrival order; owns the handlers
    IdTable byId;                  ///< the same handlers by numeric id
    /// With quiet newcomers: those of `clients` admitted since their handshake, in arrival
    /// order, and by id. Empty otherwise, and the audience is `clients` itself.
    handler::HandlerList admitted;
    IdTable admittedById;

    [[nodiscard]] CommHandler* find(int id) const noexcept { return byId.find(id); }
};

/// Set once before any handler is added; a relaxed atomic only so tests may set it again.
std::atomic<bool> quietNewcomers{false};

bool quiet() noexcept { return quietNewcomers.load(std::memory_order_relaxed); }

using DirectoryPtr = std::shared_ptr<const Directory>;

struct Registry {
    platform::Mutex mutex;  ///< guards current and every change of version; a leaf lock
    DirectoryPtr current GUARDED_BY(mutex) = std::make_shared<const Directory>();
    /// Bumped under the lock with every new directory; read without it to validate caches.
    std::atomic<std::uint64_t> version{0};

    void install(std::shared_ptr<Directory> next) REQUIRES(mutex) {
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
            const platform::MutexLock lock(r.mutex);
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
void removeLocked(Registry& r, const CommHandler* handler) REQUIRES(r.mutex) {
    const Directory& now = *r.current;
    auto remaining = now.clients.without(handler);
    if (!remaining) {
        return;
    }
    auto next = std::make_shared<Directory>(
        Directory{std::move(*remaining), now.byId, now.admitted, now.admittedById});
    const auto id = parseClientId(handler->getCid());
    if (id && now.byId.find(*id) == handler) {
        next->byId.set(*id, nullptr);
    }
    if (auto admitted = now.admitted.without(handler)) {
        next->admitted = std::move(*admitted);
        if (id && now.admittedById.find(*id) == handler) {
            next->admittedById.set(*id, nullptr);
        }
    }
    r.install(std::move(next));
}

}  // namespace

void HubrikServ::addClient(CommHandlerPtr handler) {
    const auto id = parseClientId(handler->getCid());
    CommHandler* const added = handler.get();
    auto& r = registry();
    DirectoryPtr released;  // the old directory is let go of outside the lock
    const platform::MutexLock lock(r.mutex);
    const Directory& now = *r.current;
    auto next = std::make_shared<Directory>(
        Directory{now.clients.with(std::move(handler)), now.byId, now.admitted, now.admittedById});
    if (id) {
        next->byId.set(*id, added);
    }
    released = r.current;
    r.install(std::move(next));
}

CommHandlerPtr HubrikServ::findClient(std::string_view id) {
    CommHandler* const found = findClientInView(id);
    return found != nullptr ? found->shared_from_this() : nullptr;
}

CommHandler* HubrikServ::findClientInView(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return nullptr;
    }
    return currentDirectory().find(*numeric);
}

void HubrikServ::removeClient(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return;
    }
    auto& r = registry();
    DirectoryPtr released;
    const platform::MutexLock lock(r.mutex);
    if (const CommHandler* handler = r.current->find(*numeric)) {
        released = r.current;
        removeLocked(r, handler);
    }
}

void HubrikServ::removeHandler(const CommHandler& handler) {
    auto& r = registry();
    DirectoryPtr released;
    const platform::MutexLock lock(r.mutex);
    released = r.current;
    removeLocked(r, &handler);
}

ClientSnapshot HubrikServ::snapshotClients() {
    (void)currentDirectory();
    return {cache.directory, &cache.directory->clients};
}

bool HubrikServ::isIdHeld(int id) {
    auto& r = registry();
    const platform::MutexLock lock(r.mutex);
    return r.current->find(id) != nullptr;
}

void HubrikServ::releaseCachedRegistry() noexcept { cache.directory.reset(); }

void HubrikServ::setQuietUntilHandshake(bool quietUntilHandshake) noexcept {
    quietNewcomers.store(quietUntilHandshake, std::memory_order_relaxed);
}

bool HubrikServ::quietUntilHandshake() noexcept { return quiet(); }

void HubrikServ::admitClient(const CommHandlerPtr& handler) {
    const auto id = parseClientId(handler->getCid());
    if (!quiet() || !id) {
        return;
    }
    auto& r = registry();
    DirectoryPtr released;
    const platform::MutexLock lock(r.mutex);
    const Directory& now = *r.current;
    // A handler taken out already (its id maybe held by a newcomer now) stays out.
    if (now.byId.find(*id) != handler.get() || now.admittedById.find(*id) == handler.get()) {
        return;
    }
    auto next = std::make_shared<Directory>(
        Directory{now.clients, now.byId, now.admitted.with(handler), now.admittedById});
    next->admittedById.set(*id, handler.get());
    released = r.current;
    r.install(std::move(next));
}

ClientSnapshot HubrikServ::snapshotAudience() {
    const Directory& directory = currentDirectory();
    return {cache.directory, quiet() ? &directory.admitted : &directory.clients};
}

CommHandler* HubrikServ::findInAudience(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return nullptr;
    }
    const Directory& directory = currentDirectory();
    return quiet() ? directory.admittedById.find(*numeric) : directory.find(*numeric);
}

}  // namespace hubrik
