#include "ai_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "little_endian.h"

namespace tavrin {

namespace {

// Large enough that the calls per byte cost nothing beside the parsing, and
// well under the 1 MB that the fuzz targets allow any one allocation (a
// larger one means a size taken from a count the file does not back).
constexpr std::size_t IO_BUFFER_BYTES = std::size_t{1} << 18;
static_assert(IO_BUFFER_BYTES >= FILE_HEADER_BYTES && IO_BUFFER_BYTES >= FILE_MAX_RECORD_BYTES);

std::string printable(const std::uint8_t* p, std::size_t n) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
            out += static_cast<char>(p[i]);
        } else {
            out += "\\x";
            out += HEX[p[i] >> 4];
            out += HEX[p[i] & 15];
        }
    }
    return out;
}

// The sixth magic byte is the terminator of the five letters and was never
// checked by any loader, so it is not checked here either.
bool magic_matches(const std::uint8_t* p) { return std::memcmp(p, FILE_MAGIC.data(), 5) == 0; }

std::string wrong_magic(const std::uint8_t* p) {
    return "not an AI data file: it starts with \"" + printable(p, 5) + "\", not \"TAVRN\"";
}

}  // namespace


struct RecordReader::Buffer {
    std::size_t pos = 0;
    std::size_t end = 0;
    bool eof = false;
    std::array<std::uint8_t, IO_BUFFER_BYTES> bytes;
};

RecordReader::RecordReader(int fd) : fd_(fd), buf_(std::make_unique<Buffer>()) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at <= st.st_size) size_ = static_cast<std::uint64_t>(st.st_size - at);
    }
}

RecordReader::~RecordReader() = default;

bool RecordReader::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
}

// n contiguous bytes from the buffer, refilled as needed; null when the file
// ends first or a read fails (errno_ then set).
const std::uint8_t* RecordReader::take(std::size_t n) {
    Buffer& b = *buf_;
    if (b.end - b.pos < n) {
        std::memmove(b.bytes.data(), b.bytes.data() + b.pos, b.end - b.pos);
        b.end -= b.pos;
        b.pos = 0;
        while (b.end < n && !b.eof) {
            const ssize_t got = ::read(fd_, b.bytes.data() + b.end, b.bytes.size() - b.end);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                errno_ = errno;
                return nullptr;
            }
            if (got == 0) b.eof = true;
            b.end += static_cast<std::size_t>(got);
        }
        if (b.end < n) return nullptr;
    }
    const std::uint8_t* p = b.bytes.data() + b.pos;
    b.pos += n;
    offset_ += n;
    return p;
}

bool RecordReader::fail_cut(const char* what, std::size_t wanted) {
    if (errno_ != 0) return fail("read failed at byte " + std::to_string(offset_) + ": " + std::strerror(errno_));
    const std::uint64_t left = size_ ? remaining() : buf_->end - buf_->pos;
    return fail(std::string(what) + " cut short at byte " + std::to_string(offset_) + ": needs " +
                std::to_string(wanted) + " bytes, " + std::to_string(left) + " remain");
}

bool RecordReader::read_header() {
    if (!error_.empty()) return false;
    if (size_ && *size_ < FILE_HEADER_BYTES) {
        // A short file of some other kind is told by its first bytes.
        const std::uint8_t* start = *size_ >= 5 ? take(5) : nullptr;
        if (start != nullptr && !magic_matches(start)) return fail(wrong_magic(start));
        return fail("cut short in the header: " + std::to_string(*size_) + " bytes, the header alone takes " +
                    std::to_string(FILE_HEADER_BYTES));
    }
    const std::uint8_t* p = take(FILE_HEADER_BYTES);
    if (p == nullptr) return fail_cut("header", FILE_HEADER_BYTES);
    if (!magic_matches(p)) return fail(wrong_magic(p));
    p += FILE_MAGIC.size();
    std::array<std::int32_t, 3> version;
    for (auto& v : version) {
        v = get_i32(p);
        p += 4;
    }
    if (version != FILE_VERSION) {
        return fail("version " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                    std::to_string(version[2]) + " is not the one version read, 0.1.0");
    }
    for (auto& k : keys_.zob_b) k = get_u64(p), p += 8;
    for (auto& k : keys_.zob_w) k = get_u64(p), p += 8;
    keys_.zob_player_b = get_u64(p);
    keys_.zob_player_w = get_u64(p + 8);
    count_ = get_u32(p + 16);
    if (size_) {
        const std::uint64_t after = *size_ - FILE_HEADER_BYTES;
        const std::uint64_t least = std::uint64_t{count_} * FILE_RECORD_HEAD_BYTES;
        if (least > after) {
            return fail("entry count " + std::to_string(count_) + " needs at least " + std::to_string(least) +
                        " bytes after the header, the file has " + std::to_string(after));
        }
    }
    header_done_ = true;
    return true;
}

