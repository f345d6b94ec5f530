// The reference's own transposition table: a node-based hash map whose
// entries each own a heap vector, as the first engine had it, with
// process-wide keys of its own. A test gives it the keys of the engine state
// it compares against, so both derive the same position keys, but it never
// shares entries with the engine's table.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/board.h"
#include "engine/bound_flag.h"
#include "engine/zobrist.h"

namespace tavrin::reference {

extern ZobristKeys g_zob;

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
