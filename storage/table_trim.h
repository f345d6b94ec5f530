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

}  // namespace tavrin
