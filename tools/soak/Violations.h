// File: tools/soak/Violations.h
// Everything the soak found wrong, by kind, with the first few in words. Owner thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hubrik::soak {

enum class Violation : std::size_t {
    kLostLine,             ///< a line a live recipient was owed never came
    kRepeatedOrReordered,  ///< a line came twice, or before one its sender sent earlier
    kDamagedLine,          ///< cut short, mixed with another, or not a line the server sends
    kMisrouted,            ///< a direct line reached someone other than its addressee
    kIdTwice,              ///< an id given to a client while another live client held it
    kLineAfterFarewell,    ///< a line from a client after its departure was announced
    kArrivalMissing,       ///< a newcomer was not announced to a live client
    kArrivalTwice,
    kFarewellMissing,      ///< a departure was not announced to a live client
    kFarewellTwice,
    kFarewellWrongBody,
    kUnexpectedDeparture,  ///< the server dropped a client that did nothing wrong
    kUnknownDeparture,     ///< a departure announced for nobody who could have left
    kClientList,           ///< a newcomer's list lacked a live client, named a gone one, or
                           ///< did not come
    kRefusal,              ///< a refused handshake was not answered as the protocol says
    kNotClosed,            ///< the server did not end a connection it should have ended
    kNotAnswering,         ///< connect or handshake not answered within the patience
    kServer,               ///< the server died, wrote to standard error, or stopped badly
    kRegistryNotEmpty,     ///< after everybody left, a newcomer was told of somebody
    kLeak,                 ///< descriptors, threads or memory not given back
    kCount
};

[[nodiscard]] std::string_view violationName(Violation kind) noexcept;

class Violations {
public:
    /// Records `count` violations of one kind; the first few details are kept for the report.
    void add(Violation kind, std::string detail, std::uint64_t count = 1);

    [[nodiscard]] std::uint64_t count(Violation kind) const noexcept {
        return counts_[static_cast<std::size_t>(kind)];
    }
    [[nodiscard]] std::uint64_t total() const noexcept;
    [[nodiscard]] const std::vector<std::string>& details() const noexcept { return details_; }

    /// Details beyond this many are only counted.
    static constexpr std::size_t kKeptDetails = 40;

private:
    std::array<std::uint64_t, static_cast<std::size_t>(Violation::kCount)> counts_{};
    std::vector<std::string> details_;
};

}  // namespace hubrik::soak
