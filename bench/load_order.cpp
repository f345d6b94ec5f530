// Load time per entry of AI data files that hold the same kind of entries
// in every record order the program and its tools write, or a user's script
// could: a saved file as it is, one cut by the size limit at a save, one cut
// by `data prune --max-entries`, a merge of two runs' files, and the saved
// records sorted by depth, by key, reversed and shuffled. A load that walks
// longer runs for one order than for another shows here as a ratio above 1.
//
//   load_order DIR [ENTRIES...]     (default 100000 1000000 10000000)
//
// Files are written in DIR one shape at a time and removed after; each load
// is into a fresh state, fastest of five.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/ai_state.h"
#include "engine/bound_flag.h"
#include "engine/stop_request.h"
#include "storage/ai_data_tools.h"
#include "storage/ai_file.h"
#include "storage/ai_file_format.h"
#include "storage/shared_ai_file.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
using Record = std::vector<std::uint8_t>;

constexpr int RUNS = 5;

// Depths as a game's searches leave them: each depth about a third as many
// as the one below, bounds twice as many as exact values.
void fill(AiState& ai, std::size_t entries, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Coord> moves;
    ai.tt.reserve(ai.tt.size() + entries);
    const std::size_t target = ai.tt.size() + entries;
    while (ai.tt.size() < target) {
        std::int32_t depth = 1;
        while (depth < 14 && rng() % 3 == 0) ++depth;
        moves.assign(1 + rng() % 2, Coord{static_cast<std::int32_t>(rng() % 8), static_cast<std::int32_t>(rng() % 8)});
        const std::uint8_t flag = rng() % 3 == 0 ? FLAG_EXACT : rng() % 2 ? FLAG_LOWER : FLAG_UPPER;
        ai.tt.store(rng(), static_cast<double>(rng() % 2001) / 16.0 - 60.0, flag, depth, moves);
    }
}

std::vector<std::uint8_t> read_bytes(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<Record> records_of(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& header) {
    header.assign(file.begin(), file.begin() + FILE_HEADER_BYTES);
    std::vector<Record> out;
    for (std::size_t at = FILE_HEADER_BYTES; at < file.size();) {
        std::uint32_t n;
        std::memcpy(&n, &file[at + RECORD_MOVE_COUNT_AT], 4);
        const std::size_t len = FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * n;
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                         file.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return out;
}

void write_records(const std::string& p, const std::vector<std::uint8_t>& header, const std::vector<Record>& records) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    for (const Record& r : records)
        f.write(reinterpret_cast<const char*>(r.data()), static_cast<std::streamsize>(r.size()));
}

std::uint64_t u64_at(const Record& r, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, r.data() + at, 8);
    return v;
}

std::int32_t depth_of(const Record& r) {
    std::int32_t d;
    std::memcpy(&d, r.data() + RECORD_DEPTH_AT, 4);
    return d;
}

// Fastest of RUNS loads into a fresh state: seconds, and entries loaded.
std::pair<double, std::size_t> time_load(const std::string& p) {
    double best = 1e99;
    std::size_t entries = 0;
    for (int i = 0; i < RUNS; ++i) {
        AiState ai;
        const auto t0 = Clock::now();
        if (!load_bin(ai, p.c_str())) {
            std::fprintf(stderr, "load_order: %s does not load\n", p.c_str());
            std::exit(1);
        }
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
        entries = ai.tt.size();
    }
    return {best, entries};
}

void save_whole(AiState& ai, const std::string& p) {
    SyncState state;
    const SharedSave s = save_shared(ai, p, 0, state);
    if (!s.ok) {
        std::fprintf(stderr, "load_order: cannot save %s: %s\n", p.c_str(), s.reason.c_str());
        std::exit(1);
    }
}

