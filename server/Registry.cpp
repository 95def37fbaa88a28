// The registry of live handlers: who is connected, in the order they arrived.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "server/Counters.h"
#include "server/HubrikServ.h"
#include "server/IdAllocator.h"

namespace hubrik {

namespace {

struct Registry {
    std::mutex mutex;  ///< guards clients and byId, nothing else; a leaf lock
    /// Copy-on-write: every change installs a new vector, so a snapshot is one reference count
    /// and a broadcast walks a list that nobody changes under it.
    ClientSnapshot clients = std::make_shared<const std::vector<CommHandlerPtr>>();
    std::unordered_map<int, CommHandler*> byId;  ///< the same handlers, by numeric id
};

// Never destroyed: handler threads are not joined at exit and may still reach it.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

}  // namespace

void HubrikServ::addClient(CommHandlerPtr handler) {
    const auto id = parseClientId(handler->getCid());
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    auto grown = std::make_shared<std::vector<CommHandlerPtr>>();
    grown->reserve(r.clients->size() + 1);
    *grown = *r.clients;
    if (id) {
        r.byId[*id] = handler.get();
    }
    grown->push_back(std::move(handler));
    r.clients = std::move(grown);
    counters::clientsChanged(r.clients->size());
}

CommHandlerPtr HubrikServ::findClient(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return nullptr;
    }
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    const auto found = r.byId.find(*numeric);
    if (found == r.byId.end()) {
        return nullptr;
    }
    return found->second->shared_from_this();
}

namespace {
// Caller holds the registry lock.
void removeLocked(Registry& r, const CommHandler* handler) {
    const auto& current = *r.clients;
    const auto at = std::find_if(current.begin(), current.end(),
                                 [handler](const CommHandlerPtr& h) { return h.get() == handler; });
    if (at == current.end()) {
        return;
    }
    auto shrunk = std::make_shared<std::vector<CommHandlerPtr>>();
    shrunk->reserve(current.size() - 1);
    shrunk->insert(shrunk->end(), current.begin(), at);
    shrunk->insert(shrunk->end(), at + 1, current.end());
    if (const auto id = parseClientId(handler->getCid())) {
        r.byId.erase(*id);
    }
    r.clients = std::move(shrunk);
    counters::clientsChanged(r.clients->size());
}
}  // namespace

void HubrikServ::removeClient(std::string_view id) {
    const auto numeric = parseClientId(id);
    if (!numeric) {
        return;
    }
    ClientSnapshot released;  // the old list is let go of outside the lock
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    const auto found = r.byId.find(*numeric);
    if (found != r.byId.end()) {
        released = r.clients;
        removeLocked(r, found->second);
    }
}

void HubrikServ::removeHandler(const CommHandler& handler) {
    ClientSnapshot released;
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    released = r.clients;
    removeLocked(r, &handler);
}

ClientSnapshot HubrikServ::snapshotClients() {
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    return r.clients;
}

bool HubrikServ::isIdHeld(int id) {
    auto& r = registry();
    const std::scoped_lock lock(r.mutex);
    return r.byId.contains(id);
}

}  // namespace hubrik
