// Whole-file operations on AI data files, for the game program's `data`
// command: a summary, pruning in place and merging. They read and write the
// file format alone, through the streaming codec, and never touch the
// engine's table, so they run on files of any size in about the time of
// reading them twice.
//
// Every input is read to the end and checked before anything is written; a
// result is written atomically (storage/file_replace.h), so a fault of any
// kind leaves every file as it was. A file is its records and nothing else
// (FileRules::exact): bytes after the last record or a hole make it faulty,
// as they do for the game program's loader.
//
// A tool that writes keeps to the protocol of the game's saves (storage/
// shared_ai_file.h): it takes the lock of the file it writes, reads that
// file under it (what it holds now, not what it held when the tool began),
// writes and renames, then lets go. So a save that a game makes meanwhile
// waits, and neither loses what the other wrote.
//
// Each takes a StopRequest, polled while it waits for the lock and every
// few thousand records (storage/ai_records.h); when it says stop, the tool
// throws ToolStopped and every file is as it was.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "../engine/stop_request.h"
#include "ai_file_format.h"

namespace tavrin {

// A tool ended by its stop before it finished; nothing was written.
class ToolStopped : public std::exception {
public:
    const char* what() const noexcept override { return "stopped"; }
};

// A fault of one file: its content (error_number 0) or a system call on it.
// what() is one line that names the fault, without the path.
class DataFileError : public std::runtime_error {
public:
    DataFileError(std::string path, const std::string& message, int error_number = 0)
        : std::runtime_error(message), path_(std::move(path)), error_number_(error_number) {}
    const std::string& path() const { return path_; }
    int error_number() const { return error_number_; }

private:
    std::string path_;
    int error_number_;
};

// Counts of the entries a load would keep: the last record of each key.
struct FileSummary {
    std::uint64_t file_bytes = 0;
    bool keys_drawn = false;
    std::uint64_t records = 0;
    std::uint64_t entries = 0;
    std::map<std::int32_t, std::uint64_t> by_depth;
    std::array<std::uint64_t, 256> by_flag{};
    std::array<std::uint64_t, FILE_MAX_MOVES + 1> by_move_count{};
    // Entries no search can have stored (storage/record_sanity.h), which the
    // game program ignores: a value that is NaN or infinite, a move off the
    // board; `invalid` counts the entries with either.
    std::uint64_t invalid_values = 0;
    std::uint64_t moves_off_board = 0;
    std::uint64_t invalid = 0;
};

FileSummary summarize(const std::string& path, StopRequest& stop);

struct PruneLimits {
    std::optional<std::int32_t> min_depth;     // drop entries shallower than this
    std::optional<std::uint64_t> max_entries;  // then keep at most this many
    bool drop_invalid = false;                 // first drop entries that are not sound
};

struct PruneReport {
    std::uint64_t records_before = 0;
    std::uint64_t entries_before = 0;
    std::uint64_t entries_after = 0;
    std::uint64_t bytes_before = 0;
    std::uint64_t bytes_after = 0;
    // False when nothing was to be dropped: the file is left untouched.
    bool rewritten = false;
    // The depth at which max_entries split the entries, if it did.
    std::optional<std::int32_t> split_depth;
};

// Keeps the deepest entries of what the file holds once its lock is taken.
// Among the entries of the one depth that max_entries splits, exact values
// go before bounds and, within each, the earlier record in the file before
// the later. Records that a later record of the same key replaces are
// dropped in any case. The keys stay.
PruneReport prune(const std::string& path, const PruneLimits& limits, StopRequest& stop);

struct MergeReport {
    std::uint64_t records_in = 0;
    std::uint64_t entries_out = 0;
    std::uint64_t bytes_out = 0;
    // Positions in `inputs` of the files whose keys differ from the first's:
    // with `force` their entries are kept but no search under the first's
    // keys finds them.
    std::vector<std::size_t> other_keys;
    // `out` existed and was none of the inputs: what it held when its lock
    // was taken went in before the first input.
    bool merged_out = false;
    bool written = false;
};

// Writes `out` with the keys of inputs[0] and, for every key met, the record
// that the merge rule of the game's saves keeps (storage/merge_rule.h): the
// deepest, at equal depth an exact value over a bound, and among records of
// equal worth the last one in the inputs taken in order. Records stand in
// input order, each where the one kept was. `out` may be one of the inputs,
// and is then read under its lock; when it exists and is none of them, what
// it holds then goes in first, as an input before inputs[0] (a merge never
// drops what the file it writes holds), and it must hold the keys of
// inputs[0]. Inputs under other keys than the first's refuse the merge
// (nothing is written, other_keys names them) unless `force`.
MergeReport merge(const std::string& out, std::span<const std::string> inputs, bool force, StopRequest& stop);

// Writes `out`, which must not exist yet (checked under its lock), as a file
// of no entries under the keys of `keys_from`, so that files grown from it
// can be merged. Returns the bytes written.
std::uint64_t new_with_keys_of(const std::string& out, const std::string& keys_from, StopRequest& stop);

}  // namespace tavrin
