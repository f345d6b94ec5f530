#include "ai_data_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "../engine/bound_flag.h"
#include "../engine/zobrist.h"
#include "ai_records.h"
#include "file_lock.h"
#include "file_replace.h"
#include "last_record_index.h"
#include "merge_rule.h"
#include "record_sanity.h"

namespace tavrin {

namespace {

// An input held open from its first reading to its last, so a save that
// replaces it meanwhile cannot change what the second pass reads.
class InputFile {
public:
    InputFile(std::string path, StopRequest& stop) : path_(std::move(path)), stop_(stop) {
        fd_ = open_without_waiting(path_.c_str(), O_RDONLY);
        if (fd_ < 0) system_fault("cannot open");
        struct stat st;
        if (::fstat(fd_, &st) != 0) system_fault("cannot stat");
        if (!S_ISREG(st.st_mode)) throw DataFileError(path_, "not a regular file");
        bytes_ = static_cast<std::uint64_t>(st.st_size);
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // A reader from the first byte, its header read and checked; on a second
    // pass the header must be the one the first pass read.
    std::unique_ptr<RecordReader> reader() {
        if (::lseek(fd_, 0, SEEK_SET) != 0) system_fault("cannot seek");
        auto r = std::make_unique<RecordReader>(fd_, ReadMode::whole_or_nothing, FileRules::exact);
        r->watch(&stop_);
        ZobristKeys keys;
        if (!r->read_header(keys)) fault(*r);
        if (seen_header_ && (keys != keys_ || r->count() != count_))
            throw DataFileError(path_, "the file changed while it was being read");
        keys_ = keys;
        count_ = r->count();
        seen_header_ = true;
        return r;
    }

    // The keys of the header, once a reader has read it.
    const ZobristKeys& keys() const { return keys_; }

    [[noreturn]] void fault(const RecordReader& r) const {
        if (r.stopped()) throw ToolStopped();
        throw DataFileError(path_, r.error(), r.error_number());
    }

    // After the last record of a pass: a reader that stopped early faulted.
    void check_end(const RecordReader& r) const {
        if (!r.error().empty()) fault(r);
    }

    const std::string& path() const { return path_; }
    std::uint64_t bytes() const { return bytes_; }
    bool is(const struct stat& st) const { return st.st_dev == device_ && st.st_ino == inode_; }

private:
    [[noreturn]] void system_fault(const char* what) const {
        const int err = errno;
        throw DataFileError(path_, std::string(what) + ": " + std::strerror(err), err);
    }

    std::string path_;
    StopRequest& stop_;
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool seen_header_ = false;
    ZobristKeys keys_;
    std::uint32_t count_ = 0;
};

// The lock of the file a tool writes (storage/file_lock.h), the one a game's
// save takes: held from before the tool reads what the file holds to after
// its result has replaced it. A path that no writer may replace (a link
// loop) is refused, before the lock and again under it; exists() and stat()
// tell what is there once the lock is held.
class WriteLock {
public:
    WriteLock(const std::string& path, StopRequest& stop) : target_(resolve_links(path)) {
        if (target_.empty()) throw DataFileError(path, "an empty path names no file", ENOENT);
        refuse_unreplaceable(path);
        lock_.emplace(target_, LockMode::exclusive, &stop);
        if (lock_->stopped()) throw ToolStopped();
        if (lock_->error() != 0) {
            throw DataFileError(path,
                                std::string("cannot write: ") + std::strerror(lock_->error()) + " (taking its lock " +
                                    lock_->path() + ")",
                                lock_->error());
        }
        refuse_unreplaceable(path);
    }
    bool exists() const { return exists_; }
    const struct stat& stat() const { return st_; }

private:
    void refuse_unreplaceable(const std::string& path) {
        if (const int refused = target_state(target_, st_, exists_); refused != 0)
            throw DataFileError(path, std::string("cannot be replaced: ") + std::strerror(refused), refused);
    }

