#include "hash_mix.h"

#include <atomic>
#include <chrono>
#include <random>

namespace tavrin {

namespace {

std::uint64_t process_seed() noexcept {
    std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
        std::random_device source;
        seed ^= std::uint64_t{source()} << 32 | source();
    } catch (...) {
        // No random source: the clock still differs from one process to the
        // next, which is all a salt needs.
    }
    return seed;
}

}  // namespace

std::uint64_t fresh_salt() noexcept {
    // Weyl steps of the golden ratio, mixed: distinct for 2^64 calls.
    static std::atomic<std::uint64_t> next{process_seed()};
    return mix64(next.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
}

}  // namespace tavrin
