// Holding the learnt table within a number of entries, between decisions of
// a game program that bounds its memory: the entries worth most are kept by
// the rule of the file's size limit and of merges (storage/merge_rule.h),
// the deepest first and at one depth exact values before bounds.
#pragma once

#include <cstdint>

#include "../engine/transposition_table.h"

namespace tavrin {

// Drops entries until at most `keep` are left, in place (no allocation);
// returns how many were dropped. At the one rank that `keep` splits, the
// entries kept are chosen by a hash of their key that is not the table's
// slot order: keeping those that come first in slot order would leave the
// slots at one end as full as before and the rest emptier, and the inserts
// that fill the table again would crowd that end past the load limit.
std::uint64_t keep_most_valuable(TranspositionTable& tt, std::uint64_t keep);

struct TableHold {
    std::uint64_t entries = 0;
    std::uint64_t dropped = 0;
    std::uint64_t refused = 0;
    std::uint64_t bytes = 0;
};

// What a game program does between decisions, so that the next one neither
// grows the table nor finds it full: makes room for `more` entries beyond
// those held. With `max_bytes` (0: no bound) the table is held within that
// many bytes: its slot limit is set so that its last growth fits (old and
// new arrays together, engine/transposition_table.h), a table larger than
// the limit (as a file loaded it) is cut down to it, and when the room for
// `more` is not there below the limit the table keeps its most valuable
// entries, half of what it holds at the limit, so that a trim comes once in
// many decisions. `whole` (with a bound): the table takes its whole limit
// now, its pages coming as they are used (engine/transposition_table.h), so
// that it never grows: for a session under a time budget, whose searches
// fill any table. A failed allocation leaves the table as it was.
TableHold hold_table(TranspositionTable& tt, std::uint64_t more, std::uint64_t max_bytes, bool whole = false);

}  // namespace tavrin
