// Which of two entries for one position key a merge keeps: the deeper one,
// at equal depth an exact value over a bound. The saves that share one file
// and `tavrin data merge` both decide by it, so that what any run learnt at
// depth survives every other run's shallower findings.
#pragma once

#include <cstdint>

#include "../engine/bound_flag.h"

namespace tavrin {

// Orders entries by what they are worth keeping; greater is better. Depth
// first (signed, as the file holds it), then exactness: one bit below it.
inline std::uint64_t merge_rank(std::int32_t depth, std::uint8_t flag) {
    const std::uint64_t biased = static_cast<std::uint32_t>(depth) ^ 0x80000000u;
    return biased << 1 | (flag == FLAG_EXACT ? 1u : 0u);
}

// Whether `incoming` replaces `held`. Ties keep what is held, so a merge
// never churns entries of equal worth.
inline bool incoming_wins(std::int32_t incoming_depth, std::uint8_t incoming_flag, std::int32_t held_depth,
                          std::uint8_t held_flag) {
    return merge_rank(incoming_depth, incoming_flag) > merge_rank(held_depth, held_flag);
}

}  // namespace tavrin
