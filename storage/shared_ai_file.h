// The AI data file as the game program keeps it: shared by any number of
// processes, never damaged by a save, never silently replaced when it turns
// out faulty, and bounded in size. Built on the module's format and loader,
// but with outcomes the caller can report, unlike the module's silent init
// and save.
//
// A save takes the file's lock (storage/file_lock.h), removes temporaries
// that dead processes left, merges what the file holds now into the table
// (storage/merge_rule.h), applies the size limit (storage/size_limit.h) and
// replaces the file by rename; a regular file is never written in place,
// and a path that cannot be followed to a file (a link loop) never replaced.
// Every other writer of the file (the `data` tools, learn's merge) keeps to
// the same order: lock, merge what is there now, write, rename.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "../engine/ai_state.h"
#include "../engine/stop_request.h"

namespace tavrin {

// Tells whether the file at a path is still the one seen last: replaced by
// rename, or written in place, it differs in one of these.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t bytes = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What the caller keeps from one load or save to the next, for one file.
struct SyncState {
    std::string target;  // links resolved
    // Of the table as it was when it last met the file (storage/
    // table_summary.h): while it is the same, the table holds nothing the
    // file lacks, and a save has nothing to write. Nothing more is assumed:
    // a table that changed may hold an entry less deep than the file's (a
    // search stores its own result over a deeper bound it could not use),
    // so a save always merges what the file holds then.
    bool table_known = false;
    std::uint64_t fingerprint = 0;
};

struct SharedLoad {
    bool loaded = false;  // the file's keys and entries are in the table
    // The stop ended the load (or its wait for a save in progress): the
    // state is fresh keys and an empty table, as for a file that does not
    // load, and nothing else is reported.
    bool stopped = false;
    bool existed = false;  // there was a file to read
    bool created = false;  // none was there, and an empty one with this run's fresh keys was made
    // Why the file did not load, one line (empty when it did or was missing).
    std::string fault;
    // Where the faulty file now is, when it was kept under a new name.
    std::string kept_as;
    std::uint64_t entries = 0;  // in the table afterwards
};

// Loads `path` into `ai` as init does, or starts afresh. Of several records
// of one key, and of a record and an entry the table held before, the one
// worth more by the merge rule is kept. A file is its records and nothing
// else (FileRules::exact): one with bytes after its last record, or with a
// hole, does not load. With `saves`: a file that exists but does not load
// for its content is renamed to NAME.damaged-YYYYMMDD-HHMMSS (local time;
// -2, -3 ... when taken), and a missing one is created at once, empty,
// under the fresh keys, so that runs starting together share their keys and
// can merge. A file that cannot be read at all (no permission, a link loop)
// keeps its name: a save will refuse to replace what it cannot read. `stop`
// is polled while the load waits for a lock and while it reads.
SharedLoad load_shared(AiState& ai, const std::string& path, bool saves, SyncState& state, StopRequest* stop = nullptr);

struct SharedSave {
    // The file holds everything the table learnt: it was written, or it
    // needed no writing.
    bool ok = false;
    bool written = false;
    std::uint64_t entries = 0;     // written to the file
    std::uint64_t dropped = 0;     // left out by the size limit
    std::uint64_t merged_in = 0;   // taken from the file into the table (new keys, or deeper)
    std::uint64_t file_bytes = 0;  // of the file written
    int temporaries_removed = 0;
    std::string kept_as;  // a faulty file found under the lock, kept under this name
    std::string reason;   // when not ok: one line, without the path
};

// `limit_bytes` 0: no size limit. `lock_held`: the caller holds the file's
// lock (from lock_for_save), so the save does not take it.
SharedSave save_shared(AiState& ai, const std::string& path, std::uint64_t limit_bytes, SyncState& state,
                       bool lock_held = false);

// Takes the lock that a save of `path` takes, and returns its descriptor
// (the lock lasts until it is closed), or -1 with `err` set. For a save
// finished by another process: taken before the fork, it leaves no moment
// in which a load could read the file the save is about to replace.
int lock_for_save(const std::string& path, int& err);

// NAME.damaged-YYYYMMDD-HHMMSS for a file found faulty at `when`.
std::string damaged_name(const std::string& target, std::int64_t when);

}  // namespace tavrin
