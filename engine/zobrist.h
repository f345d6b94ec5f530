// The 130 Zobrist keys from which every position key is made, as one value.
#pragma once

#include <array>
#include <cstdint>

namespace tavrin {

// Indexed by square 8 * row + col. A default-made set is all zero, as the
// process-wide one is from load until keys are drawn or read.
struct ZobristKeys {
    std::array<std::uint64_t, 64> zob_b{};  // a black disc (code 1) on the square
    std::array<std::uint64_t, 64> zob_w{};  // a white disc (code 2) on the square
    std::uint64_t zob_player_b = 0;         // black to move
    std::uint64_t zob_player_w = 0;         // white (or any code but 1) to move

    bool all_zero() const;
    friend bool operator==(const ZobristKeys&, const ZobristKeys&) = default;
};

// The first 130 outputs of MT19937-64 seeded with seed: zob_b[i] then
// zob_w[i] for each square, then black's and white's side-to-move keys.
ZobristKeys zobrist_from_seed(std::uint64_t seed);

// Replaces all 130 keys, seeded from one 32-bit value of the nondeterministic
// source. If the source fails, the exception leaves before any key changes.
void init_zobrist_random(ZobristKeys& keys);

}  // namespace tavrin
