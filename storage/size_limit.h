// The size limit of an AI data file, applied as it is written from the
// table: the deepest entries are kept, and within one depth exact values
// before bounds (the order of storage/merge_rule.h), as `tavrin data prune
// --max-entries` keeps them, until the file would outgrow the limit.
#pragma once

#include <cstdint>
#include <vector>

#include "../engine/transposition_table.h"

namespace tavrin {

class SizeLimit {
public:
    // `limit_bytes` 0: no limit, every entry is kept. A limit below the
    // header's size keeps no entry.
    SizeLimit(const TranspositionTable& tt, std::uint64_t limit_bytes);

    // Asked once per entry in the table's slot order (for_each): whether it
    // goes into the file. At the one rank that the limit splits, entries are
    // taken in that order while they fit, so a pass over the same table
    // always keeps the same ones; the caller counts them in a first pass
    // for the header and writes them in a second, each from a fresh copy.
    bool keep(std::int32_t depth, std::uint8_t flag, std::size_t moves);

    bool limits() const { return limited_; }

private:
    bool limited_ = false;
    std::uint64_t split_rank_ = 0;  // ranks above are kept whole, below dropped
    std::uint64_t room_at_split_ = 0;
};

}  // namespace tavrin
