// The open-addressing table against a plain map, through growth, replacement
// in both directions between inline and spilled moves, key 0, and a save and
// load of the AI data file; and loads that take records in any order, into
// an empty table or one that already holds many entries, without long walks.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_map>

#include "boards.h"
#include "engine/ai_state.h"
#include "engine/hash_mix.h"
#include "storage/ai_file.h"
#include "storage/ai_file_format.h"
#include "storage/last_record_index.h"
#include "storage/shared_ai_file.h"

namespace tavrin {
namespace {

using testing::bits;

// Entries of every shape a search or a file can give: empty, a few on-board
// moves, more than fit inline, and 32-bit values off the board.
TTEntry random_entry(std::mt19937_64& rng) {
    TTEntry e;
    const std::uint64_t vb = rng();
    std::memcpy(&e.value, &vb, sizeof vb);  // any bit pattern, NaNs included
    e.flag = static_cast<std::uint8_t>(rng());
    e.depth = static_cast<std::int32_t>(rng());
    const int shape = static_cast<int>(rng() % 10);
    const int n = shape < 2   ? 0
                  : shape < 7 ? 1 + static_cast<int>(rng() % TT_INLINE_MOVES)
                              : static_cast<int>(rng() % 65);
    for (int k = 0; k < n; ++k) {
        if (shape == 9)
            e.moves.push_back({static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng())});
        else
            e.moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
    }
    if (shape == 8 && n > 0) e.moves[rng() % n].row = rng() % 2 ? 8 : -1;
    return e;
}

void expect_equal(const TTEntry& got, const TTEntry& want, std::uint64_t key) {
    EXPECT_EQ(bits(got.value), bits(want.value)) << key;
    EXPECT_EQ(got.flag, want.flag) << key;
    EXPECT_EQ(got.depth, want.depth) << key;
    EXPECT_EQ(got.moves, want.moves) << key;
}

void expect_table_is(const TranspositionTable& tt, const std::unordered_map<std::uint64_t, TTEntry>& model) {
    ASSERT_EQ(tt.size(), model.size());
    std::size_t visited = 0;
    tt.for_each(
        [&](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves) {
            ++visited;
            const auto it = model.find(key);
            ASSERT_NE(it, model.end()) << key;
            expect_equal(TTEntry{value, flag, depth, {moves.begin(), moves.end()}}, it->second, key);
        });
    EXPECT_EQ(visited, model.size());
    for (const auto& [key, want] : model) {
        const std::optional<TTEntry> got = tt.lookup(key);
        ASSERT_TRUE(got.has_value()) << key;
        expect_equal(*got, want, key);
    }
}

TEST(TranspositionTable, MatchesAMapThroughGrowthAndReplacement) {
    TranspositionTable tt;
    std::unordered_map<std::uint64_t, TTEntry> model;
    std::mt19937_64 rng(2026);
    std::vector<std::uint64_t> keys = {0, 1, ~std::uint64_t{0}};
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 30000; ++i) {
            // Half the stores replace an existing key, so entries change shape.
            std::uint64_t key;
            if (keys.size() > 3 && rng() % 2)
                key = keys[rng() % keys.size()];
            else if (rng() % 4 == 0)
                key = (rng() % 5000) << 40;  // many shared low bits
            else
                key = rng();
            if (!model.count(key)) keys.push_back(key);
            const TTEntry e = random_entry(rng);
            tt.store(key, e);
            model[key] = e;
        }
        expect_table_is(tt, model);
    }
    EXPECT_TRUE(tt.lookup(0).has_value());
    EXPECT_FALSE(tt.lookup(0x123456789ull).has_value());
    // Room made or handed back moves entries, never changes them.
    tt.reserve(tt.size() * 3);
    expect_table_is(tt, model);
    tt.shrink_to_fit();
    expect_table_is(tt, model);
    tt.clear();
    EXPECT_EQ(tt.size(), 0u);
    EXPECT_FALSE(tt.lookup(0).has_value());
    tt.store(0, TTEntry{1.5, FLAG_EXACT, 2, {{3, 4}}});
    expect_table_is(tt, {{0, TTEntry{1.5, FLAG_EXACT, 2, {{3, 4}}}}});
}

