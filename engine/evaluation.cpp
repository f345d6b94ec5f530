/*
 * Scores a Board through its bitboard form.
 */
#include "evaluation.h"

namespace tavrin {

// Resolves to the inline Position overload, not itself.
double evaluate(const Board& board, std::int32_t player) { return evaluate(position_of(board), player); }

}  // namespace tavrin
