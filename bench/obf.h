// Endgame problem lines of the .obf files: 64 cells a1 b1 ... h8 ('X' or '*'
// black, 'O' white, '-' or '.' empty), the side to move, then
// "; MOVE:SCORE" for some moves, the first being a best one. Shared by the
// endgame benchmark and the tests that check published scores.
#pragma once

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bitboard.h"

namespace tavrin::bench {

struct ObfMove {
    int square;  // 8 * row + col
    int score;
};

struct ObfProblem {
    Bitboard own;  // the side to move
    Bitboard opp;
    bool black_to_move;
    std::vector<ObfMove> moves;  // as listed: best first
};

// False when the line is not a problem line.
inline bool parse_obf(const std::string& line, ObfProblem& p) {
    std::istringstream in(line);
    std::string cells, side;
    if (!(in >> cells >> side) || cells.size() != 64) return false;
    if (!side.empty() && side.back() == ';') side.pop_back();
    if (side != "X" && side != "O") return false;
    Bitboard black = 0, white = 0;
    for (int sq = 0; sq < 64; ++sq) {
        const char c = cells[sq];
        if (c == 'X' || c == '*')
            black |= square_bit(sq);
        else if (c == 'O')
            white |= square_bit(sq);
        else if (c != '-' && c != '.')
            return false;
    }
    p.black_to_move = side == "X";
    p.own = p.black_to_move ? black : white;
    p.opp = p.black_to_move ? white : black;
    p.moves.clear();
    std::string item;
    while (in >> item) {
        if (item == ";") continue;
        if (item.front() == ';') item.erase(0, 1);
        if (!item.empty() && item.back() == ';') item.pop_back();
        const auto colon = item.find(':');
        if (colon != 2) return false;
        const int col = std::toupper(static_cast<unsigned char>(item[0])) - 'A';
        const int row = item[1] - '1';
        if (col < 0 || col > 7 || row < 0 || row > 7) return false;
        p.moves.push_back({8 * row + col, std::atoi(item.c_str() + 3)});
    }
    return !p.moves.empty();
}

// Every problem line of the file, in order; empty when it cannot be read.
inline std::vector<ObfProblem> read_obf(const char* path) {
    std::vector<ObfProblem> out;
    std::ifstream f(path);
    std::string line;
    ObfProblem p;
    while (std::getline(f, line))
        if (parse_obf(line, p)) out.push_back(p);
    return out;
}

}  // namespace tavrin::bench
