// Process-wide AI data: the 130 Zobrist keys and the transposition table.
// No lock guards them; every caller runs under the interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "board.h"

namespace tavrin {

// Indexed by square 8 * row + col. Zero from load until keys are drawn or read.
extern std::array<std::uint64_t, 64> g_zob_b;
extern std::array<std::uint64_t, 64> g_zob_w;
extern std::uint64_t g_zob_player_b;
extern std::uint64_t g_zob_player_w;

constexpr std::uint8_t FLAG_EXACT = 'E';
constexpr std::uint8_t FLAG_LOWER = 'L';
constexpr std::uint8_t FLAG_UPPER = 'U';

struct TTEntry {
    double value = 0.0;
    // Any byte: entries read from a file keep whatever flag they carried.
    std::uint8_t flag = 0;
    std::int32_t depth = 0;
    std::vector<Coord> moves;
};

// One entry per position key; no size limit and no eviction.
extern std::unordered_map<std::uint64_t, TTEntry> tt;

const TTEntry* tt_lookup(std::uint64_t key);
// Creates a blank entry for a new key; the caller overwrites every field.
TTEntry& tt_insert(std::uint64_t key);
void tt_clear();

// Replaces all 130 keys with the first 130 outputs of MT19937-64 seeded with
// seed: g_zob_b[i] then g_zob_w[i] for each square, then black's and white's
// side-to-move keys.
void init_zobrist_from_seed(std::uint64_t seed);
// Seeds from one 32-bit value of the nondeterministic source. If the source
// fails, the exception leaves before any key is touched.
void init_zobrist_random();
bool zobrist_keys_all_zero();

}  // namespace tavrin
