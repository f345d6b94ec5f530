#include "ai_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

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

// Records that judge how many of a file's keys a table that holds entries
// lacks: enough for a share within a few per cent, few enough to cost
// nothing beside the file.
constexpr std::size_t SAMPLE_RECORDS = 1024;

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
        // Room for every record the file can hold, made once before the first:
        // a table that grew while records arrive in the order of their slots
        // (as a saved file has them) would take them into too few slots and
        // walk ever longer runs. The count alone is untrusted, so the room is
        // bounded by the bytes that follow; a file of repeated keys leaves the
        // room unused, which is handed back at the end.
        //
        // A table that already holds entries may hold many of the file's keys
        // too (a game program reloads the file it saved), and room for all of
        // them would cost a rehash up and another one down. The share of new
        // keys among the first records, which come in no order the table's
        // entries favour, stands for the rest; a wrong guess costs speed only.
        const std::uint64_t fit = in.records_that_fit();
        const bool empty = ai.tt.size() == 0;
        const auto sample = std::make_unique<std::array<FileRecord, SAMPLE_RECORDS>>();
        std::size_t n = 0;
        std::size_t fresh = 0;
        std::size_t spilled = 0;
        std::size_t spilled_moves = 0;
        for (; n < SAMPLE_RECORDS && in.next((*sample)[n]); ++n) {
            const FileRecord& r = (*sample)[n];
            const bool is_new = empty || ai.tt.probe(r.key).slot == nullptr;
            fresh += is_new;
            if (is_new && TranspositionTable::spills(r.depth, r.move_list())) {
                ++spilled;
                spilled_moves += r.move_count;
            }
        }
        // What k among the sample comes to over the whole file, with an eighth
        // to spare, never beyond most; the sample alone when it is all there is.
        const std::uint64_t rest = fit > n ? fit - n : 0;
        const auto share = [&](std::uint64_t k, std::uint64_t most) -> std::uint64_t {
            if (n < SAMPLE_RECORDS) return k;
            const std::uint64_t all = k + rest * k / n;
            return std::min(all + all / 8, most);
        };
        ai.tt.reserve(ai.tt.size() + (empty ? n + rest : share(fresh, n + rest)));
        // Spilled lists likewise, so that their store is not copied as it grows.
        ai.tt.reserve_spills(share(spilled, n + rest), share(spilled_moves, spilled_moves + rest * FILE_MAX_MOVES));
        for (std::size_t i = 0; i < n; ++i) {
            const FileRecord& r = (*sample)[i];
            ai.tt.store(r.key, r.value, r.flag, r.depth, r.move_list());
        }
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
