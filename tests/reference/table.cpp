/*
 * Holds the process-wide table, node counter and keys.
 */
#include "table.h"

namespace tavrin::reference {

std::unordered_map<std::uint64_t, TTEntry> tt;
std::uint64_t g_nodes = 0;
ZobristKeys g_zob;

const TTEntry* tt_lookup(std::uint64_t key) {
    const auto it = tt.find(key);
    return it == tt.end() ? nullptr : &it->second;
}

// Adds a default entry for a new key, so probes use tt_lookup instead.
TTEntry& tt_insert(std::uint64_t key) { return tt[key]; }

void tt_clear() { tt.clear(); }

}  // namespace tavrin::reference
