// Depth-limited two-sided alpha-beta search. Black maximises, white
// minimises; values are black's view and are never negated.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ai_state.h"
#include "bitboard.h"
#include "board.h"
#include "stop_request.h"

namespace tavrin {

struct MoveCandidate {
    double score;       // evaluate() after the move with the opponent to move; orders only
    std::uint64_t key;  // position key after the move, opponent to move
    Bitboard flips;
    // The opponent's move squares after the move; meaningful only where the
    // node's board holds no odd code, so the child sees that very board.
    Bitboard replies;
    std::uint8_t square;  // 8 * row + col
};

struct SearchResult {
    double value;
    // Every move that reached value exactly, in the order searched. Empty for
    // a leaf and for a side without a legal move.
    std::vector<Coord> moves;
};

// The alpha-beta window of a call: alpha and beta as the caller passed them,
// or a node's working copy narrowed by the probe and by searched moves.
struct Window {
    double alpha;
    double beta;
};

// The search of a position: draws keys first when the state has none (every
// key zero), then searches from the root key under the state's keys, reading
// and filling its table. On return the board is as the rules leave it after
// every move was taken back: unchanged unless it held odd codes, which a
// turning move replaces by player codes. Only depth == 0 is a leaf, so a
// negative depth is the caller's to refuse.
SearchResult search_position(AiState& ai, Board& board, std::int32_t player, std::int32_t depth, double alpha,
                             double beta);

// The same search under the keys as they are, all zero included; key must
// be the position key of board with player to move under them.
SearchResult minimax(AiState& ai, Board& board, std::int32_t player, std::int32_t depth, Window window,
                     std::uint64_t key);

// The same two searches, asking stop once a node whether to go on. Run to
// the end, they return what the plain ones return and leave the same table.
// Stopped, they return nothing: the search unwound at once, no node it cut
// short stored anything, and every entry stored before the stop stays, each
// the result of a finished node. Either way the board is left as the plain
// search leaves it.
std::optional<SearchResult> search_position(AiState& ai, Board& board, std::int32_t player, std::int32_t depth,
                                            double alpha, double beta, StopRequest& stop);
std::optional<SearchResult> minimax(AiState& ai, Board& board, std::int32_t player, std::int32_t depth, Window window,
                                    std::uint64_t key, StopRequest& stop);

}  // namespace tavrin
