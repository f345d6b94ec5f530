#include "zobrist.h"

#include <random>

namespace tavrin {

std::array<std::uint64_t, 64> g_zob_b{};
std::array<std::uint64_t, 64> g_zob_w{};
std::uint64_t g_zob_player_b = 0;
std::uint64_t g_zob_player_w = 0;

void init_zobrist_from_seed(std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    for (int i = 0; i < 64; ++i) {
        g_zob_b[i] = gen();
        g_zob_w[i] = gen();
    }
    g_zob_player_b = gen();
    g_zob_player_w = gen();
}

void init_zobrist_random() {
    std::random_device source("default");
    const std::uint32_t seed = source();
    init_zobrist_from_seed(seed);
}

bool zobrist_keys_all_zero() {
    std::uint64_t any = g_zob_player_b | g_zob_player_w;
    for (int i = 0; i < 64; ++i) any |= g_zob_b[i] | g_zob_w[i];
    return any == 0;
}

}  // namespace tavrin
