// File: server/AddressCounts.h
// How many connections each address holds, for the per-address limits, and the key that
// says which connections share an address. The accept loop claims a place before a
// connection takes an id; the place goes back when the connection closes (or, for a place
// among those waiting for their handshake, when the handshake is accepted), on whichever
// thread that happens.
//
// Synchronisation: mutex_ guards held_ and total_ and is a leaf lock; nothing else is done
// under it. PlaceCount is lock-free.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "net/PeerAddress.h"
#include "platform/Mutex.h"

namespace hubrik {

/// Which connections count as one address, for every per-address limit and allowance: the
/// client's numeric address (the one its balancer's header names, for a proxied client), an
/// IPv4 peer on the dual-stack listener as IPv4, an IPv6 peer as its network of
/// `ipv6PrefixBits` ("2001:db8:1:2::/64"; 128: the bare address). The key is also the name
/// console and event log give the group. The one place that decides it.
[[nodiscard]] std::string addressKey(const net::PeerAddress& peer, unsigned ipv6PrefixBits);
/// addressKey with the process's --ipv6-prefix.
[[nodiscard]] std::string addressKey(const net::PeerAddress& peer);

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
    /// Connections all addresses hold together now. Any thread.
    [[nodiscard]] std::size_t total();
    /// Addresses holding at least one connection. Any thread.
    [[nodiscard]] std::size_t addresses();

    /// The process's counts of live connections. Never destroyed: leases may go with
    /// detached client threads.
    [[nodiscard]] static AddressCounts& process();
    /// The process's counts of connections waiting for their handshake. Only the accept loop
    /// claims from it, so a total it reads cannot grow before its next claim.
    [[nodiscard]] static AddressCounts& waiting();

private:
    friend class AddressLease;
    void release(const std::string& address) noexcept;

    platform::Mutex mutex_;
    /// Addresses holding none are erased.
    std::unordered_map<std::string, unsigned> held_ GUARDED_BY(mutex_);
    std::size_t total_ GUARDED_BY(mutex_) = 0;  ///< the sum of held_
};

/// Places among a limited number that many threads claim at once: the clients past their
/// handshake, when those waiting for it are capped apart. Any thread, lock-free.
class PlaceCount {
public:
    /// A place, given back when the last copy of the result goes; none when `limit` are held.
    /// The PlaceCount must outlive it.
    [[nodiscard]] std::shared_ptr<void> claim(unsigned limit);
    [[nodiscard]] unsigned held() const noexcept { return held_.load(std::memory_order_relaxed); }

    /// The process's clients past their handshake. Never destroyed, as AddressCounts.
    [[nodiscard]] static PlaceCount& clients();

private:
    std::atomic<unsigned> held_{0};
};

}  // namespace hubrik
