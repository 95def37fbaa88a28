/*
 * Counts connections per address under one mutex: claim takes a place and wraps it in a lease,
 * whose destructor hands it back through release.
 */
#include "server/AddressCounts.h"

namespace hubrik {

AddressLease::~AddressLease() { counts_->release(address_); }

std::unique_ptr<AddressLease> AddressCounts::claim(const std::string& address, unsigned limit) {
    {
        const std::scoped_lock lock(mutex_);
        unsigned& held = held_[address];
        if (held >= limit) {
            // Only a limit of 0 gets here, and the lookup above has just inserted a zero entry
            // that must not stay.
            if (held == 0) {
                held_.erase(address);
            }
            return nullptr;
        }
        ++held;
    }
    // If building the lease fails, no destructor will return the place, so it is released by hand,
    // outside the lock that release takes itself.
    try {
        return std::make_unique<AddressLease>(*this, address);
    } catch (...) {
        release(address);
        throw;
    }
}

void AddressCounts::release(const std::string& address) noexcept {
    const std::scoped_lock lock(mutex_);
    const auto at = held_.find(address);
    if (at != held_.end() && --at->second == 0) {
        held_.erase(at);
    }
}

unsigned AddressCounts::heldBy(const std::string& address) {
    const std::scoped_lock lock(mutex_);
    const auto at = held_.find(address);
    return at == held_.end() ? 0 : at->second;
}

std::size_t AddressCounts::addresses() {
    const std::scoped_lock lock(mutex_);
    return held_.size();
}

AddressCounts& AddressCounts::process() {
    static AddressCounts* const instance = new AddressCounts;
    return *instance;
}

}  // namespace hubrik
