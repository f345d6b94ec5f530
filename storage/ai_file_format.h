// The layout of the AI data file: a 1062-byte header (magic, version, the
// 130 keys, the entry count) followed by one record per table entry. Every
// field is little-endian and packed, written and read one field at a time,
// so a file is the same on any host. Nothing here knows the engine's table:
// the codec, the loader on top of it, the file tools, the fuzzer and the
// benchmarks take the layout from this header alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../engine/board.h"
#include "little_endian.h"

namespace tavrin {

constexpr std::array<std::uint8_t, 6> FILE_MAGIC = {'T', 'A', 'V', 'R', 'N', 0};
// Only the five letters name the format: the sixth byte is their terminating
// zero, which no reader has ever checked, so a file with anything there
// still loads.
constexpr std::size_t FILE_MAGIC_LETTERS = 5;
constexpr std::array<std::int32_t, 3> FILE_VERSION = {0, 1, 0};

constexpr std::size_t FILE_SQUARE_KEYS = 64;
constexpr std::uint32_t FILE_MAX_MOVES = 64;

// Header: magic, version, black's 64 square keys, white's 64, black's and
// white's side-to-move keys, the entry count (unsigned 32-bit).
constexpr std::size_t FILE_VERSION_AT = FILE_MAGIC.size();
constexpr std::size_t FILE_BLACK_KEYS_AT = FILE_VERSION_AT + 4 * FILE_VERSION.size();
constexpr std::size_t FILE_WHITE_KEYS_AT = FILE_BLACK_KEYS_AT + 8 * FILE_SQUARE_KEYS;
constexpr std::size_t FILE_PLAYER_KEYS_AT = FILE_WHITE_KEYS_AT + 8 * FILE_SQUARE_KEYS;
constexpr std::size_t FILE_COUNT_AT = FILE_PLAYER_KEYS_AT + 8 * 2;
constexpr std::size_t FILE_HEADER_BYTES = FILE_COUNT_AT + 4;
static_assert(FILE_BLACK_KEYS_AT == 18 && FILE_WHITE_KEYS_AT == 530 && FILE_PLAYER_KEYS_AT == 1042 &&
              FILE_COUNT_AT == 1058 && FILE_HEADER_BYTES == 1062);

// Record: key (unsigned 64-bit), value (the bits of a double), flag (one
// byte), depth (signed 32-bit), move count n (32-bit, 0 to FILE_MAX_MOVES),
// then n moves of col and row (signed 32-bit each).
constexpr std::size_t RECORD_VALUE_AT = 8;
constexpr std::size_t RECORD_FLAG_AT = RECORD_VALUE_AT + 8;
constexpr std::size_t RECORD_DEPTH_AT = RECORD_FLAG_AT + 1;
constexpr std::size_t RECORD_MOVE_COUNT_AT = RECORD_DEPTH_AT + 4;
constexpr std::size_t FILE_RECORD_HEAD_BYTES = RECORD_MOVE_COUNT_AT + 4;
constexpr std::size_t FILE_MOVE_BYTES = 8;
constexpr std::size_t FILE_MAX_RECORD_BYTES = FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * FILE_MAX_MOVES;
static_assert(RECORD_FLAG_AT == 16 && RECORD_DEPTH_AT == 17 && RECORD_MOVE_COUNT_AT == 21 &&
              FILE_RECORD_HEAD_BYTES == 25 && FILE_MAX_RECORD_BYTES == 537);

inline bool magic_matches(const std::uint8_t* p) { return std::memcmp(p, FILE_MAGIC.data(), FILE_MAGIC_LETTERS) == 0; }

inline std::array<std::int32_t, 3> decode_version(const std::uint8_t* p) {
    return {get_i32(p), get_i32(p + 4), get_i32(p + 8)};
}

inline void decode_square_keys(const std::uint8_t* p, std::array<std::uint64_t, FILE_SQUARE_KEYS>& keys) {
    for (std::size_t i = 0; i < FILE_SQUARE_KEYS; ++i) keys[i] = get_u64(p + 8 * i);
}

// A record's fixed part as it stands in the file; the move count is raw, for
// the reader to check against FILE_MAX_MOVES (taken unsigned, a negative
// count is refused with the oversized ones).
struct RecordHead {
    std::uint64_t key;
    double value;
    std::uint8_t flag;
    std::int32_t depth;
    std::uint32_t move_count;
};

inline RecordHead decode_record_head(const std::uint8_t* p) {
    return {get_u64(p), get_f64(p + RECORD_VALUE_AT), p[RECORD_FLAG_AT], get_i32(p + RECORD_DEPTH_AT),
            get_u32(p + RECORD_MOVE_COUNT_AT)};
}

inline Coord decode_move(const std::uint8_t* p) { return Coord{get_i32(p), get_i32(p + 4)}; }

}  // namespace tavrin
