// The benchmark suite file and the signature of a run over it, shared by the
// benchmark program and the test that pins the suite's results.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/board.h"

namespace tavrin::bench {

struct Suite {
    std::vector<Board> boards;
    std::vector<std::int32_t> players;
    bool well_formed = true;  // false when a line does not hold 64 cells
};

// One position a line: 64 cells row by row ('X' black, 'O' white, anything
// else empty), then the side to move.
inline Suite read_suite(const char* path) {
    Suite s;
    std::ifstream in(path);
    std::string cells;
    std::int32_t player;
    while (in >> cells >> player) {
        if (cells.size() != 64) {
            s.well_formed = false;
            break;
        }
        Board b{};
        for (int i = 0; i < 64; ++i) b[i / 8][i % 8] = cells[i] == 'X' ? BLACK : cells[i] == 'O' ? WHITE : EMPTY;
        s.boards.push_back(b);
        s.players.push_back(player);
    }
    return s;
}

// FNV-1a over every result in suite order: the value's bits, the move count
// and each move, all little-endian. bench.py computes the same.
struct Signature {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            h ^= static_cast<std::uint8_t>(v >> (8 * i));
            h *= 0x100000001b3ull;
        }
    }
    void result(double value, const std::vector<Coord>& moves) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        bytes(bits, 8);
        bytes(moves.size(), 4);
        for (const Coord& c : moves) {
            bytes(static_cast<std::uint32_t>(c.col), 4);
            bytes(static_cast<std::uint32_t>(c.row), 4);
        }
    }
};

}  // namespace tavrin::bench
