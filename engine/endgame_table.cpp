#include "endgame_table.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "large_pages.h"

namespace tavrin {

EndgameTable::EndgameTable(std::size_t bytes) {
    const std::size_t buckets = std::bit_floor(std::max<std::size_t>(bytes / sizeof(EndgameBucket), 1));
    // Huge pages: a probe lands anywhere in the table, and with small pages
    // nearly every one also missed the address-translation cache (the stall
    // the profile showed after the children's prefetches). Zero pages, each
    // mapped on first touch, so a fresh table costs nothing until it fills.
    buckets_ = static_cast<EndgameBucket*>(map_large_pages(buckets * sizeof(EndgameBucket), PageFill::on_first_touch));
    memory_ = std::unique_ptr<EndgameBucket, Unmap>(buckets_, Unmap{buckets * sizeof(EndgameBucket)});
    mask_ = buckets - 1;
}

void EndgameTable::Unmap::operator()(EndgameBucket* p) const { unmap_large_pages(p, bytes); }

void EndgameTable::clear() { std::memset(static_cast<void*>(buckets_), 0, bytes()); }

void EndgameTable::store(Bitboard own, Bitboard opp, int lower, int upper, int move, std::uint64_t nodes) {
    EndgameBucket& b = buckets_[index(own, opp)];
    if (shared_) {
        const Locked locked(b);
        put(b, own, opp, lower, upper, move, nodes);
    } else {
        put(b, own, opp, lower, upper, move, nodes);
    }
}

void EndgameTable::put(EndgameBucket& b, Bitboard own, Bitboard opp, int lower, int upper, int move,
                       std::uint64_t nodes) {
    const auto cost = static_cast<std::uint8_t>(std::bit_width(nodes) + 1);
    for (EndgameEntry& e : b.entry) {
        if (e.own == own && e.opp == opp && e.cost != 0) {
            e.lower = static_cast<std::int8_t>(std::max<int>(e.lower, lower));
            e.upper = static_cast<std::int8_t>(std::min<int>(e.upper, upper));
            if (move != ENDGAME_NO_MOVE) e.move = static_cast<std::uint8_t>(move);
            e.generation = generation_;
            e.cost = std::max(e.cost, cost);
            return;
        }
    }
    // The victim: an entry of an older solve before one of this solve, then
    // the one whose search was the smaller.
    auto worth = [&](const EndgameEntry& e) { return (e.generation == generation_ ? 256 : 0) + e.cost; };
    EndgameEntry& e = worth(b.entry[0]) <= worth(b.entry[1]) ? b.entry[0] : b.entry[1];
    e.own = own;
    e.opp = opp;
    e.lower = static_cast<std::int8_t>(lower);
    e.upper = static_cast<std::int8_t>(upper);
    e.move = static_cast<std::uint8_t>(move);
    e.generation = generation_;
    e.cost = cost;
}

}  // namespace tavrin
