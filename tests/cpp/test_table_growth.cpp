// Growth of the transposition table in place, against a plain map: after
// every size step each entry is found with its value, its displacement is
// within the bound growth relies on, replacements still land on the entry,
// and memory stays within 40 bytes an entry. The cases crowd the slots where
// growth in place is delicate: the bottom, where homes barely move when the
// capacity grows, and the top, where walks wrap past the last slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "engine/transposition_table.h"

namespace tavrin {
namespace {

struct Stored {
    double value;
    std::uint8_t squares[TT_INLINE_MOVES];
    int n;
};

// Where the keys of a case come from: random, or drawn until their home in
// the table as it is lies in the lowest or highest slots (a share of each
// batch, so that runs there grow long before every growth).
enum class Crowd { none, bottom, top, both };

struct GrowthCase {
    const char* name;
    Crowd crowd;
    // A share in thousandths of the keys crowded.
    int crowded_permille;
    // 0: no limit; otherwise the slot limit as a multiple in percent of the
    // capacity at which it is set, so that the last step adds fewer slots
    // than a quarter.
    int limit_percent;
};

constexpr GrowthCase CASES[] = {
    {"random keys", Crowd::none, 0, 0},
    {"bottom crowded", Crowd::bottom, 1, 0},
    {"top crowded, walks wrap", Crowd::top, 1, 0},
    {"both ends crowded", Crowd::both, 2, 0},
    {"bottom crowded, a small last step to the slot limit", Crowd::bottom, 1, 105},
};

// A key not stored yet whose home in tt lies within `within` slots of the
// chosen end.
std::uint64_t crowded_key(const TranspositionTable& tt, std::mt19937_64& rng, bool top, std::size_t within) {
    for (;;) {
        const std::uint64_t key = rng();
        const std::size_t h = tt.home(key);
        if (top ? h + within >= tt.capacity() : h < within) return key;
    }
}

void expect_all_found(const TranspositionTable& tt, const std::unordered_map<std::uint64_t, Stored>& model,
                      const char* name, std::size_t capacity) {
    ASSERT_EQ(tt.size(), model.size()) << name << " at " << capacity;
    for (const auto& [key, want] : model) {
        const TTProbe p = tt.probe(key);
        ASSERT_NE(p.slot, nullptr) << name << " at " << capacity << ": key " << key << " lost";
        std::uint64_t got_bits, want_bits;
        std::memcpy(&got_bits, &p.slot->value, sizeof got_bits);
        std::memcpy(&want_bits, &want.value, sizeof want_bits);
        EXPECT_EQ(got_bits, want_bits) << name << " key " << key;
        ASSERT_EQ(p.slot->tag, 1 + want.n) << name << " key " << key;
        EXPECT_EQ(std::memcmp(p.slot->moves, want.squares, static_cast<std::size_t>(want.n)), 0) << name;
        const std::size_t d = p.index >= p.home ? p.index - p.home : p.index + tt.capacity() - p.home;
        EXPECT_LE(d, tt.longest_displacement()) << name << " key " << key;
    }
}

TEST(TableGrowth, EveryEntryFoundAfterEachSizeStep) {
    for (const GrowthCase& c : CASES) {
        TranspositionTable tt;
        std::unordered_map<std::uint64_t, Stored> model;
        std::vector<std::uint64_t> keys;
        std::mt19937_64 rng(977);
        std::size_t capacity = 0;
        int steps = 0;
        bool limited = false;
        // Up to 700,000 entries: past the first mapped array, through ten
        // growths in place.
        while (model.size() < 700000) {
            if (c.limit_percent != 0 && !limited && tt.capacity() >= 200000) {
                tt.set_slot_limit(tt.capacity() * static_cast<std::size_t>(c.limit_percent) / 100);
                limited = true;
            }
            std::uint64_t key;
            const bool replace = !keys.empty() && rng() % 8 == 0;
            const bool crowd =
                c.crowd != Crowd::none && tt.capacity() > 0 && static_cast<int>(rng() % 1000) < c.crowded_permille;
            if (replace)
                key = keys[rng() % keys.size()];
            else if (crowd)
                key = crowded_key(tt, rng, c.crowd == Crowd::top || (c.crowd == Crowd::both && rng() % 2), 48);
            else
                key = rng();
            Stored s{static_cast<double>(rng() % 1000) / 8.0, {}, static_cast<int>(rng() % (TT_INLINE_MOVES + 1))};
            for (int k = 0; k < s.n; ++k) s.squares[k] = static_cast<std::uint8_t>(rng() % 64);
            const TTProbe p = tt.probe(key);
            const std::size_t refused = tt.refused();
            tt.store_from_probe(p, key, s.value, 0, 3, s.squares, s.n);
            if (tt.refused() != refused) break;  // full at the slot limit
            if (!model.count(key)) keys.push_back(key);
            model[key] = s;
            if (tt.capacity() != capacity) {
                // From the first mapped array on (the step to it is the one
                // the bound leaves out), every step is in place.
                if (capacity >= 65536) {
                    ++steps;
                    expect_all_found(tt, model, c.name, tt.capacity());
                    EXPECT_EQ(tt.grown_in_place(), static_cast<std::uint64_t>(steps)) << c.name;
                    // Inline entries only: the slot array is the table's memory.
                    EXPECT_LE(tt.memory_bytes(), 40 * tt.size()) << c.name << " at " << tt.capacity();
                }
                capacity = tt.capacity();
            }
        }
        EXPECT_GE(steps, c.limit_percent != 0 ? 5 : 10) << c.name;
        if (c.limit_percent != 0) {
            EXPECT_EQ(tt.capacity(), tt.slot_limit()) << c.name;
        }
        expect_all_found(tt, model, c.name, tt.capacity());
    }
}

// Room made ahead and given back moves entries, never changes them: reserve
// grows in place, shrink_to_fit rehashes down.
TEST(TableGrowth, ReserveAndShrinkKeepEveryEntry) {
    TranspositionTable tt;
    std::unordered_map<std::uint64_t, Stored> model;
    std::mt19937_64 rng(31);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t key = i % 50 == 0 && tt.capacity() > 0 ? crowded_key(tt, rng, i % 100 == 0, 32) : rng();
        const Stored s{static_cast<double>(i), {static_cast<std::uint8_t>(i % 64)}, 1};
        tt.store_squares(key, s.value, 0, 2, s.squares, s.n);
        model[key] = s;
    }
    for (const std::size_t entries : {std::size_t{400000}, std::size_t{1000000}}) {
        tt.reserve(entries);
        EXPECT_FALSE(TranspositionTable::over_load(entries, tt.capacity()));
        expect_all_found(tt, model, "reserve", tt.capacity());
    }
    tt.shrink_to_fit();
    expect_all_found(tt, model, "shrink", tt.capacity());
    EXPECT_LE(tt.memory_bytes(), 40 * tt.size());
}

}  // namespace
}  // namespace tavrin
