// Growth of the transposition table in place, against a plain map: after
// every size step each entry is found with its value, its displacement is
// within the bound growth relies on, replacements still land on the entry,
// keys never stored are answered as misses, and memory stays within 40 bytes
// an entry. The cases crowd the slots where growth in place is delicate: the
// bottom, where homes barely move when the capacity grows, and the top,
// where walks wrap past the last slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "bench/suite.h"
#include "engine/ai_state.h"
#include "engine/search.h"
#include "engine/stop_request.h"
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

// A key not stored yet whose home in tt is exactly h.
std::uint64_t key_at_home(const TranspositionTable& tt, std::mt19937_64& rng, std::size_t h,
                          const std::unordered_map<std::uint64_t, Stored>& model) {
    for (;;) {
        const std::uint64_t key = rng();
        if (tt.home(key) == h && !model.count(key)) return key;
    }
}

// Keys never stored, at the homes where a walk that stops early could
// wrongly stop or run on: the homes of stored keys (ties with them), the
// first home and the last one (whose walk wraps past the top).
void expect_misses(const TranspositionTable& tt, const std::unordered_map<std::uint64_t, Stored>& model,
                   const char* name) {
    std::mt19937_64 rng(tt.capacity());
    std::vector<std::size_t> homes = {0, tt.capacity() - 1};
    auto it = model.begin();
    for (int k = 0; k < 10 && it != model.end(); ++k, std::advance(it, model.size() / 11))
        homes.push_back(tt.home(it->first));
    for (const std::size_t h : homes) {
        const std::uint64_t key = key_at_home(tt, rng, h, model);
        EXPECT_EQ(tt.probe(key).slot, nullptr) << name << ": key " << key << " at home " << h << " found";
        EXPECT_FALSE(tt.lookup(key).has_value()) << name;
    }
}

void expect_all_found(const TranspositionTable& tt, const std::unordered_map<std::uint64_t, Stored>& model,
                      const char* name, std::size_t capacity) {
    ASSERT_EQ(tt.size(), model.size()) << name << " at " << capacity;
    expect_misses(tt, model, name);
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
// grows in place; fitting to a slot limit, taking a larger one and
// shrink_to_fit rehash.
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
    // Rehashes both ways under a slot limit: down to it, then up to a
    // larger one taken whole.
    tt.set_slot_limit(model.size() * 5 / 4 + 4096);
    tt.fit_slot_limit();
    EXPECT_EQ(tt.capacity(), tt.slot_limit());
    expect_all_found(tt, model, "fit to the slot limit", tt.capacity());
    tt.set_slot_limit(3 * model.size());
    tt.take_slot_limit();
    EXPECT_EQ(tt.capacity(), tt.slot_limit());
    expect_all_found(tt, model, "slot limit taken", tt.capacity());
    tt.shrink_to_fit();
    expect_all_found(tt, model, "shrink", tt.capacity());
    EXPECT_LE(tt.memory_bytes(), 40 * tt.size());
}

// The search probes a node, searches its children, whose inserts may take
// the slot the node's probe ended on, and stores through the probe it made.
// Each case opens handles for a batch of new keys crowded into a few homes,
// then stores them in another order with inserts of other keys into the same
// homes between them, and now and then the handle's own key stored first by
// another path: each store must land where a walk for the key finds it,
// never over another entry, and never twice.
enum class Where { bottom, middle, top };

struct HandleCase {
    const char* name;
    Where where;
    std::size_t homes;  // how many homes the crowded keys share
    int entries;        // random entries in the table first
};

constexpr HandleCase HANDLE_CASES[] = {
    {"one home in the middle, small array", Where::middle, 1, 300},
    {"four homes in the middle", Where::middle, 4, 100000},
    {"the first home", Where::bottom, 1, 100000},
    {"the last home, walks wrap", Where::top, 1, 100000},
    {"the last 8 homes, small array", Where::top, 8, 300},
};

