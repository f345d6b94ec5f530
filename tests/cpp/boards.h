// Small board fixtures and helpers shared by the engine tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include "engine/board.h"
#include "engine/board_rules.h"

namespace tavrin::testing {

using Square = std::pair<int, int>;  // (col, row)

// Values are compared by bit pattern, not within a tolerance: ties in the
// search hinge on the last bit.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Coordinates as (col, row) pairs, which gtest prints and compares as a whole.
inline std::vector<Square> squares(const std::vector<Coord>& cs) {
    std::vector<Square> out;
    for (Coord c : cs) out.emplace_back(c.col, c.row);
    return out;
}

inline Board board_with(std::initializer_list<Square> black, std::initializer_list<Square> white) {
    Board b{};
    for (auto [c, r] : black) b[r][c] = BLACK;
    for (auto [c, r] : white) b[r][c] = WHITE;
    return b;
}

inline Board start_board() { return board_with({{4, 3}, {3, 4}}, {{3, 3}, {4, 4}}); }

struct Position {
    Board board;
    std::int32_t player;
};

// Positions met along seeded random games from the start, every phase.
inline std::vector<Position> random_positions(unsigned seed, int games) {
    std::mt19937 rng(seed);
    std::vector<Position> out;
    for (int g = 0; g < games; ++g) {
        Board b = start_board();
        std::int32_t p = BLACK;
        for (int ply = 0; ply < 70; ++ply) {
            std::vector<Move> moves = legal_moves(b, p);
            if (moves.empty()) {
                if (legal_moves(b, opponent(p)).empty()) break;
                p = opponent(p);
                continue;
            }
            out.push_back({b, p});
            apply_move(b, p, moves[rng() % moves.size()]);
            p = opponent(p);
        }
    }
    return out;
}

}  // namespace tavrin::testing
