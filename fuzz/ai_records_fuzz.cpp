// libFuzzer target for the streaming codec of the AI data file (the file
// tools' reader and writer).
//
// Each input is taken as the bytes of an AI data file, handed to
// RecordReader as a regular file (a memfd), and checked against a reference
// parse written here from the file layout:
//   - the reader accepts exactly the files the reference accepts, and reads
//     the same fields of every record;
//   - a fault is one line;
//   - writing the keys and records read back through RecordWriter gives the
//     input's bytes up to the end of its last record (the sixth magic byte,
//     which no reader checks, written as zero).
// Shares the seed corpus of ai_file_fuzz (fuzz/corpus).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/ai_records.h"

namespace {

struct RefRecord {
    std::uint64_t key;
    std::uint64_t value_bits;
    std::uint8_t flag;
    std::int32_t depth;
    std::vector<std::int32_t> coords;  // col, row, col, row, ...
};

std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The layout read straight from the bytes: false when a load refuses them.
bool reference(const std::uint8_t* d, std::size_t n, std::vector<RefRecord>& out, std::size_t& end) {
    if (n < 1062 || std::memcmp(d, "TAVRN", 5) != 0) return false;
    if (le(d + 6, 4) != 0 || le(d + 10, 4) != 1 || le(d + 14, 4) != 0) return false;
    const std::uint64_t count = le(d + 1058, 4);
    std::size_t at = 1062;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (n - at < 25) return false;
        RefRecord r{le(d + at, 8), le(d + at + 8, 8), d[at + 16], static_cast<std::int32_t>(le(d + at + 17, 4)), {}};
        const std::uint64_t moves = le(d + at + 21, 4);
        at += 25;
        if (moves > 64 || n - at < 8 * moves) return false;
        for (std::uint64_t j = 0; j < 2 * moves; ++j, at += 4) r.coords.push_back(static_cast<std::int32_t>(le(d + at, 4)));
        out.push_back(std::move(r));
    }
    end = at;
    return true;
}

int memfd_with(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("ai-records-fuzz", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t off = 0; off < size;) {
        const ssize_t w = ::write(fd, data + off, size - off);
        if (w <= 0) std::abort();
        off += static_cast<std::size_t>(w);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    return fd;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<RefRecord> want;
    std::size_t end = 0;
    const bool accepted = reference(data, size, want, end);

    const int fd = memfd_with(data, size);
    tavrin::RecordReader in(fd);
    std::vector<tavrin::FileRecord> got;
    bool ok = in.read_header();
    if (ok) {
        tavrin::FileRecord r;
        while (in.next(r)) got.push_back(r);
        ok = in.error().empty();
    }
    ::close(fd);
    check(ok == accepted);
    if (!ok) {
        check(!in.error().empty() && in.error().find('\n') == std::string::npos);
        return 0;
    }
    check(got.size() == want.size() && in.trailing_bytes() == size - end);
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::uint64_t vb;
        std::memcpy(&vb, &got[i].value, sizeof vb);
        check(got[i].key == want[i].key && vb == want[i].value_bits && got[i].flag == want[i].flag &&
              got[i].depth == want[i].depth && got[i].move_count * 2 == want[i].coords.size());
        for (std::uint32_t j = 0; j < got[i].move_count; ++j)
            check(got[i].moves[j].col == want[i].coords[2 * j] && got[i].moves[j].row == want[i].coords[2 * j + 1]);
    }

    const int outfd = ::memfd_create("ai-records-fuzz-out", MFD_CLOEXEC);
    if (outfd < 0) std::abort();
    tavrin::RecordWriter w(outfd);
    w.header(in.keys(), in.count());
    for (const auto& r : got) w.record(r);
    check(w.finish());
    std::vector<std::uint8_t> written(end);
    check(::pread(outfd, written.data(), end, 0) == static_cast<ssize_t>(end));
    ::close(outfd);
    std::vector<std::uint8_t> expected(data, data + end);
    expected[5] = 0;
    check(written == expected);
    return 0;
}
