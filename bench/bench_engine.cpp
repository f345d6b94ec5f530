// The C++ half of `make bench`: the reference engine's searches of the suite,
// the table figures of the fast engine on the same searches, and the timing
// of the AI data file. Prints one "name value" pair per line for bench.py.
//
//   bench_engine keys PATH SEED          write an AI data file holding only
//                                        the keys drawn from SEED
//   bench_engine search POSITIONS KEYS DEPTH RUNS
//                                        RUNS searches of the suite by the
//                                        reference (0: none), each from an
//                                        empty table; the fastest counts
//   bench_engine file ENTRIES DIR        save, load and copy a table of
//                                        ENTRIES entries in DIR
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench/suite.h"
#include "engine/ai_state.h"
#include "engine/position_key.h"
#include "engine/search.h"
#include "storage/ai_file.h"
#include "tests/reference/position_key.h"
#include "tests/reference/search.h"
#include "tests/reference/table.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr double INF = std::numeric_limits<double>::infinity();

using bench::Signature;
using bench::Suite;

Suite read_positions(const char* path) {
    Suite s = bench::read_suite(path);
    if (!s.well_formed) {
        std::fprintf(stderr, "bad position line in %s\n", path);
        std::exit(2);
    }
    return s;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int search(const char* positions, const char* keys, int depth, int runs) {
    const Suite suite = read_positions(positions);
    if (!load_bin(keys)) {
        std::fprintf(stderr, "cannot load %s\n", keys);
        return 2;
    }
    tt_clear();

    // The fast engine first, for its table figures; bench.py times it
    // through the module.
    Signature fast_sig;
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < suite.boards.size(); ++i) {
        Board b = suite.boards[i];
        const SearchResult r = minimax(b, suite.players[i], depth, -INF, INF, root_key(b, suite.players[i]));
        fast_sig.result(r.value, r.moves);
    }
    const double fast_s = seconds_since(t0);
    std::printf("fast_cpp_seconds %.6f\n", fast_s);
    std::printf("fast_signature %016llx\n", static_cast<unsigned long long>(fast_sig.h));
    std::printf("table_entries %zu\n", tt_size());
    std::printf("table_bytes %zu\n", tt_memory_bytes());
    std::printf("slot_bytes %zu\n", sizeof(TTSlot));
    std::printf("table_slots %zu\n", tt.capacity);
    if (runs == 0) return 0;

    double ref_s = INF;
    Signature ref_sig;
    for (int run = 0; run < runs; ++run) {
        reference::tt_clear();
        reference::g_nodes = 0;
        ref_sig = Signature{};
        t0 = Clock::now();
        for (std::size_t i = 0; i < suite.boards.size(); ++i) {
            Board b = suite.boards[i];
            const reference::SearchResult r =
                reference::minimax(b, suite.players[i], depth, -INF, INF, reference::root_key(b, suite.players[i]));
            ref_sig.result(r.value, r.moves);
        }
        ref_s = std::min(ref_s, seconds_since(t0));
    }
    std::printf("reference_seconds %.6f\n", ref_s);
    std::printf("reference_signature %016llx\n", static_cast<unsigned long long>(ref_sig.h));
    std::printf("reference_entries %zu\n", reference::tt.size());
    std::printf("nodes %llu\n", static_cast<unsigned long long>(reference::g_nodes));
    return 0;
}

int write_keys(const char* path, std::uint64_t seed) {
    init_zobrist_from_seed(seed);
    tt_clear();
    save_bin(path);
    return 0;
}

// A table like the searches leave: mostly one best move, some ties.
int file_timing(std::size_t entries, const std::string& dir) {
    init_zobrist_from_seed(1);
    tt_clear();
    std::mt19937_64 rng(42);
    const std::uint8_t flags[] = {FLAG_EXACT, FLAG_LOWER, FLAG_UPPER};
    std::vector<Coord> moves;
    while (tt_size() < entries) {
        moves.clear();
        const int n = rng() % 8 == 0 ? 2 + static_cast<int>(rng() % 3) : 1;
        for (int k = 0; k < n; ++k) moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
        tt_store(rng(), static_cast<double>(rng() % 20000) / 64.0 - 150.0, flags[rng() % 3],
                 1 + static_cast<std::int32_t>(rng() % 9), moves);
    }
    const std::string path = dir + "/bench_ai_data.bin";
    const std::string copy = dir + "/bench_ai_data_copy.bin";

    auto t0 = Clock::now();
    save_bin(path.c_str());
    const double save_s = seconds_since(t0);
    tt_clear();
    t0 = Clock::now();
    const bool loaded = load_bin(path.c_str());
    const double load_s = seconds_since(t0);
    std::filesystem::remove(copy);
    t0 = Clock::now();
    std::filesystem::copy_file(path, copy);
    const double copy_s = seconds_since(t0);

    std::printf("file_entries %zu\n", entries);
    std::printf("file_bytes %llu\n", static_cast<unsigned long long>(std::filesystem::file_size(path)));
    std::printf("file_loaded %d\n", loaded && tt_size() == entries ? 1 : 0);
    std::printf("save_seconds %.6f\n", save_s);
    std::printf("load_seconds %.6f\n", load_s);
    std::printf("copy_seconds %.6f\n", copy_s);
    std::filesystem::remove(path);
    std::filesystem::remove(copy);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "keys" && argc == 4) return write_keys(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "search" && argc == 6) return search(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "file" && argc == 4) return file_timing(std::strtoull(argv[2], nullptr, 10), argv[3]);
    std::fprintf(stderr, "usage: bench_engine keys PATH SEED | search POSITIONS KEYS DEPTH RUNS | file ENTRIES DIR\n");
    return 2;
}
