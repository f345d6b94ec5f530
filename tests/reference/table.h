// The reference's own transposition table: a node-based hash map whose
// entries each own a heap vector, as the first engine had it. It reads the
// engine's process-wide keys, so both implementations derive the same
// position keys, but it never shares entries with the engine's table.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/board.h"
#include "engine/zobrist.h"

namespace tavrin::reference {

constexpr std::uint8_t FLAG_EXACT = 'E';
constexpr std::uint8_t FLAG_LOWER = 'L';
constexpr std::uint8_t FLAG_UPPER = 'U';

struct TTEntry {
    double value = 0.0;
    std::uint8_t flag = 0;
    std::int32_t depth = 0;
    std::vector<Coord> moves;
};

extern std::unordered_map<std::uint64_t, TTEntry> tt;

// Calls of minimax since the last reset, leaves included; the benchmark's
// node count.
extern std::uint64_t g_nodes;

const TTEntry* tt_lookup(std::uint64_t key);
TTEntry& tt_insert(std::uint64_t key);
void tt_clear();

}  // namespace tavrin::reference
