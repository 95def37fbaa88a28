// File: tools/soak/Random.h
// The soak's one source of chance. Every decision the driver takes comes from here, so a run
// is replayed by giving its seed (timing on a busy machine still varies, so a replay follows
// the same script, not necessarily the same interleaving).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>

namespace hubrik::soak {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}

    /// Uniform in [low, high].
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
    }
    double uniform(double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(engine_);
    }
    bool chance(double probability) { return uniform(0.0, 1.0) < probability; }
    /// An exponentially distributed wait with this mean, for events that come at random.
    double exponential(double mean) { return std::exponential_distribution<double>(1.0 / mean)(engine_); }

    /// Index of one of `weights`, each as likely as its weight.
    std::size_t weighted(std::initializer_list<double> weights) {
        return std::discrete_distribution<std::size_t>(weights)(engine_);
    }

    /// One of the choices, each as likely as its weight: a table of (choice, weight) pairs, so
    /// a weight stays with its choice whatever the order.
    template <typename Choice, std::size_t N>
    Choice weighted(const std::array<std::pair<Choice, double>, N>& choices) {
        std::array<double, N> weights{};
        for (std::size_t i = 0; i < N; ++i) {
            weights[i] = choices[i].second;
        }
        return choices[std::discrete_distribution<std::size_t>(weights.begin(),
                                                               weights.end())(engine_)]
            .first;
    }

    template <typename Container>
    auto& pick(Container& items) {
        return items[static_cast<std::size_t>(between(std::uint64_t{0}, items.size() - 1))];
    }

    /// Text for bodies: printable ASCII, with or without "~".
    std::string printable(std::size_t length, bool tildes);
    /// Any bytes but CR and LF, which would end the line.
    std::string binary(std::size_t length);
    /// Any bytes at all.
    std::string anyBytes(std::size_t length);

private:
    std::mt19937_64 engine_;
};

inline std::string Random::printable(std::size_t length, bool tildes) {
    std::string text(length, ' ');
    for (char& c : text) {
        do {
            c = static_cast<char>(between(std::uint64_t{0x20}, std::uint64_t{0x7E}));
        } while (!tildes && c == '~');
    }
    return text;
}

inline std::string Random::binary(std::size_t length) {
    std::string text(length, ' ');
    for (char& c : text) {
        do {
            c = static_cast<char>(between(std::uint64_t{0}, std::uint64_t{255}));
        } while (c == '\r' || c == '\n');
    }
    return text;
}

inline std::string Random::anyBytes(std::size_t length) {
    std::string text(length, ' ');
    for (char& c : text) {
        c = static_cast<char>(between(std::uint64_t{0}, std::uint64_t{255}));
    }
    return text;
}

}  // namespace hubrik::soak