bool RecordReader::next(FileRecord& out) {
    if (!error_.empty()) return false;
    if (!header_done_) return fail("records read before the header");
    if (read_ == count_) return false;
    const std::uint64_t at = offset_;
    const auto where = [&] {
        return "record " + std::to_string(read_ + std::uint64_t{1}) + " of " + std::to_string(count_) +
               " (byte " + std::to_string(at) + ")";
    };
    if (size_ && remaining() < FILE_RECORD_HEAD_BYTES)
        return fail_cut(where().c_str(), FILE_RECORD_HEAD_BYTES);
    const std::uint8_t* p = take(FILE_RECORD_HEAD_BYTES);
    if (p == nullptr) return fail_cut(where().c_str(), FILE_RECORD_HEAD_BYTES);
    const RecordHead head = decode_record_head(p);
    out.key = head.key;
    out.value = head.value;
    out.flag = head.flag;
    out.depth = head.depth;
    const std::uint32_t n = head.move_count;
    // Taken unsigned, so a negative count is refused with the oversized ones.
    if (n > FILE_MAX_MOVES) {
        return fail(where() + ": move count " + std::to_string(static_cast<std::int32_t>(n)) +
                    " is outside 0 to " + std::to_string(FILE_MAX_MOVES));
    }
    const std::size_t move_bytes = FILE_MOVE_BYTES * n;
    if (size_ && remaining() < move_bytes) return fail_cut((where() + ", its moves,").c_str(), move_bytes);
    p = take(move_bytes);
    if (p == nullptr) return fail_cut((where() + ", its moves,").c_str(), move_bytes);
    for (std::uint32_t i = 0; i < n; ++i, p += FILE_MOVE_BYTES) out.moves[i] = decode_move(p);
    out.move_count = n;
    ++read_;
    return true;
}

std::optional<std::uint64_t> RecordReader::trailing_bytes() const {
    if (!size_ || !header_done_ || read_ != count_ || !error_.empty()) return std::nullopt;
    return remaining();
}

struct RecordWriter::Buffer {
    std::size_t used = 0;
    std::array<std::uint8_t, IO_BUFFER_BYTES> bytes;
};

RecordWriter::RecordWriter(int fd) : fd_(fd), buf_(std::make_unique<Buffer>()) {}

RecordWriter::~RecordWriter() = default;

bool RecordWriter::flush() {
    Buffer& b = *buf_;
    std::size_t off = 0;
    while (ok_ && off < b.used) {
        const ssize_t w = ::write(fd_, b.bytes.data() + off, b.used - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok_ = false;
            errno_ = w < 0 ? errno : EIO;
        } else {
            off += static_cast<std::size_t>(w);
        }
    }
    b.used = 0;
    return ok_;
}

std::uint8_t* RecordWriter::room(std::size_t n) {
    Buffer& b = *buf_;
    if (b.bytes.size() - b.used < n) flush();
    std::uint8_t* p = b.bytes.data() + b.used;
    b.used += n;
    return p;
}

void RecordWriter::header(const FileKeys& keys, std::uint32_t count) {
    std::uint8_t* p = room(FILE_HEADER_BYTES);
    p = std::copy(FILE_MAGIC.begin(), FILE_MAGIC.end(), p);
    for (std::int32_t v : FILE_VERSION) p = put_i32(p, v);
    for (std::uint64_t k : keys.zob_b) p = put_u64(p, k);
    for (std::uint64_t k : keys.zob_w) p = put_u64(p, k);
    p = put_u64(p, keys.zob_player_b);
    p = put_u64(p, keys.zob_player_w);
    put_u32(p, count);
    count_ = count;
}

void RecordWriter::record(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                          std::span<const Coord> moves) {
    const std::size_t n = std::min<std::size_t>(moves.size(), FILE_MAX_MOVES);
    std::uint8_t* p = room(FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * n);
    p = put_u64(p, key);
    p = put_f64(p, value);
    *p++ = flag;
    p = put_i32(p, depth);
    p = put_u32(p, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        p = put_i32(p, moves[i].col);
        p = put_i32(p, moves[i].row);
    }
    ++written_;
}

void RecordWriter::record(const FileRecord& r) { record(r.key, r.value, r.flag, r.depth, r.move_list()); }

bool RecordWriter::finish() {
    if (!flush()) return false;
    if (written_ != count_) {
        errno_ = EINVAL;
        return false;
    }
    return true;
}

}  // namespace tavrin
