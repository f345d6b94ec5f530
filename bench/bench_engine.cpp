// The C++ half of `make bench`: the reference engine's searches of the suite,
// the table figures of the fast engine on the same searches, the same
// searches by the stoppable search, and the timing of the AI data file. Prints one "name value" pair per line for
// bench.py.
//
//   bench_engine keys PATH SEED          write an AI data file holding only
//                                        the keys drawn from SEED
//   bench_engine search POSITIONS KEYS DEPTH RUNS
//                                        RUNS searches of the suite by the
//                                        reference (0: none), each from an
//                                        empty table; the fastest counts
//   bench_engine game KEYS DEPTH REFERENCE
//                                        one self-play game, the first best
//                                        move each turn, every search on the
//                                        table the game has filled so far;
//                                        the reference plays it too when
//                                        REFERENCE is 1
//   bench_engine file ENTRIES DIR        save, load and copy a table of
//                                        ENTRIES entries in DIR
//   bench_engine table ENTRIES SEED PATH save a table of ENTRIES synthetic
//                                        entries drawn from SEED
//   bench_engine shaped ENTRIES SHAPE SEED PATH
//                                        save ENTRIES entries of one record
//                                        shape: none (no moves), few (1-3),
//                                        long (6-24 moves) or spilled (1-3
//                                        moves at depths a slot cannot hold)
//   bench_engine shuffle IN OUT SEED     write IN's records in random order
//   bench_engine memory MAX              bytes per entry of a table filled
//                                        one entry at a time up to MAX
//   bench_engine endgame OBF FIRST LAST [MB [THREADS]]
//                                        exact solves of the problems
//                                        FIRST to LAST (numbered from the
//                                        first line's FIRST_NUMBER) with a
//                                        fresh table of MB megabytes each,
//                                        on THREADS threads (default 1);
//                                        prints a table, fails on any score
//                                        or move off the published ones
//   bench_engine endgame-stop OBF NUMBER THREADS AFTER RUNS
//                                        how long a solve of problem
//                                        NUMBER on THREADS threads takes to
//                                        end once stopped AFTER seconds in
//                                        (RUNS runs)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/obf.h"
#include "bench/suite.h"
#include "engine/ai_state.h"
#include "engine/board_rules.h"
#include "engine/endgame.h"
#include "engine/endgame_parallel.h"
#include "engine/search.h"
#include "storage/ai_file.h"
#include "storage/ai_file_format.h"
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

