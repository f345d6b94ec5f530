#include "ai_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>

#include "ai_records.h"
#include "file_replace.h"

namespace tavrin {

namespace {

bool write_ai_data(const AiState& ai, int fd) {
    RecordWriter out(fd);
    out.header(ai.zob, static_cast<std::uint32_t>(ai.tt.size()));
    ai.tt.for_each([&out](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                          std::span<const Coord> moves) { out.record(key, value, flag, depth, moves); });
    return out.finish();
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Records read ahead of their insertion, so that the slots they land in are
// fetched while the next ones are read.
constexpr std::size_t BATCH = 16;

class RecordBatch {
public:
    explicit RecordBatch(TranspositionTable& tt) : tt_(tt) {}
    FileRecord& next() { return records_[n_]; }
    void commit() {
        tt_.prefetch(records_[n_].key);
        if (++n_ == BATCH) flush();
    }
    void flush() {
        for (std::size_t i = 0; i < n_; ++i) {
            const FileRecord& r = records_[i];
            tt_.store(r.key, r.value, r.flag, r.depth, r.move_list());
        }
        n_ = 0;
    }

private:
    TranspositionTable& tt_;
    std::size_t n_ = 0;
    std::array<FileRecord, BATCH> records_;
};

// Every record read whole reaches the table, also when a later one faults.
bool merge_records(RecordReader& in, TranspositionTable& tt) {
    RecordBatch batch(tt);
    while (in.next(batch.next())) batch.commit();
    batch.flush();
    return in.error().empty();
}

}  // namespace

void save_bin(const AiState& ai, const char* path) {
    replace_file(path, ReplaceMode::atomic_or_in_place, [&ai](int fd) { return write_ai_data(ai, fd); });
}

LoadReport load_from(AiState& ai, int fd) {
    LoadReport rep;
    // The keys in use are overwritten as they are read; a failure from here
    // on leaves some of them the file's, and the caller starts afresh.
    RecordReader in(fd, ReadMode::up_to_the_fault);
    if (in.read_header(ai.zob)) {
        // Room for every record the file can hold, made once before the
        // first: a table that grew while records arrive in the order of
        // their slots (as a saved file has them) would take them into too
        // few slots and walk ever longer runs. The count alone is
        // untrusted, so the room is bounded by the bytes that follow; a
        // file of repeated keys leaves the room unused, which is handed
        // back at the end.
        ai.tt.reserve(ai.tt.size() + in.records_that_fit());
        rep.ok = merge_records(in, ai.tt);
        ai.tt.shrink_to_fit();
    }
    rep.fault = in.error();
    rep.error_number = in.error_number();
    return rep;
}

bool load_bin(AiState& ai, const char* path) {
    const int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) return false;
    const FdCloser closer{fd};
    return load_from(ai, fd).ok;
}

void load_or_start_afresh(AiState& ai, const char* path) {
    if (!load_bin(ai, path)) ai.start_afresh();
}

}  // namespace tavrin
