/*
 * Counts the connections held per address, and separately the places held in one lock-free total.
 * AddressCounts::claim() records the place under the mutex and returns a lease whose destructor
 * calls release(), so the count falls when the lease goes. An address whose count reaches zero
 * leaves the map, so the map's size is the number of addresses holding something.
 */
#include "server/AddressCounts.h"

#include "net/Cidr.h"
#include "net/IpAddress.h"
#include "server/ServerOptions.h"

namespace hubrik {

std::string addressKey(const net::PeerAddress& peer, unsigned ipv6PrefixBits) {
    const auto address = net::IpAddress::parse(peer.address);
    // An address the kernel could not tell (empty) stays its own key, as before.
    return address ? net::groupOf(*address, ipv6PrefixBits).text() : peer.address;
}

std::string addressKey(const net::PeerAddress& peer) {
    return addressKey(peer, options().ipv6PrefixBits);
}

AddressLease::~AddressLease() { counts_->release(address_); }

std::unique_ptr<AddressLease> AddressCounts::claim(const std::string& address, unsigned limit) {
    {
        const platform::MutexLock lock(mutex_);
        // The lookup enters a zero for an unknown address, so a refusal under limit 0 has to take
        // that entry out again. At limit 2 with two held, the entry stays at 2.
        unsigned& held = held_[address];
        if (held >= limit) {
            if (held == 0) {
                held_.erase(address);
            }
            return nullptr;
        }
        ++held;
        ++total_;
    }
    try {
        return std::make_unique<AddressLease>(*this, address);
    } catch (...) {
        // No lease exists to give this place back, so it is done by hand. The block above has
        // already ended its lock, which release() takes again.
        release(address);
        throw;
    }
}

void AddressCounts::release(const std::string& address) noexcept {
    const platform::MutexLock lock(mutex_);
    const auto at = held_.find(address);
    if (at == held_.end()) {
        return;
    }
    --total_;
    if (--at->second == 0) {
        held_.erase(at);
    }
}

unsigned AddressCounts::heldBy(const std::string& address) {
    const platform::MutexLock lock(mutex_);
    const auto at = held_.find(address);
    return at == held_.end() ? 0 : at->second;
}

std::size_t AddressCounts::total() {
    const platform::MutexLock lock(mutex_);
    return total_;
}

std::size_t AddressCounts::addresses() {
    const platform::MutexLock lock(mutex_);
    return held_.size();
}

AddressCounts& AddressCounts::process() {
    static AddressCounts* const instance = new AddressCounts;
    return *instance;
}

AddressCounts& AddressCounts::waiting() {
    static AddressCounts* const instance = new AddressCounts;
    return *instance;
}

std::shared_ptr<void> PlaceCount::claim(unsigned limit) {
    // A failed exchange reloads held, so the limit is checked afresh each round: two threads at 9
    // of 10 cannot both take the tenth place.
    unsigned held = held_.load(std::memory_order_relaxed);
    do {
        if (held >= limit) {
            return nullptr;
        }
    } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    // The pointer only has to be non-null; the deleter gives the place back, and is called
    // by the constructor itself when the control block cannot be had.
    return std::shared_ptr<PlaceCount>(
        this, [](PlaceCount* count) { count->held_.fetch_sub(1, std::memory_order_relaxed); });
}

PlaceCount& PlaceCount::clients() {
    static PlaceCount* const instance = new PlaceCount;
    return *instance;
}

}  // namespace hubrik
