#include "ai_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../engine/ai_state.h"
#include "file_replace.h"

namespace tavrin {

namespace {

// Buffered writer over a file descriptor that remembers the first failure,
// so the caller checks once at the end.
class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd) {}

    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        while (n > 0) {
            if (used_ == buf_.size()) flush();
            const std::size_t take = std::min(n, buf_.size() - used_);
            std::memcpy(buf_.data() + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
    }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 4);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 8);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void u8(std::uint8_t v) { bytes(&v, 1); }

    // True when every byte reached the file.
    bool flush() {
        std::size_t off = 0;
        while (ok_ && off < used_) {
            const ssize_t w = ::write(fd_, buf_.data() + off, used_ - off);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok_ = false;
            else off += static_cast<std::size_t>(w);
        }
        used_ = 0;
        return ok_;
    }

private:
    int fd_;
    bool ok_ = true;
    std::size_t used_ = 0;
    std::array<std::uint8_t, 1 << 16> buf_;
};

bool write_ai_data(int fd) {
    FileWriter out(fd);
    out.bytes(FILE_MAGIC.data(), FILE_MAGIC.size());
    for (std::int32_t v : FILE_VERSION) out.i32(v);
    for (std::uint64_t k : g_zob_b) out.u64(k);
    for (std::uint64_t k : g_zob_w) out.u64(k);
    out.u64(g_zob_player_b);
    out.u64(g_zob_player_w);
    out.u32(static_cast<std::uint32_t>(tt_size()));
    tt_for_each([&out](std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                       std::span<const Coord> moves) {
        out.u64(key);
        out.f64(value);
        out.u8(flag);
        out.i32(depth);
        const std::size_t n = std::min<std::size_t>(moves.size(), FILE_MAX_MOVES);
        out.i32(static_cast<std::int32_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            out.i32(moves[i].col);
            out.i32(moves[i].row);
        }
    });
    return out.flush();
}

}  // namespace

void save_bin(const char* path) {
    replace_file(path, ReplaceMode::atomic_or_in_place, write_ai_data);
}

namespace {

// Reads through a buffer of its own: a record is a handful of small fields,
// and a stdio call per field would cost more than the parsing.
class FileReader {
public:
    explicit FileReader(std::FILE* f) : f_(f) {}
    bool bytes(void* out, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(out);
        while (n > 0) {
            if (pos_ == end_) {
                pos_ = 0;
                end_ = std::fread(buf_.data(), 1, buf_.size(), f_);
                if (end_ == 0) return false;
            }
            const std::size_t take = std::min(n, end_ - pos_);
            std::memcpy(p, buf_.data() + pos_, take);
            pos_ += take;
            p += take;
            n -= take;
        }
        return true;
    }
    bool u32(std::uint32_t& v) {
        std::uint8_t b[4];
        if (!bytes(b, 4)) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
        return true;
    }
    bool i32(std::int32_t& v) {
        std::uint32_t u;
        if (!u32(u)) return false;
        v = static_cast<std::int32_t>(u);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint8_t b[8];
        if (!bytes(b, 8)) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
        return true;
    }
    bool f64(double& v) {
        std::uint64_t bits;
        if (!u64(bits)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }

private:
    std::FILE* f_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::array<std::uint8_t, 1 << 16> buf_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool load_bin(const char* path) {
    const int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) return false;
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return false;
    }
    FileReader in(file.get());

    std::uint8_t magic[6];
    if (!in.bytes(magic, 6) || std::memcmp(magic, FILE_MAGIC.data(), 5) != 0) return false;
    for (std::int32_t expected : FILE_VERSION) {
        std::int32_t v;
        if (!in.i32(v) || v != expected) return false;
    }
    for (auto& k : g_zob_b)
        if (!in.u64(k)) return false;
    for (auto& k : g_zob_w)
        if (!in.u64(k)) return false;
    if (!in.u64(g_zob_player_b) || !in.u64(g_zob_player_w)) return false;

    std::uint32_t count;
    if (!in.u32(count)) return false;
    // The count is untrusted: nothing is sized from it, so a huge count on a
    // short file ends at the first missing record.
    std::array<Coord, FILE_MAX_MOVES> moves;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t key;
        double value;
        std::uint8_t flag;
        std::int32_t depth;
        std::uint32_t n;
        if (!in.u64(key) || !in.f64(value) || !in.bytes(&flag, 1) || !in.i32(depth) || !in.u32(n)) return false;
        if (n > FILE_MAX_MOVES) return false;
        for (std::uint32_t j = 0; j < n; ++j)
            if (!in.i32(moves[j].col) || !in.i32(moves[j].row)) return false;
        // A record reaches the table only once all of its bytes were read.
        tt_store(key, value, flag, depth, std::span<const Coord>(moves.data(), n));
    }
    return true;
}

}  // namespace tavrin
