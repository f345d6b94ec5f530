#include "ai_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ai_records.h"
#include "file_replace.h"
#include "little_endian.h"

namespace tavrin {

namespace {

bool write_ai_data(const AiState& ai, int fd) {
    RecordWriter out(fd);
    out.header(ai.zob, static_cast<std::uint32_t>(ai.tt.size()));
    ai.tt.for_each([&out](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                          std::span<const Coord> moves) { out.record(key, value, flag, depth, moves); });
    return out.finish();
}

// The loader reads the file itself rather than through RecordReader: it
// merges every record up to a fault (the reader refuses a file whose count
// its size cannot hold before the first record), and it parses ahead in
// batches so that the slots of the next records are fetched meanwhile. The
// record layout is ai_records.h's.
//
// Reads a descriptor through a buffer of its own and hands out whole field
// groups; a record is a handful of small fields, parsed in place.
class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd) {}

    // n bytes, valid until the next call; nullptr when the file ends first
    // or a read fails.
    const std::uint8_t* take(std::size_t n) {
        if (end_ - pos_ < n && !refill(n)) return nullptr;
        const std::uint8_t* p = buf_.data() + pos_;
        pos_ += n;
        return p;
    }

private:
    bool refill(std::size_t n) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        while (end_ < n) {
            const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            end_ += static_cast<std::size_t>(r);
        }
        return true;
    }

    int fd_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::array<std::uint8_t, 1 << 18> buf_;
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Records parsed ahead of their insertion, so that the slots they land in
// are fetched while the next ones are parsed.
constexpr int BATCH = 16;

struct PendingRecord {
    std::uint64_t key;
    double value;
    std::uint8_t flag;
    std::int32_t depth;
    std::uint32_t n;
    Coord moves[FILE_MAX_MOVES];
};

class RecordBatch {
public:
    explicit RecordBatch(TranspositionTable& tt) : tt_(tt) {}
    PendingRecord& next() { return records_[n_]; }
    void commit() {
        tt_.prefetch(records_[n_].key);
        if (++n_ == BATCH) flush();
    }
    void flush() {
        for (int i = 0; i < n_; ++i) {
            const PendingRecord& r = records_[i];
            tt_.store(r.key, r.value, r.flag, r.depth, std::span<const Coord>(r.moves, r.n));
        }
        n_ = 0;
    }

private:
    TranspositionTable& tt_;
    int n_ = 0;
    PendingRecord records_[BATCH];
};

// How many more records the rest of the file can hold, whatever its count
// says; nothing when its size is unknown (a pipe or a device).
std::size_t records_that_fit(int fd, std::uint32_t count) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(FILE_HEADER_BYTES)) return 0;
    const auto rest = static_cast<std::size_t>(st.st_size) - FILE_HEADER_BYTES;
    return std::min<std::size_t>(count, rest / FILE_RECORD_HEAD_BYTES);
}

bool read_records(FileReader& in, TranspositionTable& tt, std::uint32_t count) {
    RecordBatch batch(tt);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = in.take(FILE_RECORD_HEAD_BYTES);
        if (p == nullptr) break;
        PendingRecord& r = batch.next();
        const RecordHead head = decode_record_head(p);
        r.key = head.key;
        r.value = head.value;
        r.flag = head.flag;
        r.depth = head.depth;
        r.n = head.move_count;
        // Taken as unsigned, so a negative count is refused too.
        if (r.n > FILE_MAX_MOVES) break;
        if (r.n > 0) {
            p = in.take(FILE_MOVE_BYTES * r.n);
            if (p == nullptr) break;
            for (std::uint32_t j = 0; j < r.n; ++j, p += FILE_MOVE_BYTES)
                r.moves[j] = decode_move(p);
        }
        // A record reaches the table only once all of its bytes were read.
        batch.commit();
        if (i + 1 == count) {
            batch.flush();
            return true;
        }
    }
    batch.flush();
    return count == 0;
}

}  // namespace

void save_bin(const AiState& ai, const char* path) {
    replace_file(path, ReplaceMode::atomic_or_in_place, [&ai](int fd) { return write_ai_data(ai, fd); });
}

bool load_bin(AiState& ai, const char* path) {
    const int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) return false;
    const FdCloser closer{fd};
    FileReader in(fd);

    // The magic field is six bytes, the five letters and a terminating zero.
    // Only the letters name the format: the sixth byte has never been
    // checked, so a file with anything there still loads.
    const std::uint8_t* p = in.take(FILE_MAGIC.size());
    if (p == nullptr || std::memcmp(p, FILE_MAGIC.data(), 5) != 0) return false;
    p = in.take(12);
    if (p == nullptr) return false;
    for (int i = 0; i < 3; ++i)
        if (get_i32(p + 4 * i) != FILE_VERSION[i]) return false;
    // The keys in use are overwritten as they are read; a failure from here
    // on leaves some of them the file's, and the caller starts afresh.
    for (auto* keys : {&ai.zob.zob_b, &ai.zob.zob_w}) {
        p = in.take(512);
        if (p == nullptr) return false;
        for (int i = 0; i < 64; ++i) (*keys)[i] = get_u64(p + 8 * i);
    }
    p = in.take(20);
    if (p == nullptr) return false;
    ai.zob.zob_player_b = get_u64(p);
    ai.zob.zob_player_w = get_u64(p + 8);
    const std::uint32_t count = get_u32(p + 16);

    // Room for every record the file can hold, made once before the first:
    // a table that grew while records arrive in the order of their slots
    // (as a saved file has them) would take them into too few slots and
    // walk ever longer runs. The count alone is untrusted, so the room is
    // bounded by the bytes that follow; a file of repeated keys leaves the
    // room unused, which is handed back at the end.
    ai.tt.reserve(ai.tt.size() + records_that_fit(fd, count));
    const bool ok = read_records(in, ai.tt, count);
    ai.tt.shrink_to_fit();
    return ok;
}

void load_or_start_afresh(AiState& ai, const char* path) {
    if (!load_bin(ai, path)) ai.start_afresh();
}

}  // namespace tavrin
