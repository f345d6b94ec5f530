// The 130 process-wide Zobrist keys from which every position key is made.
// No lock guards them; every caller runs under the interpreter lock.
#pragma once

#include <array>
#include <cstdint>

namespace tavrin {

// Indexed by square 8 * row + col. Zero from load until keys are drawn or read.
extern std::array<std::uint64_t, 64> g_zob_b;
extern std::array<std::uint64_t, 64> g_zob_w;
extern std::uint64_t g_zob_player_b;
extern std::uint64_t g_zob_player_w;

// Replaces all 130 keys with the first 130 outputs of MT19937-64 seeded with
// seed: g_zob_b[i] then g_zob_w[i] for each square, then black's and white's
// side-to-move keys.
void init_zobrist_from_seed(std::uint64_t seed);
// Seeds from one 32-bit value of the nondeterministic source. If the source
// fails, the exception leaves before any key is touched.
void init_zobrist_random();
bool zobrist_keys_all_zero();

}  // namespace tavrin
