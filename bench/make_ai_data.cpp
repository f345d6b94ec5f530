// Writes a synthetic AI data file of any size for the file-tool benchmark:
//
//     make_ai_data PATH COUNT [FIRST [SEED]]
//
// Record i (FIRST <= i < FIRST + COUNT) has a key that depends on i alone,
// so two files with overlapping ranges share keys; depth, flag and moves come
// from SEED and spread roughly as a self-play game leaves them: mostly
// shallow entries, a third exact, most with one best move (about 35 bytes a
// record, as in real files).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "storage/ai_records.h"

namespace {

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: %s PATH COUNT [FIRST [SEED]]\n", argv[0]);
        return 2;
    }
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t first = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
    const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
    if (count > UINT32_MAX) {
        std::fprintf(stderr, "COUNT must fit the 32-bit entry count\n");
        return 2;
    }
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    tavrin::ZobristKeys keys;
    for (int i = 0; i < 64; ++i) keys.zob_b[i] = mix(1000 + i), keys.zob_w[i] = mix(2000 + i);
    keys.zob_player_b = mix(3000);
    keys.zob_player_w = mix(3001);

    std::mt19937_64 rng(seed);
    tavrin::RecordWriter out(fd);
    out.header(keys, static_cast<std::uint32_t>(count));
    tavrin::FileRecord r;
    for (std::uint64_t i = first; i < first + count; ++i) {
        const std::uint64_t bits = rng();
        r.key = mix(i);
        r.value = static_cast<double>(static_cast<std::int64_t>(bits % 4001) - 2000) / 16.0;
        const unsigned f = (bits >> 12) % 3;
        r.flag = f == 0 ? 'E' : f == 1 ? 'L' : 'U';
        // Depth d with weight about 2^-d: the leaves of a search outnumber
        // its inner nodes.
        r.depth = 1 + std::min(std::countr_zero((bits >> 16) | (std::uint64_t{1} << 10)), 10);
        const unsigned m = (bits >> 32) % 100;
        r.move_count = m < 80 ? 1 : m < 92 ? 2 : m < 97 ? 3 : 4 + (bits >> 40) % 8;
        for (std::uint32_t j = 0; j < r.move_count; ++j) {
            const unsigned sq = (bits >> (j * 6 % 48)) % 64;
            r.moves[j] = tavrin::Coord{static_cast<std::int32_t>(sq % 8), static_cast<std::int32_t>(sq / 8)};
        }
        out.record(r);
    }
    const bool ok = out.finish();
    if (::close(fd) != 0 || !ok) {
        std::fprintf(stderr, "%s: write failed\n", argv[1]);
        return 1;
    }
    return 0;
}
