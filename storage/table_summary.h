// What a table would make as an AI data file, and a fingerprint of its
// content, in one pass over it: the game program saves only a table that
// changed since it was loaded or saved, and sizes it against its limit.
#pragma once

#include <cstdint>
#include <span>

#include "../engine/board.h"
#include "../engine/hash_mix.h"
#include "../engine/transposition_table.h"
#include "ai_file_format.h"

namespace tavrin {

struct TableSummary {
    std::uint64_t entries = 0;
    std::uint64_t file_bytes = FILE_HEADER_BYTES;
    // The sum of one hash per entry, so independent of slot order: two
    // tables of the same entries have the same fingerprint, and a store
    // that changes any field of any entry changes it (but by a collision of
    // 64-bit hashes).
    std::uint64_t fingerprint = 0;
};

inline std::uint64_t entry_hash(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                                std::span<const Coord> moves) {
    std::uint64_t h = mix64(key ^ 0x9E3779B97F4A7C15ull);
    h = mix64(h ^ __builtin_bit_cast(std::uint64_t, value));
    h = mix64(h ^ (std::uint64_t{flag} << 32 | static_cast<std::uint32_t>(depth)));
    for (const Coord& c : moves)
        h = mix64(h ^ (std::uint64_t{static_cast<std::uint32_t>(c.col)} << 32 | static_cast<std::uint32_t>(c.row)));
    return mix64(h ^ moves.size());
}

inline TableSummary summarize_table(const TranspositionTable& tt) {
    TableSummary s;
    tt.for_each(
        [&s](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves) {
            const std::size_t n = moves.size() < FILE_MAX_MOVES ? moves.size() : FILE_MAX_MOVES;
            ++s.entries;
            s.file_bytes += FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * n;
            s.fingerprint += entry_hash(key, value, flag, depth, moves.first(n));
        });
    return s;
}

}  // namespace tavrin
