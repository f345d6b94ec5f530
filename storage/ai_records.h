// Streaming codec of the AI data file (layout in ai_file_format.h), apart
// from any table: the header, then the records one at a time through a
// buffer, so a file of any size is read or written in constant memory. The
// file tools read and write through it, and the loader merges what it reads
// into the table.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "../engine/board.h"
#include "../engine/zobrist.h"
#include "ai_file_format.h"

namespace tavrin {

class StopRequest;

struct FileRecord {
    std::uint64_t key = 0;
    double value = 0.0;
    std::uint8_t flag = 0;
    std::int32_t depth = 0;
    std::uint32_t move_count = 0;  // at most FILE_MAX_MOVES once read
    std::array<Coord, FILE_MAX_MOVES> moves{};

    std::span<const Coord> move_list() const { return {moves.data(), move_count}; }
    std::size_t file_bytes() const { return FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * move_count; }
};

// What a reader hands out of a file that turns out faulty.
enum class ReadMode {
    // As little as can be known to be sound. A header cut short gives no
    // keys. A regular file's size, taken at the start, is checked before
    // each step. The file tools', which write nothing from a faulty input.
    whole_or_nothing,
    // Everything before the fault: each group of keys whose bytes are all
    // there (black's 64, white's 64, then the side-to-move keys with the
    // count) and every record read whole; the file ends where reading it
    // ends. The loader's, which reads into the keys in use and merges each
    // record as it comes.
    up_to_the_fault,
};

// What, beyond the layout, makes a file faulty. In both, a regular file
// whose entry count needs more bytes than follow the header (25 a record at
// the least) is refused once the header is read, before any record: it
// could only fail at its end, after a read as long as the file (gigabytes
// of zeros in a sparse one).
enum class FileRules {
    // The module's init: bytes after the last record are never read, and a
    // hole in a sparse file reads as the zeros it holds.
    init,
    // The game program and the file tools: a file is its records and
    // nothing else. Bytes after the last record are records its count does
    // not cover (a count written over, records appended), and a hole is
    // bytes that no save wrote (a file extended by truncate, or a copy that
    // never finished); either is a fault, so that no such file is rewritten
    // with fewer records than it holds. No file a save writes has a hole: a
    // hole spans at least a block of zeros, and no run of 4 KB of zeros is
    // in a file of searched entries (every record has a flag byte E, L or U,
    // and at most 64 moves of 8 bytes).
    exact,
};

// Reads one file from a descriptor it does not own. Every fault is final:
// after a false return, error() names it in one line (with the record's
// number and byte offset where there is one) and nothing more is read.
class RecordReader {
public:
    // Records between two polls of a watching stop: well under a
    // millisecond of reading and merging.
    static constexpr std::int32_t POLL_RECORDS = 4096;

    RecordReader(int fd, ReadMode mode, FileRules rules = FileRules::init);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Polls `stop` every POLL_RECORDS records, before each read from the
    // file and while a pipe has no bytes to read; once it says stop,
    // reading fails and stopped() is true.
    void watch(StopRequest* stop) { stop_ = stop; }
    bool stopped() const { return stopped_; }

    // Checks the magic and version and decodes the 130 keys into `keys`,
    // which a wrong magic or version leaves untouched, and a cut header or
    // a refused count as the mode says.
    bool read_header(ZobristKeys& keys);
    std::uint32_t count() const { return count_; }

    // The next record into `out`; false after the last one (error() empty)
    // or on a fault. A record cut short leaves `out` partly written.
    bool next(FileRecord& out) {
        // Inline for the loader's loop, the common case: no fault so far, no
        // poll due, and the longest record there can be is buffered and,
        // where the size is checked, within it, so no step can come up short.
        if (header_done_ && read_ != count_ && error_.empty() && buffered() >= FILE_MAX_RECORD_BYTES &&
            checked_end_ - offset_ >= FILE_MAX_RECORD_BYTES && --until_poll_ > 0) {
            const RecordHead head = decode_record_head(pos_);
            if (head.move_count <= FILE_MAX_MOVES) {
                out.key = head.key;
                out.value = head.value;
                out.flag = head.flag;
                out.depth = head.depth;
                out.move_count = head.move_count;
                const std::uint8_t* p = pos_ + FILE_RECORD_HEAD_BYTES;
                for (std::uint32_t i = 0; i < head.move_count; ++i, p += FILE_MOVE_BYTES) out.moves[i] = decode_move(p);
                offset_ += static_cast<std::size_t>(p - pos_);
                pos_ = p;
                ++read_;
                return true;
            }
        }
        return next_checked(out);
    }

    // Bytes after the last record: never read by a loader. Only known for a
    // regular file, and once every record was read.
    std::optional<std::uint64_t> trailing_bytes() const;

    const std::string& error() const { return error_; }
    // errno of a failed read; 0 for a fault of the content.
    int error_number() const { return errno_; }

private:
    bool next_checked(FileRecord& out);
    // Reads until the buffer holds n bytes from the read position or the
    // file ends; the bytes held, which stay unread.
    std::size_t fill(std::size_t n);
    const std::uint8_t* take(std::size_t n);
    std::size_t buffered() const { return static_cast<std::size_t>(end_ - pos_); }
    bool checks_size() const { return size_ && mode_ == ReadMode::whole_or_nothing; }
    // Of a regular file, by its size at the start.
    std::uint64_t remaining() const { return *size_ > offset_ ? *size_ - offset_ : 0; }
    bool fail(std::string message);
    bool fail_cut(const char* what, std::size_t wanted);
    // With FileRules::exact: a fault when part of the file is a hole.
    bool refuse_holes();
    // With FileRules::exact, after the last record: a fault when bytes follow.
    bool refuse_trailing();
    // Waits, polling the stop, until a pipe has bytes to read or has ended;
    // false when the stop ended the wait.
    bool wait_for_bytes();

    int fd_;
    ReadMode mode_;
    FileRules rules_;
    StopRequest* stop_ = nullptr;
    std::optional<std::uint64_t> size_;
    off_t start_ = 0;  // of the file, where the reader began
    // Where a file whose size is checked ends; unbounded otherwise.
    std::uint64_t checked_end_;
    std::uint64_t offset_ = 0;  // of the next unread byte
    std::uint32_t count_ = 0;
    std::uint32_t read_ = 0;
    std::int32_t until_poll_ = POLL_RECORDS;
    bool header_done_ = false;
    bool end_checked_ = false;
    bool eof_ = false;
    bool stopped_ = false;
    std::string error_;
    int errno_ = 0;
    // Bytes read and not yet taken lie from pos_ to end_ in the buffer.
    std::unique_ptr<std::uint8_t[]> buffer_;
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
};

// Writes one file to a descriptor it does not own: the header with the entry
// count first, then exactly that many records. The first failed write is
// remembered (errno in error_number()) and finish() reports it.
class RecordWriter {
public:
    explicit RecordWriter(int fd);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    void header(const ZobristKeys& keys, std::uint32_t count);
    // Moves past FILE_MAX_MOVES are not written.
    void record(const FileRecord& r);
    void record(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves);
    // Flushes. False when a write failed or the records written differ from
    // the count in the header, which would make the file one no loader takes.
    bool finish();
    int error_number() const { return errno_; }

private:
    std::uint8_t* room(std::size_t n);
    bool flush();

    int fd_;
    std::uint32_t count_ = 0;
    std::uint64_t written_ = 0;
    bool ok_ = true;
    int errno_ = 0;
    struct Buffer;
    std::unique_ptr<Buffer> buf_;
};

}  // namespace tavrin