// Spilled lists share one pool: lists that replace each other, grow, shrink
// and go inline must leave every entry right and the pool near what the
// live lists hold, however long the churn goes on.
TEST(TranspositionTable, SpilledListsStayRightAndBoundedThroughChurn) {
    constexpr int KEYS = 500;
    TranspositionTable tt;
    std::unordered_map<std::uint64_t, TTEntry> model;
    std::mt19937_64 rng(41);
    std::size_t worst_ratio_bytes = 0;
    for (int round = 0; round < 400; ++round) {
        for (int k = 0; k < KEYS; ++k) {
            TTEntry e{static_cast<double>(round), FLAG_EXACT, 300 + round, {}};
            const int n = rng() % 10 == 0 ? 0 : 1 + static_cast<int>(rng() % 64);  // now and then inline
            if (n == 0) e.depth = 3;
            for (int m = 0; m < n; ++m)
                e.moves.push_back({static_cast<std::int32_t>(m % 8), static_cast<std::int32_t>(k % 8)});
            tt.store(static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull, e);
            model[static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ull] = e;
        }
        if (round % 50 == 49) expect_table_is(tt, model);
        std::size_t live = 0;
        for (const auto& [key, e] : model) live += e.moves.size();
        worst_ratio_bytes = std::max(worst_ratio_bytes, tt.memory_bytes() / (live * sizeof(Coord) + 1));
    }
    // Half the pool unused at most, and the pool's own doubling: well under
    // 8 bytes held per byte of live moves beside the slots.
    EXPECT_LT(worst_ratio_bytes, 8u);
}

class TableFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
    void TearDown() override {
        for (const std::string& p : made_) std::remove(p.c_str());
        rmdir(dir_);
    }
    std::string path(const std::string& name) {
        made_.push_back(std::string(dir_) + "/" + name);
        return made_.back();
    }

private:
    char dir_[32] = "/tmp/tavrin-tt-XXXXXX";
    std::vector<std::string> made_;
};

TEST_F(TableFile, RoundTripKeepsEveryEntryExactly) {
    const std::string file = path("ai.bin");
    AiState src;
    src.zob = zobrist_from_seed(77);
    std::unordered_map<std::uint64_t, TTEntry> model;
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = i == 0 ? 0 : rng();
        TTEntry e = random_entry(rng);
        src.tt.store(key, e);
        model[key] = e;
    }
    save_bin(src, file.c_str());

    AiState dst;
    ASSERT_TRUE(load_bin(dst, file.c_str()));
    EXPECT_EQ(dst.zob, src.zob);
    expect_table_is(dst.tt, model);

    // Loading merges: a second load over the table leaves the same table,
    // and the room made for records that only replaced entries is given back.
    const std::size_t capacity = dst.tt.capacity();
    ASSERT_TRUE(load_bin(dst, file.c_str()));
    expect_table_is(dst.tt, model);
    EXPECT_EQ(dst.tt.capacity(), capacity);
}

std::vector<std::uint8_t> read_bytes(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The records of a file, each as its bytes, in file order.
std::vector<std::vector<std::uint8_t>> records_of(const std::vector<std::uint8_t>& file) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = FILE_HEADER_BYTES; at < file.size();) {
        std::uint32_t n;
        std::memcpy(&n, &file[at + RECORD_MOVE_COUNT_AT], 4);
        const std::size_t len = FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * n;
        out.emplace_back(file.begin() + at, file.begin() + at + len);
        at += len;
    }
    return out;
}

std::uint64_t key_of(const std::vector<std::uint8_t>& record) {
    std::uint64_t k;
    std::memcpy(&k, record.data(), 8);
    return k;
}

void write_bytes(const std::string& p, const std::vector<std::uint8_t>& header,
                 const std::vector<std::vector<std::uint8_t>>& records) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    for (const auto& r : records)
        f.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
}

