// libFuzzer target for the AI data file reader.
//
// Each input is taken as the bytes of an AI data file. The target checks
// load_bin against an independent reference reader written from the file
// layout, and checks what the loader left behind only through save_bin's
// output, so it holds whatever structure backs the table:
//   - load_bin returns, and returns true exactly when the reference accepts;
//   - after a load, a save lists every complete record that was read (the
//     last one of each key) and nothing else, each key once;
//   - after a successful load the saved keys are the file's, and the saved
//     file loads again into an empty state and saves the same keys and
//     records.
// Reads out of bounds and oversized allocations are the sanitizers' and
// libFuzzer's -malloc_limit_mb to catch.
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
#include <string>
#include <tuple>
#include <vector>

#include "engine/ai_state.h"
#include "storage/ai_file.h"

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
    bool keys_complete = false;
    std::vector<std::uint64_t> keys;         // 130 when keys_complete
    std::map<std::uint64_t, Record> records;  // complete records, last one per key
    std::uint32_t count = 0;
    std::size_t records_seen = 0;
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
    out.keys_complete = true;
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
        ++out.records_seen;
    }
    out.ok = true;
    out.end = in.pos();
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

void reset_state() {
    tavrin::tt_clear();
    tavrin::g_zob_b.fill(0);
    tavrin::g_zob_w.fill(0);
    tavrin::g_zob_player_b = 0;
    tavrin::g_zob_player_w = 0;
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
};

void remove_paths(Paths& p) {
    ::unlink(p.saved.c_str());
    ::rmdir(p.dir.c_str());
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
    const bool loaded = tavrin::load_bin(p.input.c_str());
    if (loaded != expected.ok) fail(loaded ? "load_bin accepted a file the reader refuses" : "load_bin refused a valid file");

    tavrin::save_bin(p.saved.c_str());
    const Parsed first = parse_saved(p.saved);
    if (first.records != expected.records) fail("table after load differs from the records read");
    if (!loaded) return 0;
    if (first.keys != expected.keys) fail("keys after load differ from the file's");

    reset_state();
    if (!tavrin::load_bin(p.saved.c_str())) fail("load_bin refused a file save_bin wrote");
    tavrin::save_bin(p.saved.c_str());
    const Parsed second = parse_saved(p.saved);
    if (second.keys != first.keys || second.records != first.records) fail("save, load, save changed the data");
    return 0;
}
