// The AI data files of an analysis, a state of its own apart from the
// process's: the keys of a file's header, and the whole state written to a
// file or read from one. Errors are returned, never thrown.
#pragma once

#include <optional>
#include <string>

#include "../engine/ai_state.h"
#include "../engine/stop_request.h"
#include "../engine/zobrist.h"

namespace tavrin {

// What went wrong with a file: `error_number` and `what` ("cannot open",
// "cannot read", "cannot write") for a fault of the system, `fault` (one
// line) for one of its content; neither when all went well.
struct FileFault {
    int error_number = 0;
    std::string what;
    std::string fault;

    bool ok() const { return error_number == 0 && fault.empty(); }
};

// The keys in the header of the AI data file at `path`, or nothing when no
// file is there. A file that is there must be an AI data file whose header
// is whole and whose keys were drawn: a worker that drew keys of its own
// would store entries that no search under the target's keys finds.
std::optional<ZobristKeys> read_file_keys(const std::string& path, FileFault& fault);

// Keys and every entry, replacing the file atomically. Nothing is left of
// a failed write.
FileFault write_whole(const AiState& ai, const std::string& path);

// The file's keys and entries into `into` (a fresh state); a fault when it
// cannot be opened or does not load whole, also when `stop` ended the read
// (whose cause the stop then holds).
FileFault read_whole(AiState& into, const std::string& path, StopRequest& stop);

}  // namespace tavrin
