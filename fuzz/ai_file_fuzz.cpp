// libFuzzer target for the reading of the AI data file: the streaming codec
// (RecordReader) and the loader on top of it (load_bin), which the file tools
// and init share.
//
// Each input is taken as the bytes of an AI data file and checked against an
// independent reference parse written here from the file layout:
//   - read checked (the file tools' way), the codec accepts exactly the files
//     the reference accepts, hands out the same fields of every record in
//     order, and names any fault in one line; writing the keys and records
//     back through RecordWriter gives the input's bytes up to the end of its
//     last record (the sixth magic byte, which no reader checks, as zero);
//   - read with the game program's rules (FileRules::exact), it accepts
//     those files only when nothing follows their last record;
//   - read up to the fault (the loader's way), it hands out every record
//     that stands whole before the fault; an entry count that the bytes
//     after the header cannot hold at 25 a record is refused before any;
//   - load_bin returns true exactly when the reference accepts, and what it
//     left behind is checked only through save_bin's output, so the check
//     holds whatever structure backs the table: a save lists every complete
//     record that was read (the last one of each key) and nothing else, each
//     key once, and the keys are the file's where their group of keys (black's
//     64, white's 64, the side-to-move keys with the count) stands whole, the
//     earlier ones elsewhere;
//   - half of the inputs are merged into a table that already holds a few
//     entries, loaded beforehand from a fixed file: their keys are ones the
//     seeds use, so records replace entries as well as add them;
//   - after a successful load the saved file loads again into an empty state
//     and saves the same keys and records.
// Reads out of bounds and oversized allocations are the sanitizers' and
// libFuzzer's -malloc_limit_mb to catch.
//
// Half of the mutations know the layout: the 1040 key bytes of the header
// would otherwise take most of libFuzzer's byte-level mutations, and the
// interesting values (a move count one past the limit, an entry count one
// more than the records present, a cut at a record or key-group boundary, a
// repeated key) are single edits at offsets a byte mutator rarely hits.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/ai_state.h"
#include "storage/ai_file.h"
#include "storage/ai_file_format.h"
#include "storage/ai_records.h"

// libFuzzer's own mutator, offered to custom mutators.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

struct Record {
    std::uint64_t value_bits;
    std::uint8_t flag;
    std::int32_t depth;
    std::vector<std::pair<std::int32_t, std::int32_t>> moves;
    friend bool operator==(const Record& a, const Record& b) {
        return std::tie(a.value_bits, a.flag, a.depth, a.moves) == std::tie(b.value_bits, b.flag, b.depth, b.moves);
    }
};

struct Parsed {
    bool ok = false;
    // The keys of the groups that stand whole, in file order: 0, 64, 128 or
    // all 130.
    std::vector<std::uint64_t> keys;
    std::vector<std::pair<std::uint64_t, Record>> records;  // complete records in file order
    std::uint32_t count = 0;
    std::size_t end = 0;  // offset just past the last byte used, when ok

    std::map<std::uint64_t, Record> last_of_each_key() const {
        std::map<std::uint64_t, Record> out;
        for (const auto& [key, r] : records) out[key] = r;
        return out;
    }
};

