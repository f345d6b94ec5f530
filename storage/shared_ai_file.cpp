#include "shared_ai_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "ai_file.h"
#include "ai_records.h"
#include "file_lock.h"
#include "file_replace.h"
#include "merge_rule.h"
#include "size_limit.h"
#include "table_summary.h"

namespace tavrin {

namespace {

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{true, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileIdentity identity_at(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? identity_of(st) : FileIdentity{};
}

FileIdentity identity_of_fd(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? identity_of(st) : FileIdentity{};
}

std::string errno_text(int err) { return std::strerror(err); }

// Renames a faulty file out of the way without replacing anything there: the
// first free one of NAME.damaged-STAMP, -2, -3 ... Empty when it cannot.
std::string keep_faulty(const std::string& target, int& err) {
    const std::string base = damaged_name(target, static_cast<std::int64_t>(std::time(nullptr)));
    for (int n = 1; n < 1000; ++n) {
        const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) break;
        // A file system without RENAME_NOREPLACE: a hard link fails on a
        // name that is taken, as the rename should.
        if (::link(target.c_str(), name.c_str()) == 0) {
            ::unlink(target.c_str());
            return name;
        }
        if (errno == EEXIST) continue;
        break;
    }
    err = errno != 0 ? errno : EIO;
    return {};
}

// Records read ahead of their merge, so that the slots they land in are
// fetched while the next ones are read.
constexpr std::size_t BATCH = 16;

struct MergeResult {
    bool ok = false;
    bool other_keys = false;
    std::string fault;
    int error_number = 0;
    std::uint64_t merged_in = 0;
};

// Every record of the file whose key is new to the table, or that is worth
// more than the table's entry (storage/merge_rule.h), goes into the table.
// A file under other keys is left unread: its entries mean other positions.
// Never skipped for a file that looks unchanged since this process last
// read or wrote it: the table may have lost depth since (a search stores
// its own, shallower result over a deep bound that did not settle the
// position), and only the file still has the deeper entry.
MergeResult merge_file_into(AiState& ai, int fd) {
    MergeResult res;
    // Every entry the file holds goes into what the save writes: a slot
    // limit refusing one would drop it from the file.
    const SlotLimitLifted unbounded(ai.tt);
    RecordReader in(fd, ReadMode::whole_or_nothing, FileRules::exact);
    ZobristKeys keys;
    if (!in.read_header(keys)) {
        res.fault = in.error();
        res.error_number = in.error_number();
        return res;
    }
    if (keys != ai.zob) {
        res.other_keys = true;
        return res;
    }
    std::array<FileRecord, BATCH> batch;
    std::size_t n = 0;
    const auto flush = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            const FileRecord& r = batch[i];
            const TTProbe p = ai.tt.probe(r.key);
            if (p.slot != nullptr && !incoming_wins(r.depth, r.flag, ai.tt.depth_of(*p.slot), p.slot->flag)) continue;
            ai.tt.store(r.key, r.value, r.flag, r.depth, r.move_list());
            ++res.merged_in;
        }
        n = 0;
    };
    while (in.next(batch[n])) {
        ai.tt.prefetch(batch[n].key);
        if (++n == BATCH) flush();
    }
    flush();
    res.fault = in.error();
    res.error_number = in.error_number();
    res.ok = res.fault.empty();
    return res;
}

struct Written {
    int err = 0;
    std::uint64_t entries = 0;
    std::uint64_t fingerprint = 0;
};

