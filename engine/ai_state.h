// The AI data: the 130 Zobrist keys and the transposition table filled under
// them. They only make sense together (an entry is found again only through
// the keys it was stored under), so one object owns both, and the search and
// the file code take it by reference. The module holds the process-wide one.
#pragma once

#include "transposition_table.h"
#include "zobrist.h"

namespace tavrin {

struct AiState {
    ZobristKeys zob;
    TranspositionTable tt;

    // Fresh keys, then an empty table: what a state starts from when no file
    // gives it keys. If the random source fails, its exception leaves before
    // anything changes.
    void start_afresh() {
        init_zobrist_random(zob);
        tt.clear();
    }
};

}  // namespace tavrin