class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool take(std::size_t n, const std::uint8_t*& out) {
        if (size_ - pos_ < n) return false;
        out = data_ + pos_;
        pos_ += n;
        return true;
    }
    template <typename T>
    bool le(T& v) {
        const std::uint8_t* p;
        if (!take(sizeof(T), p)) return false;
        std::uint64_t u = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        v = static_cast<T>(u);
        return true;
    }
    std::size_t left() const { return size_ - pos_; }
    std::size_t pos() const { return pos_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

Parsed parse(const std::uint8_t* data, std::size_t size) {
    Parsed out;
    Cursor in(data, size);
    const std::uint8_t* magic;
    if (!in.take(6, magic) || std::memcmp(magic, "TAVRN", 5) != 0) return out;
    for (std::int32_t expected : {0, 1, 0}) {
        std::int32_t v;
        if (!in.le(v) || v != expected) return out;
    }
    // Black's 64, white's 64, then the two side-to-move keys with the count:
    // each group is the file's only when it stands whole.
    for (int group = 0; group < 2; ++group) {
        if (in.left() < 64 * 8) return out;
        for (int i = 0; i < 64; ++i) {
            std::uint64_t k;
            in.le(k);
            out.keys.push_back(k);
        }
    }
    if (in.left() < 2 * 8 + 4) return out;
    for (int i = 0; i < 2; ++i) {
        std::uint64_t k;
        in.le(k);
        out.keys.push_back(k);
    }
    in.le(out.count);
    // A count that the bytes after the header cannot hold at 25 a record is
    // refused before any record is read.
    if (std::uint64_t{out.count} * 25 > in.left()) return out;
    for (std::uint32_t i = 0; i < out.count; ++i) {
        std::uint64_t key;
        Record r;
        std::uint32_t n;
        if (!in.le(key) || !in.le(r.value_bits) || !in.le(r.flag) || !in.le(r.depth) || !in.le(n)) return out;
        if (n > 64) return out;
        for (std::uint32_t j = 0; j < n; ++j) {
            std::int32_t col, row;
            if (!in.le(col) || !in.le(row)) return out;
            r.moves.emplace_back(col, row);
        }
        out.records.emplace_back(key, std::move(r));
    }
    out.ok = true;
    out.end = in.pos();
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::vector<std::uint64_t> key_list(const tavrin::ZobristKeys& k) {
    std::vector<std::uint64_t> out(k.zob_b.begin(), k.zob_b.end());
    out.insert(out.end(), k.zob_w.begin(), k.zob_w.end());
    out.push_back(k.zob_player_b);
    out.push_back(k.zob_player_w);
    return out;
}

// One state for the whole run, made empty again before each input.
tavrin::AiState& state() {
    static tavrin::AiState ai;
    return ai;
}

void reset_state() {
    state().tt.clear();
    state().zob = tavrin::ZobristKeys{};
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// What save_bin wrote must be a whole file: every record complete, each key
// once, nothing after the last record.
Parsed parse_saved(const std::string& path) {
    const std::vector<std::uint8_t> bytes = read_file(path);
    Parsed saved = parse(bytes.data(), bytes.size());
    check(saved.ok, "save_bin wrote a file the reader refuses");
    check(saved.end == bytes.size(), "save_bin wrote bytes after the last record");
    check(saved.last_of_each_key().size() == saved.count, "save_bin wrote a key twice");
    return saved;
}

struct Paths {
    int input_fd = -1;
    std::string input;  // the memfd through /proc, opened afresh by each reader
    std::string dir;
    std::string saved;
    std::string prefill;
    std::vector<std::uint64_t> prefill_keys;
    std::map<std::uint64_t, Record> prefill_records;
};

void remove_paths(Paths& p) {
    ::unlink(p.saved.c_str());
    ::unlink(p.prefill.c_str());
    ::rmdir(p.dir.c_str());
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> prefill_file() {
    std::vector<std::uint8_t> out = {'T', 'A', 'V', 'R', 'N', 0};
    for (int v : {0, 1, 0}) put_le(out, static_cast<std::uint32_t>(v), 4);
    for (int i = 0; i < 130; ++i) put_le(out, 0x9E3779B97F4A7C15ull * (i + 1), 8);
    const std::uint64_t keys[] = {0, 1, 5, 9, 0x1234, ~0ull};
    put_le(out, std::size(keys), 4);
    for (std::uint64_t k : keys) {
        put_le(out, k, 8);
        put_le(out, 0x3FF0000000000000ull + k, 8);  // about 1.0
        put_le(out, 'E', 1);
        put_le(out, 4, 4);
        put_le(out, 1, 4);
        put_le(out, k % 8, 4);
        put_le(out, 7, 4);
    }
    return out;
}

Paths& paths() {
    static Paths p = [] {
        Paths q;
        q.input_fd = ::memfd_create("ai_data_input", 0);
        if (q.input_fd < 0) fail("memfd_create");
        q.input = "/proc/self/fd/" + std::to_string(q.input_fd);
        struct stat st;
        std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
        std::string templ = base + "/tavrin-fuzz-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp");
        q.dir = templ;
        q.saved = q.dir + "/saved.bin";
        q.prefill = q.dir + "/prefill.bin";
        const std::vector<std::uint8_t> bytes = prefill_file();
        std::ofstream(q.prefill, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const Parsed parsed = parse(bytes.data(), bytes.size());
        q.prefill_keys = parsed.keys;
        q.prefill_records = parsed.last_of_each_key();
        return q;
    }();
    static const bool registered = [] {
        std::atexit([] { remove_paths(p); });
        return true;
    }();
    (void)registered;
    return p;
}

void write_input(int fd, const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd, 0) != 0) fail("ftruncate");
    std::size_t off = 0;
    while (off < size) {
        const ssize_t w = ::pwrite(fd, data + off, size - off, static_cast<off_t>(off));
        if (w <= 0) fail("pwrite");
        off += static_cast<std::size_t>(w);
    }
}

bool same_fields(const tavrin::FileRecord& got, const std::pair<std::uint64_t, Record>& want) {
    const Record& r = want.second;
    if (got.key != want.first || bits_of(got.value) != r.value_bits || got.flag != r.flag || got.depth != r.depth ||
        got.move_count != r.moves.size())
        return false;
    for (std::uint32_t j = 0; j < got.move_count; ++j)
        if (got.moves[j].col != r.moves[j].first || got.moves[j].row != r.moves[j].second) return false;
    return true;
}

// The records a reader of the input hands out, its keys and its fault.
struct Reading {
    bool header = false;
    tavrin::ZobristKeys keys;
    std::uint32_t count = 0;
    std::vector<tavrin::FileRecord> records;
    std::string error;
    std::optional<std::uint64_t> trailing;
};

Reading read_input(const Paths& p, tavrin::ReadMode mode, tavrin::FileRules rules = tavrin::FileRules::init) {
    const int fd = ::open(p.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open input");
    Reading out;
    tavrin::RecordReader in(fd, mode, rules);
    out.header = in.read_header(out.keys);
    if (out.header) {
        out.count = in.count();
        tavrin::FileRecord r;
        while (in.next(r)) out.records.push_back(r);
    }
    out.error = in.error();
    out.trailing = in.trailing_bytes();
    ::close(fd);
    return out;
}

// The file tools' reading, and the writer back.
void check_codec(const Paths& p, const std::uint8_t* data, std::size_t size, const Parsed& expected) {
    const Reading checked = read_input(p, tavrin::ReadMode::whole_or_nothing);
    check(checked.error.empty() == expected.ok,
          checked.error.empty() ? "the codec accepted a file the reference refuses" : "the codec refused a valid file");
    if (!expected.ok) {
        check(checked.error.find('\n') == std::string::npos, "a fault of more than one line");
        return;
    }
    check(checked.records.size() == expected.records.size(), "the codec read another number of records");
    for (std::size_t i = 0; i < checked.records.size(); ++i)
        check(same_fields(checked.records[i], expected.records[i]), "the codec read a record's fields wrong");
    check(key_list(checked.keys) == expected.keys, "the codec read the keys wrong");
    check(checked.trailing == size - expected.end, "the codec counted the trailing bytes wrong");

    // The game program's and the tools' rules: a file is its records and
    // nothing after them.
    const Reading exact = read_input(p, tavrin::ReadMode::whole_or_nothing, tavrin::FileRules::exact);
    check(exact.error.empty() == (expected.end == size), expected.end == size
                                                             ? "the exact rules refused a file of records only"
                                                             : "the exact rules accepted bytes after the last record");
    check(exact.records.size() == expected.records.size(), "the exact rules read another number of records");

    const int outfd = ::memfd_create("ai-records-fuzz-out", MFD_CLOEXEC);
    if (outfd < 0) fail("memfd_create");
    tavrin::RecordWriter w(outfd);
    w.header(checked.keys, checked.count);
    for (const auto& r : checked.records) w.record(r);
    check(w.finish(), "the writer failed");
    std::vector<std::uint8_t> written(expected.end);
    check(::pread(outfd, written.data(), expected.end, 0) == static_cast<ssize_t>(expected.end),
          "the writer wrote too few bytes");
    ::close(outfd);
    std::vector<std::uint8_t> want(data, data + expected.end);
    want[5] = 0;
    check(written == want, "what the codec read does not write back as the input");
}

// The loader's reading: every whole record before the fault.
void check_up_to_the_fault(const Paths& p, const Parsed& expected) {
    const Reading loose = read_input(p, tavrin::ReadMode::up_to_the_fault);
    check(loose.error.empty() == expected.ok, "read up to the fault, the codec disagrees on the outcome");
    check(loose.records.size() == expected.records.size(), "read up to the fault, another number of records");
    for (std::size_t i = 0; i < loose.records.size(); ++i)
        check(same_fields(loose.records[i], expected.records[i]), "read up to the fault, a record's fields wrong");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Paths& p = paths();
    write_input(p.input_fd, data, size);
    const Parsed expected = parse(data, size);
    check_codec(p, data, size, expected);
    check_up_to_the_fault(p, expected);

    reset_state();
    std::map<std::uint64_t, Record> table;
    std::vector<std::uint64_t> keys(130, 0);
    if (size % 2 == 1) {
        check(tavrin::load_bin(state(), p.prefill.c_str()), "load_bin refused the prefill file");
        table = p.prefill_records;
        keys = p.prefill_keys;
    }
    for (const auto& [key, record] : expected.records) table[key] = record;
    std::copy(expected.keys.begin(), expected.keys.end(), keys.begin());

    const bool loaded = tavrin::load_bin(state(), p.input.c_str());
    if (loaded != expected.ok)
        fail(loaded ? "load_bin accepted a file the reader refuses" : "load_bin refused a valid file");

    tavrin::save_bin(state(), p.saved.c_str());
    const Parsed first = parse_saved(p.saved);
    check(first.last_of_each_key() == table, "table after load differs from the records merged");
    check(first.keys == keys, "keys after load differ from the file's groups and the earlier keys");
    if (!loaded) return 0;

    reset_state();
    check(tavrin::load_bin(state(), p.saved.c_str()), "load_bin refused a file save_bin wrote");
    tavrin::save_bin(state(), p.saved.c_str());
    const Parsed second = parse_saved(p.saved);
    check(second.keys == first.keys && second.last_of_each_key() == first.last_of_each_key(),
          "save, load, save changed the data");
    return 0;
}

namespace {

// The mutator edits fields in place with the file's own layout and field
// codec; the reference parse above keeps a reading of its own.
constexpr std::size_t HEADER = tavrin::FILE_HEADER_BYTES;
constexpr std::size_t COUNT_AT = tavrin::FILE_COUNT_AT;
constexpr std::size_t RECORD_HEAD = tavrin::FILE_RECORD_HEAD_BYTES;
constexpr std::size_t MOVE_COUNT_AT = tavrin::RECORD_MOVE_COUNT_AT;

using tavrin::get_u32;
using tavrin::put_u32;
using tavrin::put_u64;

struct Span {
    std::size_t at;
    std::uint32_t n;
    std::size_t size() const { return RECORD_HEAD + 8 * static_cast<std::size_t>(n); }
};

// Records that lie whole in the buffer, ignoring the entry count.
std::vector<Span> record_spans(const std::uint8_t* data, std::size_t size) {
    std::vector<Span> out;
    std::size_t at = HEADER;
    while (size - at >= RECORD_HEAD) {
        const std::uint32_t n = get_u32(data + at + MOVE_COUNT_AT);
        if (n > 64 || size - at < RECORD_HEAD + 8 * n) break;
        out.push_back({at, n});
        at += out.back().size();
    }
    return out;
}

std::size_t mutate_layout(std::uint8_t* data, std::size_t size, std::size_t max_size, std::minstd_rand& rng) {
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<Span> spans = record_spans(data, size);
    const auto records = static_cast<std::uint32_t>(spans.size());
    switch (pick(7)) {
        case 0: {  // entry count near the truth or far from it
            const std::uint32_t counts[] = {records, records + 1, records - 1, 0, 0xFFFFFFFFu, 0x80000000u};
            put_u32(data + COUNT_AT, counts[pick(std::size(counts))]);
            return size;
        }
        case 1: {  // move count at and past its limits
            if (spans.empty()) break;
            const Span& r = spans[pick(spans.size())];
            const std::uint32_t ns[] = {
                r.n + 1, r.n - 1, 64, 65, 0xFFFFFFFFu, 0x80000000u, static_cast<std::uint32_t>(pick(66))};
            put_u32(data + r.at + MOVE_COUNT_AT, ns[pick(std::size(ns))]);
            return size;
        }
        case 2: {  // a key another record or the prefilled table already holds
            if (spans.empty()) break;
            const std::uint64_t common[] = {0, 1, 5, 9, 0x1234, ~0ull};
            std::uint8_t* key = data + spans[pick(spans.size())].at;
            if (spans.size() > 1 && pick(2) == 0)
                std::memcpy(key, data + spans[pick(spans.size())].at, 8);
            else
                put_u64(key, common[pick(std::size(common))]);
            return size;
        }
        case 3: {  // odd doubles, flags and depths
            if (spans.empty()) break;
            std::uint8_t* rec = data + spans[pick(spans.size())].at;
            const std::uint64_t values[] = {0x7FF8000000000001ull, 0xFFF0000000000000ull, 0x8000000000000000ull, 1,
                                            0x7FF0000000000001ull};
            put_u64(rec + 8, values[pick(std::size(values))]);
            rec[16] = static_cast<std::uint8_t>(rng());
            put_u32(rec + 17, static_cast<std::uint32_t>(rng()));
            return size;
        }
        case 4: {  // cut at or near a key-group or record boundary
            if (size <= HEADER || pick(4) == 0) {
                if (pick(2) == 0) return pick(size + 1);
                const std::size_t groups[] = {tavrin::FILE_BLACK_KEYS_AT, tavrin::FILE_WHITE_KEYS_AT,
                                              tavrin::FILE_PLAYER_KEYS_AT, HEADER};
                return std::min(groups[pick(std::size(groups))] + pick(3) - 1, size);
            }
            const std::size_t edge = spans.empty() ? HEADER : spans[pick(spans.size())].at;
            const std::size_t cut = edge + pick(2 * RECORD_HEAD) - RECORD_HEAD / 2;
            return std::min(cut, size);
        }
        case 5: {  // repeat a record at the end and count it
            if (spans.empty()) break;
            const Span& r = spans[pick(spans.size())];
            const std::size_t end = spans.back().at + spans.back().size();
            if (end + r.size() > max_size) break;
            std::memcpy(data + end, data + r.at, r.size());  // bytes after the records are dropped
            put_u32(data + COUNT_AT, records + 1);
            return end + r.size();
        }
        case 6: {  // a version or magic byte
            if (size < 18) break;
            data[pick(18)] ^= static_cast<std::uint8_t>(1u << pick(8));
            return size;
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    std::minstd_rand rng(seed);
    if (size < HEADER || rng() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
    return mutate_layout(data, size, max_size, rng);
}