// A table that grows while the records arrive takes the first part of the
// file into too few slots whenever the file's order follows the slots' (a
// saved file is in slot order); every later insert then walks the pile. The
// orders below each defeat one way of choosing homes: by the high bits of
// the mix (the saved order, ascending or descending) or by its low bits
// (the order of the bit-reversed mix). Whatever the order, no insert of a
// load may walk further than the runs of a table four fifths full of random
// keys, which stay far below a thousand slots at this size, where a pile of
// the first half of the records walks tens of thousands.
TEST_F(TableFile, LoadInAnyRecordOrderWalksNoLongerThanARandomTable) {
    constexpr std::size_t N = 100000;
    constexpr std::size_t WALK_BOUND = 1000;
    AiState src;
    src.zob = zobrist_from_seed(5);
    std::mt19937_64 rng(17);
    while (src.tt.size() < N) src.tt.store(rng(), random_entry(rng));
    const std::string saved = path("saved.bin");
    save_bin(src, saved.c_str());
    const std::vector<std::uint8_t> bytes = read_bytes(saved);
    const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + FILE_HEADER_BYTES);
    std::vector<std::vector<std::uint8_t>> records = records_of(bytes);
    ASSERT_EQ(records.size(), N);

    auto by = [&](auto rank) {
        std::vector<std::vector<std::uint8_t>> r = records;
        std::stable_sort(r.begin(), r.end(),
                         [&](const auto& a, const auto& b) { return rank(key_of(a)) < rank(key_of(b)); });
        return r;
    };
    std::vector<std::vector<std::uint8_t>> shuffled = records;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> records;
    } orders[] = {
        {"as saved", records},
        {"random", shuffled},
        {"ascending mix", by([](std::uint64_t k) { return mix64(k); })},
        {"descending mix", by([](std::uint64_t k) { return ~mix64(k); })},
        {"bit-reversed mix", by([](std::uint64_t k) {
             std::uint64_t m = mix64(k), r = 0;
             for (int i = 0; i < 64; ++i, m >>= 1) r = (r << 1) | (m & 1);
             return r;
         })},
    };
    const std::string file = path("ordered.bin");
    for (const auto& order : orders) {
        write_bytes(file, header, order.records);
        AiState fresh;
        ASSERT_TRUE(load_bin(fresh, file.c_str())) << order.name;
        EXPECT_EQ(fresh.tt.size(), N) << order.name;
        EXPECT_LE(fresh.tt.longest_insert_walk(), WALK_BOUND) << order.name;

        // Merging into a table that already holds as many other entries.
        AiState full;
        std::mt19937_64 other(99);
        while (full.tt.size() < N) full.tt.store(other(), random_entry(other));
        ASSERT_TRUE(load_bin(full, file.c_str())) << order.name;
        EXPECT_EQ(full.tt.size(), 2 * N) << order.name;
        EXPECT_LE(full.tt.longest_insert_walk(), WALK_BOUND) << order.name;
    }
}

// A size limit that splits one depth keeps the entries of that depth that
// come first in the writer's slot order, and a prune keeps the earlier
// records: either leaves a file whose keys crowd one end of the writer's
// order. Each such file, and one chosen by the unsalted mix as earlier
// files were, reads into a table and into the file tools' index with walks
// no longer than those of random keys; a table placing keys as the writer
// did walks tens of thousands of slots.
TEST_F(TableFile, PartsOfAFileChosenByTheirPlaceLoadWithoutLongWalks) {
    constexpr std::size_t SHALLOW = 120000;
    constexpr std::size_t DEEP = 60000;
    constexpr std::size_t WALK_BOUND = 1000;
    AiState src;
    src.zob = zobrist_from_seed(8);
    std::mt19937_64 rng(23);
    const Coord move[1] = {{2, 3}};
    while (src.tt.size() < DEEP) src.tt.store(rng(), 1.5, FLAG_EXACT, 5, move);
    while (src.tt.size() < DEEP + SHALLOW) src.tt.store(rng(), 0.5, FLAG_EXACT, 3, move);
    const std::uint64_t record = FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES;
    const std::uint64_t limit = FILE_HEADER_BYTES + record * (DEEP + SHALLOW / 2);

    const std::string cut = path("cut.bin");
    SyncState state;
    const SharedSave saved = save_shared(src, cut, limit, state);
    ASSERT_TRUE(saved.ok) << saved.reason;
    ASSERT_EQ(saved.entries, DEEP + SHALLOW / 2);

    // The keys of the lower half of the unsalted mix, of the shallow depth.
    const std::vector<std::uint8_t> bytes = read_bytes(cut);
    const std::vector<std::uint8_t> header(bytes.begin(), bytes.begin() + FILE_HEADER_BYTES);
    std::vector<std::vector<std::uint8_t>> halved;
    std::vector<std::uint8_t> rec(FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES, 0);
    src.tt.for_each([&](std::uint64_t key, double, std::uint8_t, std::int32_t depth, std::span<const Coord>) {
        if (depth == 3 && mix64(key) >> 63) return;
        std::memcpy(rec.data(), &key, 8);
        rec[RECORD_MOVE_COUNT_AT] = 1;
        halved.push_back(rec);
    });
    const std::string old_cut = path("old-cut.bin");
    write_bytes(old_cut, header, halved);

    for (const std::string& file : {cut, old_cut}) {
        AiState fresh;
        ASSERT_TRUE(load_bin(fresh, file.c_str())) << file;
        EXPECT_LE(fresh.tt.longest_insert_walk(), WALK_BOUND) << file;

        LastRecordIndex index(0);
        for (const auto& r : records_of(read_bytes(file))) index.add(key_of(r));
        EXPECT_LE(index.longest_walk(), WALK_BOUND) << file;
    }
}

}  // namespace
}  // namespace tavrin