// The table through the size limit: a counting pass for the header, then the
// writing pass, which also takes the fingerprint of the whole table.
Written write_table(const AiState& ai, const std::string& target, std::uint64_t limit_bytes, ReplaceMode mode,
                    std::uint64_t& dropped) {
    const SizeLimit plan(ai.tt, limit_bytes);
    std::uint64_t kept = ai.tt.size();
    if (plan.limits()) {
        SizeLimit counter = plan;
        kept = 0;
        ai.tt.for_each([&](std::uint64_t, double, std::uint8_t flag, std::int32_t depth, std::span<const Coord> m) {
            kept += counter.keep(depth, flag, m.size());
        });
    }
    dropped = ai.tt.size() - kept;
    Written w;
    w.entries = kept;
    if (kept > std::numeric_limits<std::uint32_t>::max()) {
        w.err = EFBIG;
        return w;
    }
    w.err = replace_file(target.c_str(), mode, [&](int fd) {
        SizeLimit filter = plan;
        RecordWriter out(fd);
        out.header(ai.zob, static_cast<std::uint32_t>(kept));
        std::uint64_t fp = 0;
        ai.tt.for_each([&](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                           std::span<const Coord> moves) {
            fp += entry_hash(key, value, flag, depth, moves.first(std::min<std::size_t>(moves.size(), FILE_MAX_MOVES)));
            if (filter.keep(depth, flag, moves.size())) out.record(key, value, flag, depth, moves);
        });
        w.fingerprint = fp;
        if (out.finish()) return true;
        errno = out.error_number();
        return false;
    });
    return w;
}

// Under the lock: makes the missing file, empty but for this run's keys.
bool create_missing(const AiState& ai, const std::string& target, SyncState& state) {
    std::uint64_t dropped = 0;
    const Written w = write_table(ai, target, 0, ReplaceMode::atomic_only, dropped);
    if (w.err != 0) return false;
    state.table_known = true;
    state.fingerprint = w.fingerprint;
    return true;
}

}  // namespace

std::string damaged_name(const std::string& target, std::int64_t when) {
    const std::time_t t = static_cast<std::time_t>(when);
    struct tm local;
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return target + ".damaged-" + stamp;
}