void bench_size(const std::string& dir, std::size_t n) {
    const std::string saved = dir + "/saved.bin";
    const std::string shaped = dir + "/shaped.bin";
    AiState ai;
    ai.zob = zobrist_from_seed(31);
    fill(ai, n, 1);
    save_whole(ai, saved);
    const std::uint64_t bytes = std::filesystem::file_size(saved);
    std::vector<std::uint8_t> header;
    const std::vector<Record> records = records_of(read_bytes(saved), header);
    const auto [base_seconds, base_entries] = time_load(saved);

    std::printf("\n%zu entries (%.1f MB as saved)\n", n, static_cast<double>(bytes) / 1e6);
    std::printf("  %-16s %9s %9s %7s %6s\n", "order", "entries", "s", "ns/ent", "ratio");
    const auto row = [&](const char* name, const std::string& p) {
        const auto [s, e] = time_load(p);
        std::printf("  %-16s %9zu %9.3f %7.1f %6.2f\n", name, e, s, s * 1e9 / static_cast<double>(e),
                    (s / static_cast<double>(e)) / (base_seconds / static_cast<double>(base_entries)));
        std::fflush(stdout);
    };
    row("as saved", saved);

    // Cut by the size limit of a save, from a table of half as many more:
    // the split depth keeps what comes first in the writer's slot order.
    {
        AiState big;
        big.zob = ai.zob;
        fill(big, n + n / 2, 2);
        SyncState state;
        const SharedSave s = save_shared(big, shaped, bytes, state);
        if (!s.ok) std::exit(1);
        row("limit-cut", shaped);
        std::filesystem::remove(shaped);
        // The same table saved whole, then pruned to n entries.
        save_whole(big, shaped);
        PruneLimits limits;
        limits.max_entries = n;
        StopRequest never;
        prune(shaped, limits, never);
        row("pruned", shaped);
        std::filesystem::remove(shaped);
    }
    // Two runs' files merged: half of the keys shared.
    {
        AiState a, b;
        a.zob = b.zob = ai.zob;
        fill(a, n / 2, 3);
        fill(b, n / 4, 4);
        a.tt.for_each([&b, n](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                              std::span<const Coord> moves) {
            if (b.tt.size() < n / 2 + n / 4 && key % 2 == 0) b.tt.store(key, value + 1.0, flag, depth + 1, moves);
        });
        fill(b, n / 2 + n / 4 - b.tt.size(), 5);
        const std::string other = dir + "/other.bin";
        save_whole(a, shaped);
        save_whole(b, other);
        const std::string inputs[] = {shaped, other};
        StopRequest never;
        merge(shaped, inputs, false, never);
        std::filesystem::remove(other);
        row("merged", shaped);
        std::filesystem::remove(shaped);
    }
    const auto reordered = [&](const char* name, const std::function<void(std::vector<Record>&)>& order) {
        std::vector<Record> r = records;
        order(r);
        write_records(shaped, header, r);
        row(name, shaped);
        std::filesystem::remove(shaped);
    };
    reordered("deepest first", [](std::vector<Record>& r) {
        std::stable_sort(r.begin(), r.end(),
                         [](const Record& x, const Record& y) { return depth_of(x) > depth_of(y); });
    });
    reordered("by key", [](std::vector<Record>& r) {
        std::sort(r.begin(), r.end(), [](const Record& x, const Record& y) { return u64_at(x, 0) < u64_at(y, 0); });
    });
    reordered("reversed", [](std::vector<Record>& r) { std::reverse(r.begin(), r.end()); });
    reordered("shuffled", [](std::vector<Record>& r) {
        std::mt19937_64 rng(7);
        std::shuffle(r.begin(), r.end(), rng);
    });
    std::filesystem::remove(saved);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_order DIR [ENTRIES...]\n");
        return 2;
    }
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoull(argv[i]));
    if (sizes.empty()) sizes = {100000, 1000000, 10000000};
    std::printf("load time per entry by record order (fresh table, fastest of %d; ratio to the file as saved)\n", RUNS);
    for (std::size_t n : sizes) bench_size(argv[1], n);
    return 0;
}
