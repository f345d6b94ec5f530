// How many discs a move on the last empty square turns, without building
// them: on a full board every line through the square is own discs and
// opponent discs only, so each line is one byte of own's bits, and a table
// gives the count per position in the line.
#pragma once

#include <array>
#include <cstdint>

#include "bitboard.h"

namespace tavrin {

namespace detail {

// LINE_FLIPS[p][line]: the opponent discs (0 bits) that own (1 bits) turns
// by playing at p of a line of 8 squares, both ways. Bit p itself is
// ignored. Squares off a short line read as opponent discs beyond its end,
// which a run then never brackets, so short lines need no table of their own.
constexpr std::array<std::array<std::uint8_t, 256>, 8> LINE_FLIPS = [] {
    std::array<std::array<std::uint8_t, 256>, 8> t{};
    for (int p = 0; p < 8; ++p)
        for (int line = 0; line < 256; ++line) {
            int n = 0;
            for (int step : {-1, 1}) {
                int run = 0;
                int q = p + step;
                while (q >= 0 && q < 8 && !(line >> q & 1)) ++run, q += step;
                if (q >= 0 && q < 8 && run > 0) n += run;
            }
            t[p][line] = static_cast<std::uint8_t>(n);
        }
    return t;
}();

// The two diagonals through each square, as masks.
struct Diagonals {
    Bitboard down;  // column and row rise together
    Bitboard up;    // column rises as row falls
};

constexpr std::array<Diagonals, 64> DIAGONALS = [] {
    std::array<Diagonals, 64> t{};
    for (int sq = 0; sq < 64; ++sq) {
        const int c = sq & 7, r = sq >> 3;
        for (int x = 0; x < 8; ++x) {
            const int down = r + (x - c), up = r - (x - c);
            if (down >= 0 && down < 8) t[sq].down |= square_bit(8 * down + x);
            if (up >= 0 && up < 8) t[sq].up |= square_bit(8 * up + x);
        }
    }
    return t;
}();

}  // namespace detail

// The discs own turns by playing on sq when sq is the only empty square and
// every other square not in own holds an opponent disc.
inline int last_flip_count(Bitboard own, int sq) {
    const int c = sq & 7, r = sq >> 3;
    // Bytes of the lines: bit k is the line's k-th square. Multiplying
    // gathers a column or a diagonal into the top byte without carries, since
    // no two of its bits meet there.
    const auto row = static_cast<std::uint8_t>(own >> (8 * r));
    const auto col = static_cast<std::uint8_t>((((own >> c) & COL_0) * 0x0102040810204080ull) >> 56);
    const auto down = static_cast<std::uint8_t>(((own & detail::DIAGONALS[sq].down) * COL_0) >> 56);
    const auto up = static_cast<std::uint8_t>(((own & detail::DIAGONALS[sq].up) * COL_0) >> 56);
    return detail::LINE_FLIPS[c][row] + detail::LINE_FLIPS[r][col] + detail::LINE_FLIPS[c][down] +
           detail::LINE_FLIPS[c][up];
}

}  // namespace tavrin