constexpr int FAST_CPP_RUNS = 3;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int search(const char* positions, const char* keys, int depth, int runs) {
    const Suite suite = read_positions(positions);
    AiState ai;
    if (!load_bin(ai, keys)) {
        std::fprintf(stderr, "cannot load %s\n", keys);
        return 2;
    }
    reference::g_zob = ai.zob;

    // The fast engine, plain and polling a stop that never comes, each run
    // from an empty table under the same keys; they take turns, the fastest
    // run of each counts. The table figures are the plain search's.
    double fast_s = INF, stoppable_s = INF;
    Signature fast_sig, stoppable_sig;
    for (int run = 0; run < FAST_CPP_RUNS; ++run) {
        ai.tt.clear();
        fast_sig = Signature{};
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < suite.boards.size(); ++i) {
            Board b = suite.boards[i];
            const SearchResult r = search_position(ai, b, suite.players[i], depth, -INF, INF);
            fast_sig.result(r.value, r.moves);
        }
        fast_s = std::min(fast_s, seconds_since(t0));

        AiState polled;
        polled.zob = ai.zob;
        stoppable_sig = Signature{};
        t0 = Clock::now();
        for (std::size_t i = 0; i < suite.boards.size(); ++i) {
            Board b = suite.boards[i];
            StopRequest stop;
            const std::optional<SearchResult> r = search_position(polled, b, suite.players[i], depth, -INF, INF, stop);
            stoppable_sig.result(r->value, r->moves);
        }
        stoppable_s = std::min(stoppable_s, seconds_since(t0));
    }
    std::printf("fast_cpp_seconds %.6f\n", fast_s);
    std::printf("fast_signature %016llx\n", static_cast<unsigned long long>(fast_sig.h));
    std::printf("stoppable_cpp_seconds %.6f\n", stoppable_s);
    std::printf("stoppable_signature %016llx\n", static_cast<unsigned long long>(stoppable_sig.h));
    std::printf("table_entries %zu\n", ai.tt.size());
    std::printf("table_bytes %zu\n", ai.tt.memory_bytes());
    std::printf("slot_bytes %zu\n", sizeof(TTSlot));
    std::printf("table_slots %zu\n", ai.tt.capacity());
    if (runs == 0) return 0;

    double ref_s = INF;
    Signature ref_sig;
    for (int run = 0; run < runs; ++run) {
        reference::tt_clear();
        reference::g_nodes = 0;
        ref_sig = Signature{};
        const auto t0 = Clock::now();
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

// The game a search plays against itself from the start position, the first
// best move each turn, a side without a move passing; search(board, player)
// returns the result of one turn. The seconds are the searches' alone.
template <class Search>
double play_game(Search&& search, Signature& sig, int& plies) {
    Board b{};
    b[3][3] = b[4][4] = WHITE;
    b[3][4] = b[4][3] = BLACK;
    std::int32_t player = BLACK;
    double seconds = 0.0;
    plies = 0;
    for (int passes = 0; passes < 2;) {
        const std::vector<Move> moves = legal_moves(b, player);
        if (moves.empty()) {
            ++passes;
            player = opponent(player);
            continue;
        }
        passes = 0;
        Board searched = b;
        const auto t0 = Clock::now();
        const auto [value, best] = search(searched, player);
        seconds += seconds_since(t0);
        sig.result(value, best);
        const auto played = std::find_if(moves.begin(), moves.end(), [&](const Move& m) {
            return !best.empty() && m.col == best[0].col && m.row == best[0].row;
        });
        if (played == moves.end()) {
            std::fprintf(stderr, "search gave no legal move at ply %d\n", plies);
            std::exit(1);
        }
        apply_move(b, player, *played);
        player = opponent(player);
        ++plies;
    }
    return seconds;
}

int game(const char* keys, int depth, bool with_reference) {
    AiState ai;
    if (!load_bin(ai, keys)) {
        std::fprintf(stderr, "cannot load %s\n", keys);
        return 2;
    }
    Signature fast_sig;
    int plies = 0;
    const double fast_s = play_game(
        [&](Board& b, std::int32_t player) {
            SearchResult r = search_position(ai, b, player, depth, -INF, INF);
            return std::pair{r.value, std::move(r.moves)};
        },
        fast_sig, plies);
    std::printf("fast_cpp_seconds %.6f\n", fast_s);
    std::printf("fast_signature %016llx\n", static_cast<unsigned long long>(fast_sig.h));
    std::printf("plies %d\n", plies);
    std::printf("table_entries %zu\n", ai.tt.size());
    if (!with_reference) return 0;
    reference::g_zob = ai.zob;
    reference::tt_clear();
    Signature ref_sig;
    const double ref_s = play_game(
        [&](Board& b, std::int32_t player) {
            reference::SearchResult r = reference::minimax(b, player, depth, -INF, INF, reference::root_key(b, player));
            return std::pair{r.value, std::move(r.moves)};
        },
        ref_sig, plies);
    std::printf("reference_seconds %.6f\n", ref_s);
    std::printf("reference_signature %016llx\n", static_cast<unsigned long long>(ref_sig.h));
    std::printf("reference_entries %zu\n", reference::tt.size());
    return 0;
}

int write_keys(const char* path, std::uint64_t seed) {
    AiState ai;
    ai.zob = zobrist_from_seed(seed);
    save_bin(ai, path);
    return 0;
}

// Entries like the searches leave: mostly one best move, some ties, depths
// of a game's searches.
void fill(TranspositionTable& tt, std::size_t entries, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::uint8_t flags[] = {FLAG_EXACT, FLAG_LOWER, FLAG_UPPER};
    std::vector<Coord> moves;
    while (tt.size() < entries) {
        moves.clear();
        const int n = rng() % 8 == 0 ? 2 + static_cast<int>(rng() % 3) : 1;
        for (int k = 0; k < n; ++k)
            moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
        tt.store(rng(), static_cast<double>(rng() % 20000) / 64.0 - 150.0, flags[rng() % 3],
                 1 + static_cast<std::int32_t>(rng() % 9), moves);
    }
}

int write_table(std::size_t entries, std::uint64_t seed, const char* path) {
    AiState ai;
    ai.zob = zobrist_from_seed(seed);
    fill(ai.tt, entries, seed);
    save_bin(ai, path);
    return 0;
}

int write_shaped(std::size_t entries, const std::string& shape, std::uint64_t seed, const char* path) {
    int least, most;
    bool deep = false;
    if (shape == "none")
        least = most = 0;
    else if (shape == "few")
        least = 1, most = 3;
    else if (shape == "long")
        least = TT_INLINE_MOVES + 1, most = 24;
    else if (shape == "spilled")
        least = 1, most = 3, deep = true;
    else
        return 2;
    AiState ai;
    ai.zob = zobrist_from_seed(seed);
    std::mt19937_64 rng(seed);
    std::vector<Coord> moves;
    ai.tt.reserve(entries);
    while (ai.tt.size() < entries) {
        moves.clear();
        const int n = least + static_cast<int>(rng() % static_cast<std::uint64_t>(most - least + 1));
        for (int k = 0; k < n; ++k)
            moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
        const std::int32_t depth =
            deep ? 256 + static_cast<std::int32_t>(rng() % 1000) : 1 + static_cast<std::int32_t>(rng() % 12);
        ai.tt.store(rng(), static_cast<double>(rng() % 2001) - 1000.0, FLAG_EXACT, depth, moves);
    }
    save_bin(ai, path);
    return 0;
}

std::vector<char> read_all(const char* path) {
    std::vector<char> bytes(std::filesystem::file_size(path));
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::exit(2);
    std::fclose(f);
    return bytes;
}

int shuffle_file(const char* in, const char* out, std::uint64_t seed) {
    const std::vector<char> bytes = read_all(in);
    std::vector<std::pair<std::size_t, std::size_t>> records;  // offset, length
    for (std::size_t at = FILE_HEADER_BYTES; at < bytes.size();) {
        std::uint32_t n;
        std::memcpy(&n, &bytes[at + RECORD_MOVE_COUNT_AT], 4);
        const std::size_t len = FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * n;
        records.emplace_back(at, len);
        at += len;
    }
    std::mt19937_64 rng(seed);
    std::shuffle(records.begin(), records.end(), rng);
    std::FILE* f = std::fopen(out, "wb");
    if (f == nullptr) return 2;
    std::fwrite(bytes.data(), 1, FILE_HEADER_BYTES, f);
    for (const auto& [at, len] : records) std::fwrite(&bytes[at], 1, len, f);
    std::fclose(f);
    return 0;
}

// Bytes per entry of one table as it fills, at every size from 10^5 on: the
// worst comes right after a growth, so every growth is measured, and the
// mean is taken over sizes spaced evenly on a log scale.
int memory_sweep(std::size_t max_entries) {
    constexpr std::size_t FROM = 100000;
    constexpr int SAMPLES_PER_DECADE = 100;
    TranspositionTable tt;
    std::mt19937_64 rng(3);
    const std::uint8_t flags[] = {FLAG_EXACT, FLAG_LOWER, FLAG_UPPER};
    std::vector<Coord> moves;
    double worst = 0.0, sum = 0.0;
    std::size_t worst_at = 0;
    int samples = 0;
    double next_sample = FROM;
    std::size_t capacity = 0;
    std::size_t next_decade = FROM;
    double decade_worst = 0.0;
    while (tt.size() < max_entries) {
        moves.clear();
        const int n = rng() % 8 == 0 ? 2 + static_cast<int>(rng() % 3) : 1;
        for (int k = 0; k < n; ++k)
            moves.push_back({static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
        tt.store(rng(), 0.5, flags[rng() % 3], 1 + static_cast<std::int32_t>(rng() % 9), moves);
        const std::size_t size = tt.size();
        const bool grew = tt.capacity() != capacity;
        capacity = tt.capacity();
        if (size < FROM || !(grew || size >= next_sample || size == FROM)) continue;
        const double per = static_cast<double>(tt.memory_bytes()) / static_cast<double>(size);
        if (per > worst) worst = per, worst_at = size;
        decade_worst = std::max(decade_worst, per);
        if (size >= next_sample) {
            sum += per;
            ++samples;
            next_sample *= std::pow(10.0, 1.0 / SAMPLES_PER_DECADE);
        }
        if (size >= next_decade) {
            std::printf("memory_at_%zu %.2f\n", size, per);
            next_decade *= 10;
        }
    }
    std::printf("memory_worst %.2f\n", worst);
    std::printf("memory_worst_at %zu\n", worst_at);
    std::printf("memory_mean %.2f\n", sum / samples);
    std::printf("memory_slots %zu\n", tt.capacity());
    return 0;
}

// Bytes per entry from the layout alone, for sizes too big to build: the
// slot array of the capacity that growth reaches, at its emptiest (right
// after the growth) and over the whole step; spilled entries not counted.
int memory_formula(std::size_t from, std::size_t to) {
    std::size_t c = 0;
    double worst = 0.0;
    while (TranspositionTable::over_load(to, c)) {
        const std::size_t next = TranspositionTable::next_capacity(c);
        // The first entry after the last one c holds within its load limit.
        std::size_t first = c * 4 / 5 + 1;
        while (TranspositionTable::over_load(first - 1, c)) --first;
        if (first >= from && first <= to) worst = std::max(worst, static_cast<double>(next * sizeof(TTSlot)) / first);
        c = next;
    }
    std::printf("formula_worst %.2f\n", worst);
    return 0;
}

// Save and load of a table of the given size against the raw input and
// output of the same bytes: a read of the whole file, and a write of it with
// an fsync, as save does.
int file_timing(std::size_t entries, const std::string& dir) {
    AiState ai;
    ai.zob = zobrist_from_seed(1);
    fill(ai.tt, entries, 42);
    const std::string path = dir + "/bench_ai_data.bin";
    const std::string copy = dir + "/bench_ai_data_copy.bin";

    auto t0 = Clock::now();
    save_bin(ai, path.c_str());
    const double save_s = seconds_since(t0);
    AiState back;
    t0 = Clock::now();
    const bool loaded = load_bin(back, path.c_str());
    const double load_s = seconds_since(t0);
    t0 = Clock::now();
    const std::vector<char> bytes = read_all(path.c_str());
    const double read_s = seconds_since(t0);
    t0 = Clock::now();
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t off = 0; off < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 1 << 18));
        if (w <= 0) return 2;
        off += static_cast<std::size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    const double write_s = seconds_since(t0);

    std::printf("file_entries %zu\n", entries);
    std::printf("file_bytes %zu\n", bytes.size());
    std::printf("file_loaded %d\n", loaded && back.tt.size() == entries ? 1 : 0);
    std::printf("save_seconds %.6f\n", save_s);
    std::printf("load_seconds %.6f\n", load_s);
    std::printf("read_seconds %.6f\n", read_s);
    std::printf("write_seconds %.6f\n", write_s);
    std::filesystem::remove(path);
    std::filesystem::remove(copy);
    return 0;
}

// The problems of the standard endgame suite file start at number 40.
constexpr int FIRST_NUMBER = 40;

std::string square_name(int sq) { return {static_cast<char>('a' + sq % 8), static_cast<char>('1' + sq / 8)}; }

int endgame_solves(const char* path, int first, int last, std::size_t megabytes, int threads) {
    const std::vector<bench::ObfProblem> problems = bench::read_obf(path);
    if (problems.empty() || first < FIRST_NUMBER || last < first ||
        last - FIRST_NUMBER >= static_cast<int>(problems.size())) {
        std::fprintf(stderr, "%s: no problems %d to %d\n", path, first, last);
        return 2;
    }
    std::printf("endgame solves, exact, %d thread%s, a fresh %zu MB table each\n", threads, threads == 1 ? "" : "s",
                megabytes);
    std::printf("  %3s %7s %5s %7s %6s %14s %10s %9s\n", "#", "empties", "score", "best", "pv", "nodes", "seconds",
                "M nodes/s");
    std::uint64_t total_nodes = 0;
    double total_seconds = 0.0;
    int wrong = 0;
    for (int k = first; k <= last; ++k) {
        const bench::ObfProblem& p = problems[static_cast<std::size_t>(k - FIRST_NUMBER)];
        EndgameTable table(megabytes << 20);
        StopRequest stop;
        const auto t0 = Clock::now();
        const EndgameResult r = solve_endgame(p.own, p.opp, EndgameMode::EXACT, false, table, stop, threads);
        const double s = seconds_since(t0);
        const int published = p.moves.front().score;
        bool ok = r.finished && r.score == published && !r.best.empty();
        std::string best;
        for (int sq : r.best) {
            if (!best.empty()) best += ',';
            best += square_name(sq);
            const bool listed = std::any_of(p.moves.begin(), p.moves.end(), [&](const bench::ObfMove& m) {
                return m.square == sq && m.score == published;
            });
            ok = ok && listed;
        }
        // And every move published with the best score is among them.
        for (const bench::ObfMove& m : p.moves)
            ok = ok && (m.score != published || std::find(r.best.begin(), r.best.end(), m.square) != r.best.end());
        std::printf("  %3d %7d %+5d %7s %6zu %14llu %10.3f %9.2f%s\n", k, 64 - std::popcount(p.own | p.opp), r.score,
                    best.c_str(), r.pv.size(), static_cast<unsigned long long>(r.nodes), s, r.nodes / s / 1e6,
                    ok ? "" : "  WRONG");
        if (!ok) {
            std::printf("      published %+d at %s\n", published, square_name(p.moves.front().square).c_str());
            ++wrong;
        }
        total_nodes += r.nodes;
        total_seconds += s;
        std::fflush(stdout);
    }
    std::printf("  total %34llu %10.3f %9.2f\n", static_cast<unsigned long long>(total_nodes), total_seconds,
                total_nodes / total_seconds / 1e6);
    if (wrong != 0) std::printf("  %d WRONG\n", wrong);
    return wrong == 0 ? 0 : 1;
}

// How soon a stop ends a solve on every thread: problem `number` is solved
// on `threads` threads and stopped by a request from another thread after
// `after` seconds, `runs` times; prints the time from the request to the
// solve's return (every thread joined), worst and mean.
int endgame_stop(const char* path, int number, int threads, double after, int runs) {
    const std::vector<bench::ObfProblem> problems = bench::read_obf(path);
    if (number < FIRST_NUMBER || number - FIRST_NUMBER >= static_cast<int>(problems.size()) || runs < 1) {
        std::fprintf(stderr, "%s: no problem %d\n", path, number);
        return 2;
    }
    const bench::ObfProblem& p = problems[static_cast<std::size_t>(number - FIRST_NUMBER)];
    double worst = 0.0, sum = 0.0;
    for (int run = 0; run < runs; ++run) {
        EndgameTable table;
        StopRequest stop;
        Clock::time_point requested{};
        std::thread requester([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(after));
            requested = Clock::now();
            stop.request();
        });
        const EndgameResult r = solve_endgame(p.own, p.opp, EndgameMode::EXACT, false, table, stop, threads);
        const auto returned = Clock::now();
        requester.join();
        if (r.finished) {
            std::fprintf(stderr, "problem %d finished before the stop: give a larger one\n", number);
            return 1;
        }
        const double s = std::chrono::duration<double>(returned - requested).count();
        worst = std::max(worst, s);
        sum += s;
    }
    std::printf(
        "endgame stop, problem %d on %d threads, requested after %.2f s: to every thread's end "
        "worst %.4f s, mean %.4f s over %d runs\n",
        number, threads, after, worst, sum / runs, runs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "keys" && argc == 4) return write_keys(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "search" && argc == 6) return search(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (mode == "game" && argc == 5) return game(argv[2], std::atoi(argv[3]), std::atoi(argv[4]) == 1);
    if (mode == "file" && argc == 4) return file_timing(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (mode == "table" && argc == 5)
        return write_table(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), argv[4]);
    if (mode == "shaped" && argc == 6)
        return write_shaped(std::strtoull(argv[2], nullptr, 10), argv[3], std::strtoull(argv[4], nullptr, 10), argv[5]);
    if (mode == "shuffle" && argc == 5) return shuffle_file(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    if (mode == "memory" && argc == 3) return memory_sweep(std::strtoull(argv[2], nullptr, 10));
    if (mode == "formula" && argc == 4)
        return memory_formula(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    if (mode == "endgame" && argc >= 5 && argc <= 7)
        return endgame_solves(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                              argc >= 6 ? std::strtoull(argv[5], nullptr, 10) : ENDGAME_TABLE_DEFAULT_BYTES >> 20,
                              argc == 7 ? std::atoi(argv[6]) : 1);
    if (mode == "endgame-stop" && argc == 7)
        return endgame_stop(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), std::atoi(argv[6]));
    std::fprintf(stderr,
                 "usage: bench_engine keys PATH SEED | search POSITIONS KEYS DEPTH RUNS | game KEYS DEPTH REFERENCE |\n"
                 "       file ENTRIES DIR |\n"
                 "       table ENTRIES SEED PATH | shaped ENTRIES SHAPE SEED PATH | shuffle IN OUT SEED | memory MAX | "
                 "formula FROM TO |\n"
                 "       endgame OBF FIRST LAST [MB [THREADS]] | endgame-stop OBF NUMBER THREADS AFTER RUNS\n");
    return 2;
}
