// Where a 64-bit key lives in an open-addressing table: the transposition
// table's and the file tools' last-record index share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin {

// Finaliser of MurmurHash3 (fmix64, Austin Appleby's published constants):
// every key bit moves every output bit, so keys from a file that share many
// bits, or that are not random in any of them, still spread.
constexpr std::uint64_t mix64(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ull;
    key ^= key >> 33;
    return key;
}

// The mix scaled to [0, capacity) by a multiply, so capacities need not be
// powers of two and slot order is the order of the mix.
constexpr std::size_t home_slot(std::uint64_t key, std::size_t capacity) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(mix64(key)) * capacity) >> 64);
}

}  // namespace tavrin
