// File: server/AddressCounts.h
// How many connections each address holds, for the per-address limit. The accept loop claims
// a place before a connection takes an id; the place goes back when the connection closes,
// on whichever thread that happens.
//
// Synchronisation: mutex_ guards held_ and is a leaf lock; nothing else is done under it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace hubrik {

class AddressCounts;

/// One connection's place in its address's count, given back when the lease is destroyed.
/// The AddressCounts it came from must outlive it.
class AddressLease {
public:
    AddressLease(AddressCounts& counts, std::string address) noexcept
        : counts_(&counts), address_(std::move(address)) {}
    ~AddressLease();
    AddressLease(const AddressLease&) = delete;
    AddressLease& operator=(const AddressLease&) = delete;

    [[nodiscard]] const std::string& address() const noexcept { return address_; }

private:
    AddressCounts* counts_;
    std::string address_;
};

class AddressCounts {
public:
    /// A place for one more connection from `address`, or none when it holds `limit` already.
    /// Any thread.
    [[nodiscard]] std::unique_ptr<AddressLease> claim(const std::string& address, unsigned limit);

    /// Connections `address` holds now. Any thread.
    [[nodiscard]] unsigned heldBy(const std::string& address);
    /// Addresses holding at least one connection. Any thread.
    [[nodiscard]] std::size_t addresses();

    /// The process's counts. Never destroyed: leases may go with detached client threads.
    [[nodiscard]] static AddressCounts& process();

private:
    friend class AddressLease;
    void release(const std::string& address) noexcept;

    std::mutex mutex_;
    std::unordered_map<std::string, unsigned> held_;  ///< addresses holding none are erased
};

}  // namespace hubrik
