/*
 * Draws a full key set from one seed through a 64-bit Mersenne Twister, and tells whether a set is
 * still blank.
 */
#include "zobrist.h"

#include <random>

namespace tavrin {

bool ZobristKeys::all_zero() const {
    std::uint64_t any = zob_player_b | zob_player_w;
    for (int i = 0; i < 64; ++i) any |= zob_b[i] | zob_w[i];
    return any == 0;
}

ZobristKeys zobrist_from_seed(std::uint64_t seed) {
    ZobristKeys k;
    std::mt19937_64 gen(seed);
    for (int i = 0; i < 64; ++i) {
        // Black before white on each square is part of the result: another order gives other keys
        // for the same seed.
        k.zob_b[i] = gen();
        k.zob_w[i] = gen();
    }
    k.zob_player_b = gen();
    k.zob_player_w = gen();
    return k;
}

void init_zobrist_random(ZobristKeys& keys) {
    std::random_device source("default");
    const std::uint32_t seed = source();
    keys = zobrist_from_seed(seed);
}

}  // namespace tavrin
