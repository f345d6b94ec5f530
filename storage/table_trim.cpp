#include "table_trim.h"

#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "../engine/hash_mix.h"
#include "merge_rule.h"

namespace tavrin {

namespace {

// The split rank's entries fall into this many groups by a hash of their
// key; whole groups are kept while they fit, and of the one group that does
// not, the first in slot order: a bias over 1/4096 of one rank.
constexpr int GROUPS = 4096;

int group_of(std::uint64_t key) {
    // Any constant but the salts: the table's own salt places the keys.
    return static_cast<int>(mix64(key ^ 0xD6E8FEB86659FD93ull) >> 52);
}

}  // namespace

std::uint64_t keep_most_valuable(TranspositionTable& tt, std::uint64_t keep) {
    if (tt.size() <= keep) return 0;
    // Entries by rank: a flat array for the depths a search stores, a map
    // for whatever else a file brought.
    constexpr std::int32_t FLAT = 128;
    std::vector<std::uint64_t> flat(2 * FLAT, 0);
    std::map<std::uint64_t, std::uint64_t> by_rank;
    tt.for_each_head([&](std::uint64_t, std::int32_t depth, std::uint8_t flag) {
        if (depth >= 0 && depth < FLAT)
            ++flat[2 * static_cast<std::size_t>(depth) + (flag == FLAG_EXACT)];
        else
            ++by_rank[merge_rank(depth, flag)];
    });
    for (std::int32_t d = 0; d < FLAT; ++d)
        for (int exact = 0; exact < 2; ++exact)
            if (const std::uint64_t n = flat[2 * static_cast<std::size_t>(d) + static_cast<std::size_t>(exact)])
                by_rank[merge_rank(d, exact ? FLAG_EXACT : FLAG_LOWER)] += n;
    // Ranks above the split are kept whole, those below dropped.
    std::uint64_t room = keep;
    std::uint64_t split = 0;
    for (auto it = by_rank.rbegin(); it != by_rank.rend(); ++it) {
        if (it->second <= room) {
            room -= it->second;
            continue;
        }
        split = it->first;
        break;
    }
    std::vector<std::uint64_t> in_group(GROUPS, 0);
    tt.for_each_head([&](std::uint64_t key, std::int32_t depth, std::uint8_t flag) {
        if (merge_rank(depth, flag) == split) ++in_group[static_cast<std::size_t>(group_of(key))];
    });
    int last_group = 0;  // groups below are kept whole, above dropped
    for (; last_group < GROUPS; ++last_group) {
        const std::uint64_t n = in_group[static_cast<std::size_t>(last_group)];
        if (n > room) break;
        room -= n;
    }
    return tt.erase_unless([&](std::uint64_t key, std::int32_t depth, std::uint8_t flag) {
        const std::uint64_t rank = merge_rank(depth, flag);
        if (rank != split) return rank > split;
        const int g = group_of(key);
        if (g != last_group) return g < last_group;
        if (room == 0) return false;
        --room;
        return true;
    });
}

TableHold hold_table(TranspositionTable& tt, std::uint64_t more, std::uint64_t max_bytes, bool whole) {
    TableHold h;
    if (max_bytes == 0) {
        tt.set_slot_limit(0);
    } else {
        // The spill store is rare and stays where it is; the slots get what
        // is left, with a quarter of it spare for the growth to the limit.
        const std::uint64_t slots_bytes = tt.capacity() * sizeof(TTSlot);
        const std::uint64_t spill = tt.memory_bytes() - slots_bytes;
        const std::uint64_t room = max_bytes > spill ? max_bytes - spill : 0;
        tt.set_slot_limit(static_cast<std::size_t>(room * 4 / 5 / sizeof(TTSlot)));
        const std::uint64_t at_limit = tt.entries_at_limit();
        if (tt.capacity() > tt.slot_limit()) {
            h.dropped += keep_most_valuable(tt, std::min<std::uint64_t>(tt.size(), at_limit / 2));
            try {
                tt.fit_slot_limit();
            } catch (const std::bad_alloc&) {
                // Still the larger array: the next call tries again.
            }
        }
        // Half, whatever `more` asks: a decision that fills more than half
        // of the table still finds the deepest half of what it held. A full
        // table is trimmed whatever `more` is: it has no room at all.
        if (tt.size() + more >= at_limit) h.dropped += keep_most_valuable(tt, at_limit / 2);
    }
    try {
        if (whole && max_bytes != 0) tt.take_slot_limit();
        tt.reserve(tt.size() + more);
    } catch (const std::bad_alloc&) {
        // The table grows as it fills, if it can.
    }
    h.entries = tt.size();
    h.refused = tt.refused();
    h.bytes = tt.memory_bytes();
    return h;
}

}  // namespace tavrin