    std::string target_;
    std::optional<FileLock> lock_;
    struct stat st_ {};
    bool exists_ = false;
};

bool is_set(const std::vector<std::uint64_t>& bits, std::uint64_t i) { return (bits[i / 64] >> (i % 64)) & 1; }

// Entry counts by depth: a flat array over the depths a search stores, a map
// for whatever else a file may carry.
class DepthCounts {
public:
    void add(std::int32_t depth, bool exact) {
        Count& c = (depth >= 0 && depth < FLAT) ? flat_[depth] : other_[depth];
        ++c.all;
        c.exact += exact;
    }
    struct Count {
        std::uint64_t all = 0;
        std::uint64_t exact = 0;
    };
    // Deepest first.
    std::vector<std::pair<std::int32_t, Count>> descending() const {
        std::vector<std::pair<std::int32_t, Count>> out;
        for (auto it = other_.rbegin(); it != other_.rend() && it->first >= FLAT; ++it) out.emplace_back(*it);
        for (std::int32_t d = FLAT - 1; d >= 0; --d)
            if (flat_[d].all != 0) out.emplace_back(d, flat_[d]);
        for (auto it = other_.rbegin(); it != other_.rend(); ++it)
            if (it->first < 0) out.emplace_back(*it);
        return out;
    }

private:
    static constexpr std::int32_t FLAT = 256;
    std::array<Count, FLAT> flat_{};
    std::map<std::int32_t, Count> other_;
};

void count_record(FileSummary& s, const FileRecord& r, DepthCounts& depths) {
    depths.add(r.depth, false);
    ++s.by_flag[r.flag];
    ++s.by_move_count[r.move_count];
    const bool value_ok = value_is_sound(r.value);
    const bool moves_ok = moves_on_board(r.move_list());
    s.invalid_values += !value_ok;
    s.moves_off_board += !moves_ok;
    s.invalid += !(value_ok && moves_ok);
}

void fill_depths(FileSummary& s, const DepthCounts& depths) {
    s.by_depth.clear();
    for (const auto& [d, c] : depths.descending()) s.by_depth[d] = c.all;
}

std::uint64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Writes `path` through `body`, which throws DataFileError on a fault of an
// input it reads; that fault is the one reported. A stop (ToolStopped from
// the body, or once the result is synced) leaves the file as it was.
void write_atomically(const std::string& path, StopRequest& stop, const std::function<void(RecordWriter&)>& body) {
    std::optional<DataFileError> input_fault;
    const int err = replace_file(
        path.c_str(), ReplaceMode::atomic_only,
        [&](int fd) {
            RecordWriter out(fd);
            try {
                body(out);
            } catch (const DataFileError& e) {
                input_fault = e;
                return false;
            }
            if (out.finish()) return true;
            errno = out.error_number();
            return false;
        },
        &stop);
    if (input_fault) throw *input_fault;
    if (err == ECANCELED && stop.stopped()) throw ToolStopped();
    if (err != 0) throw DataFileError(path, std::string("cannot write: ") + std::strerror(err), err);
}

}  // namespace

FileSummary summarize(const std::string& path, StopRequest& stop) {
    InputFile in(path, stop);
    FileSummary s;
    s.file_bytes = in.bytes();
    auto reader = in.reader();
    s.keys_drawn = !in.keys().all_zero();
    s.records = reader->count();
    LastRecordIndex index(reader->count());
    DepthCounts depths;
    FileRecord r;
    while (reader->next(r)) {
        index.add(r.key);
        count_record(s, r, depths);
    }
    in.check_end(*reader);
    s.entries = index.keys();
    if (s.entries != s.records) {
        // Rare (save writes each key once): count again, the last record of
        // each key only.
        const auto last = index.last_of_each_key();
        FileSummary again;
        DepthCounts d2;
        reader = in.reader();
        for (std::uint64_t i = 0; reader->next(r); ++i)
            if (is_set(last, i)) count_record(again, r, d2);
        in.check_end(*reader);
        s.by_flag = again.by_flag;
        s.by_move_count = again.by_move_count;
        s.invalid_values = again.invalid_values;
        s.moves_off_board = again.moves_off_board;
        s.invalid = again.invalid;
        depths = d2;
    }
    fill_depths(s, depths);
    return s;
}

PruneReport prune(const std::string& path, const PruneLimits& limits, StopRequest& stop) {
    // A file that cannot be opened, or whose header is refused, is refused
    // before a lock file is made beside it.
    InputFile(path, stop).reader();
    // What the file holds under the lock is what is pruned: a save waiting
    // meanwhile merges into the result.
    const WriteLock lock(path, stop);
    InputFile in(path, stop);
    PruneReport rep;
    rep.bytes_before = in.bytes();
    auto reader = in.reader();
    const ZobristKeys keys = in.keys();
    rep.records_before = reader->count();
    LastRecordIndex index(reader->count());
    // Depth and exactness of every record: 5 bytes each, against the cost
    // of a third pass over the file.
    std::vector<std::int32_t> depth_of;
    // 1 exact, 0 other, 2 dropped as not sound (with drop_invalid).
    std::vector<std::uint8_t> exact_of;
    depth_of.reserve(reader->count());
    exact_of.reserve(reader->count());
    FileRecord r;
    while (reader->next(r)) {
        index.add(r.key);
        depth_of.push_back(r.depth);
        exact_of.push_back(limits.drop_invalid && !entry_is_sound(r.value, r.move_list()) ? 2 : r.flag == FLAG_EXACT);
    }
    in.check_end(*reader);
    rep.entries_before = index.keys();
    const auto last = index.last_of_each_key();
    const auto deep_enough = [&](std::int32_t d) { return !limits.min_depth || d >= *limits.min_depth; };

    DepthCounts counts;
    for (std::uint64_t i = 0; i < depth_of.size(); ++i)
        if (is_set(last, i) && deep_enough(depth_of[i]) && exact_of[i] != 2) counts.add(depth_of[i], exact_of[i] == 1);
    depth_of = {};
    exact_of = {};

    // The cut: every kept entry is deeper than cut_depth, or at it and among
    // the first `exact_quota` exact ones or the first `bound_quota` others
    // there.
    std::optional<std::int32_t> cut_depth;
    std::uint64_t exact_quota = 0, bound_quota = 0;
    std::uint64_t kept = 0;
    std::uint64_t room = limits.max_entries.value_or(std::numeric_limits<std::uint64_t>::max());
    for (const auto& [d, c] : counts.descending()) {
        if (c.all <= room) {
            room -= c.all;
            kept += c.all;
            continue;
        }
        cut_depth = d;
        if (room > 0) rep.split_depth = d;
        exact_quota = std::min(room, c.exact);
        bound_quota = room - exact_quota;
        kept += room;
        break;
    }
    rep.entries_after = kept;
    if (kept == rep.records_before) {
        rep.bytes_after = rep.bytes_before;
        return rep;
    }

    write_atomically(path, stop, [&](RecordWriter& out) {
        out.header(keys, static_cast<std::uint32_t>(kept));
        auto rd = in.reader();
        FileRecord rec;
        std::uint64_t exact_left = exact_quota, bound_left = bound_quota;
        for (std::uint64_t i = 0; rd->next(rec); ++i) {
            if (!is_set(last, i) || !deep_enough(rec.depth)) continue;
            if (limits.drop_invalid && !entry_is_sound(rec.value, rec.move_list())) continue;
            if (cut_depth) {
                if (rec.depth < *cut_depth) continue;
                if (rec.depth == *cut_depth) {
                    std::uint64_t& left = rec.flag == FLAG_EXACT ? exact_left : bound_left;
                    if (left == 0) continue;
                    --left;
                }
            }
            out.record(rec);
        }
        in.check_end(*rd);
    });
    rep.rewritten = true;
    rep.bytes_after = file_size(path);
    return rep;
}

MergeReport merge(const std::string& out, std::span<const std::string> inputs, bool force, StopRequest& stop) {
    if (inputs.empty()) throw DataFileError(out, "no input files");
    // Every input is opened under the lock, so that one that is `out`
    // itself is read as it is now, with whatever a save put there before.
    for (const std::string& p : inputs) InputFile(p, stop).reader();  // refused before a lock file is made
    const WriteLock lock(out, stop);
    std::vector<std::unique_ptr<InputFile>> files;
    for (const std::string& p : inputs) files.push_back(std::make_unique<InputFile>(p, stop));
    MergeReport rep;
    std::size_t first = 0;  // files[first] is inputs[0]
    if (lock.exists() && std::none_of(files.begin(), files.end(), [&](const auto& f) { return f->is(lock.stat()); })) {
        files.insert(files.begin(), std::make_unique<InputFile>(out, stop));
        rep.merged_out = true;
        first = 1;
    }
    std::vector<std::unique_ptr<RecordReader>> readers;
    std::uint64_t expected = 0;
    for (const auto& file : files) {
        readers.push_back(file->reader());
        expected += readers.back()->count();
        if (expected > LastRecordIndex::MAX_RECORDS) {
            throw DataFileError(file->path(), "the inputs up to this one hold " + std::to_string(expected) +
                                                  " records, more than one merge takes (" +
                                                  std::to_string(LastRecordIndex::MAX_RECORDS) + ")");
        }
    }
    const ZobristKeys keys = files[first]->keys();
    if (rep.merged_out && files[0]->keys() != keys) {
        // Its entries would be lost to every search under the keys written.
        throw DataFileError(out, "it holds other keys than " + inputs[0] +
                                     ", and a merge keeps what the file it writes holds: give it as the first "
                                     "input, or another file to write");
    }
    for (std::size_t f = first + 1; f < files.size(); ++f)
        if (files[f]->keys() != keys) rep.other_keys.push_back(f - first);

    // Within one input the last record of a key is its entry, as init keeps
    // it; across inputs the merge rule picks.
    LastRecordIndex index(expected);
    FileRecord r;
    for (std::size_t f = 0; f < files.size(); ++f) {
        index.start_group();
        while (readers[f]->next(r)) index.add_ranked(r.key, merge_rank(r.depth, r.flag));
        files[f]->check_end(*readers[f]);
        readers[f].reset();
    }
    // Refused once every input is known whole, so that a damaged one is
    // named first.
    if (!rep.other_keys.empty() && !force) return rep;
    rep.records_in = index.records();
    rep.entries_out = index.keys();
    if (rep.entries_out > std::numeric_limits<std::uint32_t>::max()) {
        throw DataFileError(out, "the merged table has " + std::to_string(rep.entries_out) +
                                     " entries, more than the file's 32-bit entry count can hold");
    }
    const auto last = index.last_of_each_key();

    write_atomically(out, stop, [&](RecordWriter& w) {
        w.header(keys, static_cast<std::uint32_t>(rep.entries_out));
        std::uint64_t i = 0;
        for (auto& file : files) {
            auto rd = file->reader();
            FileRecord rec;
            for (; rd->next(rec); ++i)
                if (is_set(last, i)) w.record(rec);
            file->check_end(*rd);
        }
    });
    rep.bytes_out = file_size(out);
    rep.written = true;
    return rep;
}

std::uint64_t new_with_keys_of(const std::string& out, const std::string& keys_from, StopRequest& stop) {
    InputFile in(keys_from, stop);
    in.reader();
    const ZobristKeys keys = in.keys();
    const WriteLock lock(out, stop);
    struct stat st;
    if (::lstat(out.c_str(), &st) == 0) throw DataFileError(out, "exists already: give a new file", EEXIST);
    write_atomically(out, stop, [&](RecordWriter& w) { w.header(keys, 0); });
    return file_size(out);
}

}  // namespace tavrin