SharedLoad load_shared(AiState& ai, const std::string& path, bool saves, SyncState& state, StopRequest* stop) {
    SharedLoad out;
    state = SyncState{};
    state.target = resolve_links(path);
    const std::string& target = state.target;
    const auto stopped = [&] {
        ai.start_afresh();
        out = SharedLoad{};
        out.stopped = true;
        return out;
    };
    // The shared lock only while reading: the exclusive one below, taken
    // by this process, would wait for it.
    std::optional<FileLock> reading;
    if (!target.empty()) {
        reading.emplace(target, LockMode::shared_if_present, stop);
        if (reading->stopped()) return stopped();
    }
    Fd fd(target.empty() ? -1 : open_without_waiting(target.c_str(), O_RDONLY));
    if (fd.fd < 0) {
        const int err = target.empty() ? ENOENT : errno;
        reading.reset();
        ai.start_afresh();
        if (err != ENOENT) {
            out.existed = true;
            out.fault = "cannot be read: " + errno_text(err);
            return out;
        }
        if (saves) {
            FileLock lock(target, LockMode::exclusive, stop);
            if (lock.stopped()) return stopped();
            struct stat st;
            bool exists = false;
            if (lock.error() == 0 && target_state(target, st, exists) == 0) {
                if (!exists)
                    out.created = create_missing(ai, target, state);
                else if (S_ISREG(st.st_mode))
                    return load_shared(ai, path, saves, state, stop);  // another run made it meanwhile
            }
        }
        return out;
    }
    out.existed = true;
    const FileIdentity seen = identity_of_fd(fd.fd);
    const LoadReport rep = load_from(ai, fd.fd, LoadOptions{FileRules::exact, LoadMerge::deeper_wins, stop});
    reading.reset();
    if (rep.stopped) return stopped();
    if (rep.ok) {
        out.loaded = true;
        out.entries = ai.tt.size();
        state.table_known = true;
        state.fingerprint = summarize_table(ai.tt).fingerprint;
        return out;
    }
    ai.start_afresh();
    out.fault = rep.fault;
    struct stat st;
    // Only a fault of the content is kept aside; a failed read may be the
    // disk's, and the file whole.
    if (!saves || rep.error_number != 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
    FileLock lock(target, LockMode::exclusive, stop);
    if (lock.stopped()) {
        // The fault stands; the file stays where it is.
        out.stopped = true;
        return out;
    }
    if (lock.error() != 0) return out;
    // Still the file that was read, and not one another run put there since.
    if (!(identity_at(target) == seen)) return out;
    int err = 0;
    out.kept_as = keep_faulty(target, err);
    if (!out.kept_as.empty()) out.created = create_missing(ai, target, state);
    return out;
}

int lock_for_save(const std::string& path, int& err) {
    const std::string target = resolve_links(path);
    if (target.empty()) {
        err = ENOENT;
        return -1;
    }
    FileLock lock(target);
    err = lock.error();
    return err == 0 ? lock.release() : -1;
}

SharedSave save_shared(AiState& ai, const std::string& path, std::uint64_t limit_bytes, SyncState& state,
                       bool lock_held) {
    SharedSave out;
    const std::string target = resolve_links(path);
    if (target.empty()) {
        out.reason = "an empty path names no file";
        return out;
    }
    if (target != state.target) {
        state = SyncState{};
        state.target = target;
    }
    struct stat st;
    bool exists = false;
    if (const int refused = target_state(target, st, exists); refused != 0) {
        out.reason = "it cannot be replaced: " + errno_text(refused);
        return out;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        out.reason = "it is a directory";
        return out;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or a pipe: written in place, nothing to merge or lock.
        const Written w = write_table(ai, target, limit_bytes, ReplaceMode::atomic_or_device, out.dropped);
        out.ok = out.written = w.err == 0;
        out.entries = w.entries;
        if (w.err != 0) out.reason = "not written: " + errno_text(w.err);
        return out;
    }

    if (state.table_known && exists && (limit_bytes == 0 || static_cast<std::uint64_t>(st.st_size) <= limit_bytes) &&
        summarize_table(ai.tt).fingerprint == state.fingerprint) {
        // Nothing learnt since the table and the file last met: whatever the
        // file holds now (what other runs added) stays as it is.
        out.ok = true;
        out.entries = ai.tt.size();
        return out;
    }

    std::optional<FileLock> lock;
    if (!lock_held) {
        lock.emplace(target);
        if (lock->error() != 0) {
            out.reason = "cannot lock it (" + lock->path() + "): " + errno_text(lock->error());
            return out;
        }
    }
    out.temporaries_removed = remove_dead_temporaries(target);

    // Under the lock, what is there now: no other writer replaces it until
    // this save has.
    if (const int refused = target_state(target, st, exists); refused != 0) {
        out.reason = "it cannot be replaced: " + errno_text(refused);
        return out;
    }
    if (exists) {
        Fd fd(open_without_waiting(target.c_str(), O_RDONLY));
        if (fd.fd < 0) {
            out.reason = "cannot read it to merge: " + errno_text(errno);
            return out;
        }
        const MergeResult m = merge_file_into(ai, fd.fd);
        out.merged_in = m.merged_in;
        if (m.other_keys) {
            out.reason =
                "it now holds other keys than this run's (it was replaced since the run began), "
                "so it was left as it is";
            return out;
        }
        if (!m.ok && m.error_number != 0) {
            out.reason = "cannot read it to merge: " + m.fault;
            return out;
        }
        if (!m.ok) {
            // Damaged since this run read it: kept aside, what it held
            // whole is in the table.
            int err = 0;
            out.kept_as = keep_faulty(target, err);
            if (out.kept_as.empty()) {
                out.reason = "it is damaged (" + m.fault + ") and cannot be renamed aside: " + errno_text(err);
                return out;
            }
        }
    }

    const Written w = write_table(ai, target, limit_bytes, ReplaceMode::atomic_only, out.dropped);
    if (w.err != 0) {
        out.reason = w.err == EFBIG ? "the table has more entries than the file's 32-bit count can hold"
                                    : "not written: " + errno_text(w.err);
        return out;
    }
    out.ok = out.written = true;
    out.entries = w.entries;
    out.file_bytes = identity_at(target).bytes;
    state.table_known = true;
    state.fingerprint = w.fingerprint;
    return out;
}

}  // namespace tavrin
