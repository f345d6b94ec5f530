/*
 * Reads the keys in an AI data file's header, loads a whole file into an AiState, and writes a
 * whole state out. Both reads open the file without waiting on a FIFO and close it on every
 * return; the write goes through replace_file. Outcomes come back as a FileFault, system errors by
 * number and content errors as text.
 */
#include "analysis_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>

#include "ai_file.h"
#include "ai_records.h"
#include "file_replace.h"

namespace tavrin {

namespace {

// Closes without a check, so it is made only once the open has succeeded.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

std::optional<ZobristKeys> read_file_keys(const std::string& path, FileFault& fault) {
    fault = {};
    const int fd = open_without_waiting(path.c_str(), O_RDONLY);
    if (fd < 0) {
        // A missing file leaves `fault` ok: no keys with an ok fault means that no file is there.
        if (errno != ENOENT) fault = {errno, "cannot open", {}};
        return std::nullopt;
    }
    const FdCloser closer{fd};
    RecordReader in(fd, ReadMode::whole_or_nothing);
    ZobristKeys keys;
    if (!in.read_header(keys)) {
        if (in.error_number() != 0) {
            fault = {in.error_number(), "cannot read", {}};
        } else {
            fault.fault = in.error();
        }
        return std::nullopt;
    }
    if (keys.all_zero()) {
        fault.fault = "its keys were never drawn (all zero)";
        return std::nullopt;
    }
    return keys;
}

FileFault write_whole(const AiState& ai, const std::string& path) {
    const int err = replace_file(path.c_str(), ReplaceMode::atomic_only, [&ai](int fd) {
        RecordWriter out(fd);
        out.header(ai.zob, static_cast<std::uint32_t>(ai.tt.size()));
        ai.tt.for_each([&out](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                              std::span<const Coord> moves) { out.record(key, value, flag, depth, moves); });
        if (out.finish()) return true;
        // replace_file reads errno after a false return, so the writer's own error number is put
        // there last.
        errno = out.error_number();
        return false;
    });
    if (err != 0) return {err, "cannot write", {}};
    return {};
}

FileFault read_whole(AiState& into, const std::string& path, StopRequest& stop) {
    const int fd = open_without_waiting(path.c_str(), O_RDONLY);
    if (fd < 0) return {errno, "cannot open", {}};
    const FdCloser closer{fd};
    LoadOptions options;
    options.stop = &stop;
    if (!load_from(into, fd, options).ok) return {0, {}, "not a whole AI data file"};
    return {};
}

}  // namespace tavrin
