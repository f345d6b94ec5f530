#include "ai_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "ai_records.h"
#include "file_replace.h"
#include "merge_rule.h"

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
    RecordBatch(TranspositionTable& tt, LoadMerge merge) : tt_(tt), merge_(merge) {}
    FileRecord& next() { return records_[n_]; }
    void commit() {
        tt_.prefetch(records_[n_].key);
        if (++n_ == BATCH) flush();
    }
    void flush() {
        for (std::size_t i = 0; i < n_; ++i) {
            const FileRecord& r = records_[i];
            if (merge_ == LoadMerge::deeper_wins) {
                const TTProbe p = tt_.probe(r.key);
                if (p.slot != nullptr && !incoming_wins(r.depth, r.flag, tt_.depth_of(*p.slot), p.slot->flag)) continue;
            }
            tt_.store(r.key, r.value, r.flag, r.depth, r.move_list());
        }
        n_ = 0;
    }

private:
    TranspositionTable& tt_;
    LoadMerge merge_;
    std::size_t n_ = 0;
    std::array<FileRecord, BATCH> records_;
};

}  // namespace

void save_bin(const AiState& ai, const char* path) {
    replace_file(path, ReplaceMode::atomic_or_in_place, [&ai](int fd) { return write_ai_data(ai, fd); });
}

LoadReport load_from(AiState& ai, int fd, const LoadOptions& options) {
    LoadReport rep;
    // A load takes every record; a program that bounds the table applies
    // its bound between decisions.
    const SlotLimitLifted unbounded(ai.tt);
    // The keys in use are overwritten as they are read; a failure from here
    // on leaves some of them the file's, and the caller starts afresh.
    RecordReader in(fd, ReadMode::up_to_the_fault, options.rules);
    in.watch(options.stop);
    if (in.read_header(ai.zob)) {
        // The table grows as the records come, by its own rule: no room is
        // made for what the count or the file's size claims, which a hostile
        // file sets at will (a count of 2^32 - 1 in a sparse file of any
        // size). Every record read whole reaches the table, also when a
        // later one faults.
        RecordBatch batch(ai.tt, options.merge);
        while (in.next(batch.next())) batch.commit();
        batch.flush();
        rep.ok = in.error().empty();
    }
    rep.stopped = in.stopped();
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
