#include "ai_records.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "../engine/stop_request.h"
#include "little_endian.h"

namespace tavrin {

namespace {

// How long a wait for a pipe's bytes lasts between two polls of the stop.
constexpr int PIPE_WAIT_MS = 10;

// Large enough that the calls per byte cost nothing beside the parsing, and
// well under the 1 MB that the fuzz target allows any one allocation (a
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

std::string wrong_magic(const std::uint8_t* p) {
    return "not an AI data file: it starts with \"" + printable(p, FILE_MAGIC_LETTERS) + "\", not \"TAVRN\"";
}

}  // namespace

RecordReader::RecordReader(int fd, ReadMode mode, FileRules rules)
    : fd_(fd),
      mode_(mode),
      rules_(rules),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(IO_BUFFER_BYTES)),
      pos_(buffer_.get()),
      end_(buffer_.get()) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && at <= st.st_size) {
            start_ = at;
            size_ = static_cast<std::uint64_t>(st.st_size - at);
        }
    }
    checked_end_ = checks_size() ? *size_ : std::numeric_limits<std::uint64_t>::max();
}

RecordReader::~RecordReader() = default;

bool RecordReader::fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
}

bool RecordReader::wait_for_bytes() {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, PIPE_WAIT_MS);
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // read() tells which
        if (stop_->poll()) {
            stopped_ = true;
            return false;
        }
    }
}

// A failed read sets errno_ and ends the filling, and so does a stop while
// a pipe has nothing to read.
std::size_t RecordReader::fill(std::size_t n) {
    if (buffered() >= n) return buffered();
    std::uint8_t* const start = buffer_.get();
    const std::size_t held = buffered();
    std::memmove(start, pos_, held);
    pos_ = start;
    std::size_t end = held;
    while (end < n && !eof_) {
        // Before each read, so that a slow one (a network file system) is
        // the longest a stop waits. A regular file's read returns soon; a
        // pipe's may wait for ever, so its waits poll too.
        if (stop_ != nullptr && stop_->poll()) {
            stopped_ = true;
            break;
        }
        if (!size_ && stop_ != nullptr && !wait_for_bytes()) break;
        const ssize_t got = ::read(fd_, start + end, IO_BUFFER_BYTES - end);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            errno_ = errno;
            break;
        }
        if (got == 0) eof_ = true;
        end += static_cast<std::size_t>(got);
    }
    end_ = start + end;
    return end;
}

// n contiguous bytes from the buffer; null when the file ends first or a
// read fails.
const std::uint8_t* RecordReader::take(std::size_t n) {
    if (fill(n) < n) return nullptr;
    const std::uint8_t* p = pos_;
    pos_ += n;
    offset_ += n;
    return p;
}

bool RecordReader::fail_cut(const char* what, std::size_t wanted) {
    if (stopped_) return fail("stopped");
    if (errno_ != 0) return fail("read failed at byte " + std::to_string(offset_) + ": " + std::strerror(errno_));
    const std::uint64_t left = checks_size() ? remaining() : buffered();
    return fail(std::string(what) + " cut short at byte " + std::to_string(offset_) + ": needs " +
                std::to_string(wanted) + " bytes, " + std::to_string(left) + " remain");
}

bool RecordReader::read_header(ZobristKeys& keys) {
    if (!error_.empty()) return false;
    if (checks_size() && *size_ < FILE_HEADER_BYTES) {
        // A short file of some other kind is told by its first bytes.
        const std::uint8_t* start = *size_ >= FILE_MAGIC_LETTERS ? take(FILE_MAGIC_LETTERS) : nullptr;
        if (start != nullptr && !magic_matches(start)) return fail(wrong_magic(start));
        return fail("cut short in the header: " + std::to_string(*size_) + " bytes, the header alone takes " +
                    std::to_string(FILE_HEADER_BYTES));
    }
    // The header as far as the file has it, parsed in place and taken only
    // when whole.
    const std::size_t got = fill(FILE_HEADER_BYTES);
    const std::uint8_t* p = pos_;
    const bool whole = got >= FILE_HEADER_BYTES;
    if ((!whole && mode_ == ReadMode::whole_or_nothing) || got < FILE_BLACK_KEYS_AT)
        return fail_cut("header", FILE_HEADER_BYTES);
    if (!magic_matches(p)) return fail(wrong_magic(p));
    const std::array<std::int32_t, 3> version = decode_version(p + FILE_VERSION_AT);
    if (version != FILE_VERSION) {
        return fail("version " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                    std::to_string(version[2]) + " is not the one version read, 0.1.0");
    }
    if (!whole) {
        // Only when reading up to the fault: the groups before the cut.
        if (got >= FILE_WHITE_KEYS_AT) decode_square_keys(p + FILE_BLACK_KEYS_AT, keys.zob_b);
        if (got >= FILE_PLAYER_KEYS_AT) decode_square_keys(p + FILE_WHITE_KEYS_AT, keys.zob_w);
        return fail_cut("header", FILE_HEADER_BYTES);
    }
    const std::uint32_t count = get_u32(p + FILE_COUNT_AT);
    const auto decode_keys = [&] {
        decode_square_keys(p + FILE_BLACK_KEYS_AT, keys.zob_b);
        decode_square_keys(p + FILE_WHITE_KEYS_AT, keys.zob_w);
        keys.zob_player_b = get_u64(p + FILE_PLAYER_KEYS_AT);
        keys.zob_player_w = get_u64(p + FILE_PLAYER_KEYS_AT + 8);
    };
    // Read up to the fault, the keys stand whole before any fault below;
    // read whole or not at all, they are handed out only once all is checked.
    if (mode_ == ReadMode::up_to_the_fault) decode_keys();
    if (size_) {
        const std::uint64_t after = *size_ > FILE_HEADER_BYTES ? *size_ - FILE_HEADER_BYTES : 0;
        const std::uint64_t least = std::uint64_t{count} * FILE_RECORD_HEAD_BYTES;
        if (least > after) {
            return fail("entry count " + std::to_string(count) + " needs at least " + std::to_string(least) +
                        " bytes after the header, the file has " + std::to_string(after));
        }
    }
    if (!refuse_holes()) return false;
    if (mode_ == ReadMode::whole_or_nothing) decode_keys();
    take(FILE_HEADER_BYTES);
    count_ = count;
    header_done_ = true;
    return true;
}

