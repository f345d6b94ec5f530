#include "size_limit.h"

#include <algorithm>
#include <map>

#include "ai_file_format.h"
#include "merge_rule.h"

namespace tavrin {

namespace {

std::uint64_t record_bytes(std::size_t moves) {
    return FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * std::min<std::size_t>(moves, FILE_MAX_MOVES);
}

}  // namespace

SizeLimit::SizeLimit(const TranspositionTable& tt, std::uint64_t limit_bytes) {
    if (limit_bytes == 0) return;
    // Bytes by rank: a flat array for the depths a search stores, a map for
    // whatever else a file brought.
    constexpr std::int32_t FLAT = 128;
    std::vector<std::uint64_t> flat(2 * FLAT, 0);
    std::map<std::uint64_t, std::uint64_t> other;
    std::uint64_t total = FILE_HEADER_BYTES;
    tt.for_each([&](std::uint64_t, double, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves) {
        const std::uint64_t b = record_bytes(moves.size());
        total += b;
        if (depth >= 0 && depth < FLAT)
            flat[2 * static_cast<std::size_t>(depth) + (flag == FLAG_EXACT)] += b;
        else
            other[merge_rank(depth, flag)] += b;
    });
    if (total <= limit_bytes) return;
    for (std::int32_t d = 0; d < FLAT; ++d)
        for (int exact = 0; exact < 2; ++exact)
            if (const std::uint64_t b = flat[2 * static_cast<std::size_t>(d) + exact])
                other[merge_rank(d, exact ? FLAG_EXACT : FLAG_LOWER)] += b;
    limited_ = true;
    std::uint64_t room = limit_bytes > FILE_HEADER_BYTES ? limit_bytes - FILE_HEADER_BYTES : 0;
    // The lowest rank there is, taken whole, would still fit: then nothing
    // is split and no rank is dropped, which total > limit rules out.
    for (auto it = other.rbegin(); it != other.rend(); ++it) {
        if (it->second <= room) {
            room -= it->second;
            continue;
        }
        split_rank_ = it->first;
        room_at_split_ = room;
        return;
    }
}

bool SizeLimit::keep(std::int32_t depth, std::uint8_t flag, std::size_t moves) {
    if (!limited_) return true;
    const std::uint64_t rank = merge_rank(depth, flag);
    if (rank != split_rank_) return rank > split_rank_;
    const std::uint64_t b = record_bytes(moves);
    if (b > room_at_split_) return false;
    room_at_split_ -= b;
    return true;
}

}  // namespace tavrin
