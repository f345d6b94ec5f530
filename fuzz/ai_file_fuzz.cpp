// libFuzzer target for the AI data file reader.
//
// Each input is taken as the bytes of an AI data file. The target checks
// load_bin against an independent reference reader written from the file
// layout, and checks what the loader left behind only through save_bin's
// output, so it holds whatever structure backs the table:
//   - load_bin returns, and returns true exactly when the reference accepts;
//   - after a load, a save lists every complete record that was read (the
//     last one of each key) and nothing else, each key once;
//   - half of the inputs are merged into a table that already holds a few
//     entries, loaded beforehand from a fixed file: their keys are ones the
//     seeds use, so records replace entries as well as add them;
//   - after a successful load the saved keys are the file's, and the saved
//     file loads again into an empty state and saves the same keys and
//     records.
// Reads out of bounds and oversized allocations are the sanitizers' and
// libFuzzer's -malloc_limit_mb to catch.
//
// Half of the mutations know the layout: the 1040 key bytes of the header
// would otherwise take most of libFuzzer's byte-level mutations, and the
// interesting values (a move count one past the limit, an entry count one
// more than the records present, a cut at a record boundary, a repeated key)
// are single edits at offsets a byte mutator rarely hits.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/ai_state.h"
#include "storage/ai_file.h"
#include "storage/little_endian.h"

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
    std::vector<std::uint64_t> keys;         // all 130 when ok
    std::map<std::uint64_t, Record> records;  // complete records, last one per key
    std::uint32_t count = 0;
    std::size_t end = 0;  // offset just past the last byte used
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
    for (int i = 0; i < 130; ++i) {
        std::uint64_t k;
        if (!in.le(k)) return out;
        out.keys.push_back(k);
    }
    if (!in.le(out.count)) return out;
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
        out.records[key] = std::move(r);
    }
    out.ok = true;
    out.end = in.pos();
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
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
    if (!saved.ok) fail("save_bin wrote a file the reader refuses");
    if (saved.end != bytes.size()) fail("save_bin wrote bytes after the last record");
    if (saved.records.size() != saved.count) fail("save_bin wrote a key twice");
    return saved;
}

struct Paths {
    int input_fd = -1;
    std::string input;  // the memfd through /proc, opened afresh by fopen
    std::string dir;
    std::string saved;
    std::string prefill;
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
        q.prefill_records = parse(bytes.data(), bytes.size()).records;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Paths& p = paths();
    write_input(p.input_fd, data, size);
    const Parsed expected = parse(data, size);

    reset_state();
    std::map<std::uint64_t, Record> table;
    if (size % 2 == 1) {
        if (!tavrin::load_bin(state(), p.prefill.c_str())) fail("load_bin refused the prefill file");
        table = p.prefill_records;
    }
    for (const auto& [key, record] : expected.records) table[key] = record;

    const bool loaded = tavrin::load_bin(state(), p.input.c_str());
    if (loaded != expected.ok) fail(loaded ? "load_bin accepted a file the reader refuses" : "load_bin refused a valid file");

    tavrin::save_bin(state(), p.saved.c_str());
    const Parsed first = parse_saved(p.saved);
    if (first.records != table) fail("table after load differs from the records merged");
    if (!loaded) return 0;
    if (first.keys != expected.keys) fail("keys after load differ from the file's");

    reset_state();
    if (!tavrin::load_bin(state(), p.saved.c_str())) fail("load_bin refused a file save_bin wrote");
    tavrin::save_bin(state(), p.saved.c_str());
    const Parsed second = parse_saved(p.saved);
    if (second.keys != first.keys || second.records != first.records) fail("save, load, save changed the data");
    return 0;
}

namespace {

constexpr std::size_t HEADER = 1062;
constexpr std::size_t COUNT_AT = 1058;
constexpr std::size_t RECORD_HEAD = 25;

// The mutator edits fields in place with the file's own field codec; the
// reference reader above keeps a reading of its own.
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
        const std::uint32_t n = get_u32(data + at + 21);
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
        const std::uint32_t ns[] = {r.n + 1, r.n - 1, 64, 65, 0xFFFFFFFFu, 0x80000000u, static_cast<std::uint32_t>(pick(66))};
        put_u32(data + r.at + 21, ns[pick(std::size(ns))]);
        return size;
    }
    case 2: {  // a key another record or the prefilled table already holds
        if (spans.empty()) break;
        const std::uint64_t common[] = {0, 1, 5, 9, 0x1234, ~0ull};
        std::uint8_t* key = data + spans[pick(spans.size())].at;
        if (spans.size() > 1 && pick(2) == 0) std::memcpy(key, data + spans[pick(spans.size())].at, 8);
        else put_u64(key, common[pick(std::size(common))]);
        return size;
    }
    case 3: {  // odd doubles, flags and depths
        if (spans.empty()) break;
        std::uint8_t* rec = data + spans[pick(spans.size())].at;
        const std::uint64_t values[] = {0x7FF8000000000001ull, 0xFFF0000000000000ull, 0x8000000000000000ull, 1, 0x7FF0000000000001ull};
        put_u64(rec + 8, values[pick(std::size(values))]);
        rec[16] = static_cast<std::uint8_t>(rng());
        put_u32(rec + 17, static_cast<std::uint32_t>(rng()));
        return size;
    }
    case 4: {  // cut at or near a record boundary
        if (size <= HEADER) return pick(size + 1);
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