bool RecordReader::refuse_holes() {
    if (rules_ != FileRules::exact || !size_ || *size_ == 0) return true;
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    if (here < 0) return true;
    const off_t end = start_ + static_cast<off_t>(*size_);
    // A file system that knows no holes reports none (the whole file as
    // data); only one that does can report one before the end.
    const off_t hole = ::lseek(fd_, start_, SEEK_HOLE);
    off_t data = hole >= 0 && hole < end ? ::lseek(fd_, hole, SEEK_DATA) : -1;
    if (data < 0 || data > end) data = end;
    ::lseek(fd_, here, SEEK_SET);
    if (hole < 0 || hole >= end) return true;
    return fail("bytes " + std::to_string(hole - start_) + " to " + std::to_string(data - start_) +
                " were never written (a hole in a sparse file): no save writes such a file");
}

bool RecordReader::refuse_trailing() {
    if (rules_ != FileRules::exact || end_checked_) return true;
    end_checked_ = true;
    if (size_) {
        if (remaining() == 0) return true;
        return fail("the entry count promises " + std::to_string(count_) + " records, and " +
                    std::to_string(remaining()) + " more bytes follow the last of them");
    }
    if (fill(1) == 0) return !stopped_ || fail("stopped");
    return fail("the entry count promises " + std::to_string(count_) +
                " records, and more bytes follow the last of them");
}

// Every step checked, for the records next() does not take inline: near the
// end of the buffer or of a checked file, and at a fault.
bool RecordReader::next_checked(FileRecord& out) {
    if (!error_.empty()) return false;
    if (!header_done_) return fail("records read before the header");
    if (read_ == count_) {
        refuse_trailing();
        return false;
    }
    if (--until_poll_ <= 0) {
        until_poll_ = POLL_RECORDS;
        if (stop_ != nullptr && stop_->poll()) {
            stopped_ = true;
            return fail("stopped");
        }
    }
    const std::uint64_t at = offset_;
    const auto where = [&] {
        return "record " + std::to_string(read_ + std::uint64_t{1}) + " of " + std::to_string(count_) + " (byte " +
               std::to_string(at) + ")";
    };
    if (checks_size() && remaining() < FILE_RECORD_HEAD_BYTES) return fail_cut(where().c_str(), FILE_RECORD_HEAD_BYTES);
    const std::uint8_t* p = take(FILE_RECORD_HEAD_BYTES);
    if (p == nullptr) return fail_cut(where().c_str(), FILE_RECORD_HEAD_BYTES);
    const RecordHead head = decode_record_head(p);
    out.key = head.key;
    out.value = head.value;
    out.flag = head.flag;
    out.depth = head.depth;
    const std::uint32_t n = head.move_count;
    if (n > FILE_MAX_MOVES) {
        return fail(where() + ": move count " + std::to_string(static_cast<std::int32_t>(n)) + " is outside 0 to " +
                    std::to_string(FILE_MAX_MOVES));
    }
    const std::size_t move_bytes = FILE_MOVE_BYTES * n;
    if (checks_size() && remaining() < move_bytes) return fail_cut((where() + ", its moves,").c_str(), move_bytes);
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

RecordWriter::RecordWriter(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<Buffer>()) {}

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

void RecordWriter::header(const ZobristKeys& keys, std::uint32_t count) {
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
