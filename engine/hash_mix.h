// Where a 64-bit key lives in an open-addressing table: the transposition
// table's and the file tools' last-record index share it.
//
// Each table mixes its keys with a salt of its own. A table's slot order is
// the order of its homes, and a file is written in that order; whatever keeps
// a part of a file by its place in it (a size limit splitting one depth, a
// prune keeping the earlier records) keeps keys from one end of that order.
// Read back into a table that placed keys by the same mix, those keys would
// crowd the slots at one end, far past the load the table grows at, and
// every insert would walk the whole crowd. Under a salt of its own, a table
// sees any such part as a random set of keys.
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

// The mix of the salted key scaled to [0, capacity) by a multiply, so
// capacities need not be powers of two and slot order is the order of the
// mix.
constexpr std::size_t home_slot(std::uint64_t key, std::uint64_t salt, std::size_t capacity) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(mix64(key ^ salt)) * capacity) >> 64);
}

// A salt for one more table: different in each call, and from one process to
// the next (drawn from the platform's random source once, then stepped).
std::uint64_t fresh_salt() noexcept;

}  // namespace tavrin
