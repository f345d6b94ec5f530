// Saving and loading the AI data, keys and table, as an AI data file (layout
// in ai_file_format.h).
#pragma once

#include <string>

#include "../engine/ai_state.h"
#include "ai_records.h"

namespace tavrin {

// Writes the keys and the whole table. Never reports failure. A regular (or
// missing) target is replaced atomically through a temporary file beside it,
// so a failed save leaves the earlier file intact; other targets (devices,
// pipes) and directories without room for a temporary are written in place.
void save_bin(const AiState& ai, const char* path);

// Reads the keys and merges the records into the table. False when the file
// cannot be opened or read to the end of its last record, or when its magic,
// version or a move count is wrong; keys and records read before the failure
// stay, and the caller is expected to start afresh. Memory grows with the
// records read, never with what the count or the size claims.
bool load_bin(AiState& ai, const char* path);

// How a load takes a record whose key the table already holds (from an
// earlier record of the file, or from before the load).
enum class LoadMerge {
    // The record replaces the entry: init's rule, so the last record of a
    // key is the one kept.
    replace,
    // The merge rule of storage/merge_rule.h: the record replaces the entry
    // only when it is worth more. The game program's, which so keeps the
    // deepest record of a key whatever it meets.
    deeper_wins,
};

struct LoadOptions {
    FileRules rules = FileRules::init;
    LoadMerge merge = LoadMerge::replace;
    // Polled as the records are read (storage/ai_records.h); when it says
    // stop, the load ends there, unfinished.
    StopRequest* stop = nullptr;
};

// load_bin on an open descriptor (which it does not close), saying why it
// failed: `fault` is the reader's one line, `error_number` the errno of a
// failed read (0 for a fault of the content), `stopped` a load that its
// stop ended. Same effects on `ai` (with `options`' rules and merge).
struct LoadReport {
    bool ok = false;
    bool stopped = false;
    std::string fault;
    int error_number = 0;
};
LoadReport load_from(AiState& ai, int fd, const LoadOptions& options = {});

// What init does: the file's keys and records, or, when it cannot be loaded
// for any reason, fresh keys and an empty table.
void load_or_start_afresh(AiState& ai, const char* path);

}  // namespace tavrin
