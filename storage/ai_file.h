// The AI data file: a 1062-byte header (magic, version, the 130 keys, the
// entry count) followed by one record per table entry. Every field is
// little-endian and packed, written and read one field at a time, so a file
// is the same on any host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "../engine/ai_state.h"

namespace tavrin {

constexpr std::array<std::uint8_t, 6> FILE_MAGIC = {'T', 'A', 'V', 'R', 'N', 0};
constexpr std::array<std::int32_t, 3> FILE_VERSION = {0, 1, 0};
constexpr std::size_t FILE_HEADER_BYTES = 1062;
constexpr std::uint32_t FILE_MAX_MOVES = 64;

// Writes the keys and the whole table. Never reports failure. A regular (or
// missing) target is replaced atomically through a temporary file beside it,
// so a failed save leaves the earlier file intact; other targets (devices,
// pipes) and directories without room for a temporary are written in place.
void save_bin(const AiState& ai, const char* path);

// Reads the keys and merges the records into the table. False when the file
// cannot be opened or read to the end of its last record, or when its magic,
// version or a move count is wrong; keys and records read before the failure
// stay, and the caller is expected to start afresh.
bool load_bin(AiState& ai, const char* path);

// What init does: the file's keys and records, or, when it cannot be loaded
// for any reason, fresh keys and an empty table.
void load_or_start_afresh(AiState& ai, const char* path);

}  // namespace tavrin