TEST(TableGrowth, HandlesStoreWhereAWalkFindsTheKeyAfterOtherInserts) {
    for (const HandleCase& c : HANDLE_CASES) {
        TranspositionTable tt;
        std::unordered_map<std::uint64_t, Stored> model;
        std::mt19937_64 rng(4242);
        const auto store = [&](std::uint64_t key, const Stored& s) {
            tt.store_squares(key, s.value, 0, 3, s.squares, s.n);
            model[key] = s;
        };
        const auto entry = [&]() {
            Stored s{static_cast<double>(rng() % 1000) / 4.0, {}, static_cast<int>(rng() % (TT_INLINE_MOVES + 1))};
            for (int k = 0; k < s.n; ++k) s.squares[k] = static_cast<std::uint8_t>(rng() % 64);
            return s;
        };
        for (int i = 0; i < c.entries; ++i) store(rng(), entry());
        const auto crowded = [&]() {
            const std::size_t cap = tt.capacity();
            const std::size_t from = c.where == Where::bottom ? 0 : c.where == Where::top ? cap - c.homes : cap / 2;
            return key_at_home(tt, rng, from + rng() % c.homes, model);
        };
        for (int round = 0; round < 40; ++round) {
            struct Open {
                std::uint64_t key;
                TTProbe probe;
            };
            std::vector<Open> open;
            for (int k = 0; k < 6; ++k) {
                const std::uint64_t key = crowded();
                open.push_back({key, tt.probe(key)});
                ASSERT_EQ(open.back().probe.slot, nullptr) << c.name;
            }
            std::shuffle(open.begin(), open.end(), rng);
            for (std::size_t k = 0; k < open.size(); ++k) {
                for (int m = 0; m < 3; ++m) store(crowded(), entry());
                const Stored s = entry();
                if (k == 2) store(open[k].key, entry());  // the key came by another path first
                tt.store_from_probe(open[k].probe, open[k].key, s.value, 0, 3, s.squares, s.n);
                model[open[k].key] = s;
            }
        }
        expect_all_found(tt, model, c.name, tt.capacity());
    }
}

// At the slot limit the table keeps the first entries_at_limit() keys it
// was given and refuses every later one, counting each, while entries it
// holds are still replaced; memory stays within a quarter over the limit's
// slots. Crowded homes (walks wrapping past the top) change none of this.
TEST(TableGrowth, AtTheSlotLimitTheFirstKeysAreKeptAndLaterOnesRefused) {
    for (const Crowd crowd : {Crowd::none, Crowd::top, Crowd::both}) {
        TranspositionTable tt;
        tt.set_slot_limit(150000);
        std::unordered_map<std::uint64_t, Stored> model;
        std::vector<std::uint64_t> kept;
        std::mt19937_64 rng(55);
        std::uint64_t later = 0;
        for (int i = 0; i < 160000; ++i) {
            const bool top = crowd == Crowd::top || (crowd == Crowd::both && rng() % 2);
            const std::uint64_t key =
                crowd != Crowd::none && tt.capacity() > 0 && i % 100 == 0 ? crowded_key(tt, rng, top, 16) : rng();
            const Stored s{static_cast<double>(i), {static_cast<std::uint8_t>(i % 64)}, 1};
            tt.store_squares(key, s.value, 0, 3, s.squares, s.n);
            if (kept.size() < tt.entries_at_limit()) {
                kept.push_back(key);
                model[key] = s;
            } else {
                ++later;
                EXPECT_EQ(tt.probe(key).slot, nullptr);
            }
            // A replacement of a kept entry, full or not.
            if (i % 7 == 0) {
                const std::uint64_t old = kept[rng() % kept.size()];
                const Stored r{-static_cast<double>(i), {}, 0};
                tt.store_squares(old, r.value, 0, 3, r.squares, r.n);
                model[old] = r;
            }
        }
        EXPECT_EQ(tt.capacity(), tt.slot_limit());
        EXPECT_EQ(tt.size(), tt.entries_at_limit());
        EXPECT_EQ(tt.refused(), later);
        EXPECT_LE(tt.memory_bytes(), tt.slot_limit() * sizeof(TTSlot) * 5 / 4);
        expect_all_found(tt, model, "at the slot limit", tt.capacity());
    }
}

// Dropping entries places the rest again in one pass: every survivor found,
// the dropped ones misses, crowded runs at both ends too.
TEST(TableGrowth, EraseKeepsEverySurvivorFindable) {
    TranspositionTable tt;
    std::unordered_map<std::uint64_t, Stored> model;
    std::mt19937_64 rng(8);
    for (int i = 0; i < 150000; ++i) {
        const std::uint64_t key = tt.capacity() > 0 && i % 40 == 0 ? crowded_key(tt, rng, i % 80 == 0, 24) : rng();
        const Stored s{static_cast<double>(i), {}, 0};
        tt.store_squares(key, s.value, 0, 3, s.squares, s.n);
        model[key] = s;
    }
    std::vector<std::uint64_t> dropped;
    tt.erase_unless([&](std::uint64_t key, std::int32_t, std::uint8_t) {
        if (key % 3 != 0) return true;
        dropped.push_back(key);
        return false;
    });
    for (const std::uint64_t key : dropped) {
        EXPECT_EQ(tt.probe(key).slot, nullptr);
        model.erase(key);
    }
    EXPECT_GT(dropped.size(), 40000u);
    expect_all_found(tt, model, "after erase", tt.capacity());
}

// A search stopped at a poll while its table grows leaves a table whose
// every entry is found as for_each gives it, with misses answered as misses.
TEST(TableGrowth, SearchStoppedWhileTheTableGrowsLeavesItWhole) {
    const bench::Suite suite = bench::read_suite(TAVRIN_BENCH_POSITIONS);
    struct Countdown {
        int left;
        int polls = 0;
        static bool hook(void* self) {
            auto& c = *static_cast<Countdown*>(self);
            ++c.polls;
            return --c.left == 0;
        }
    };
    // Stopped at the poll given (0: never); true when stopped.
    const auto search_suite = [&](AiState& ai, Countdown& countdown) {
        ai.zob = zobrist_from_seed(20261216);
        StopRequest stop;
        stop.set_hook(&Countdown::hook, &countdown);
        for (std::size_t i = 0; i < suite.boards.size(); ++i) {
            Board b = suite.boards[i];
            const double inf = std::numeric_limits<double>::infinity();
            if (!search_position(ai, b, suite.players[i], 8, -inf, inf, stop).has_value()) return true;
        }
        return false;
    };
    Countdown counted{0};
    {
        AiState ai;
        ASSERT_FALSE(search_suite(ai, counted));
    }
    ASSERT_GE(counted.polls, 8);
    for (const int stop_at : {2, counted.polls / 4, counted.polls - 1}) {
        AiState ai;
        Countdown countdown{stop_at};
        ASSERT_TRUE(search_suite(ai, countdown)) << stop_at;
        std::unordered_map<std::uint64_t, Stored> keys;
        ai.tt.for_each([&](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, auto moves) {
            keys[key] = Stored{value, {}, 0};
            const std::optional<TTEntry> got = ai.tt.lookup(key);
            ASSERT_TRUE(got.has_value()) << stop_at << ": key " << key << " lost";
            EXPECT_EQ(std::memcmp(&got->value, &value, sizeof value), 0);
            EXPECT_EQ(got->flag, flag);
            EXPECT_EQ(got->depth, depth);
            ASSERT_EQ(got->moves.size(), moves.size());
            for (std::size_t k = 0; k < moves.size(); ++k)
                EXPECT_TRUE(got->moves[k].col == moves[k].col && got->moves[k].row == moves[k].row);
        });
        EXPECT_EQ(keys.size(), ai.tt.size());
        EXPECT_GT(ai.tt.capacity(), 1024u) << stop_at << ": no growth before the stop";
        expect_misses(ai.tt, keys, "stopped search");
    }
}

}  // namespace
}  // namespace tavrin
