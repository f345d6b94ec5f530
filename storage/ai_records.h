// Streaming codec of the AI data file, apart from any table: the header, then
// the records one at a time through a buffer, so a tool can read or write a
// file of any size in constant memory. Every field is little-endian and
// packed, converted one field at a time, as storage/ai_file.cpp does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "../engine/board.h"
#include "../engine/zobrist.h"
#include "ai_file.h"
#include "little_endian.h"

namespace tavrin {

// key 8, value 8, flag 1, depth 4, move count 4; then 8 bytes per move.
constexpr std::size_t FILE_RECORD_HEAD_BYTES = 25;
constexpr std::size_t FILE_MOVE_BYTES = 8;
constexpr std::size_t FILE_MAX_RECORD_BYTES = FILE_RECORD_HEAD_BYTES + FILE_MOVE_BYTES * FILE_MAX_MOVES;

// A record's fixed part as it stands in the file; the move count is raw, for
// the reader to check against FILE_MAX_MOVES.
struct RecordHead {
    std::uint64_t key;
    double value;
    std::uint8_t flag;
    std::int32_t depth;
    std::uint32_t move_count;
};

inline RecordHead decode_record_head(const std::uint8_t* p) {
    return {get_u64(p), get_f64(p + 8), p[16], get_i32(p + 17), get_u32(p + 21)};
}

inline Coord decode_move(const std::uint8_t* p) { return Coord{get_i32(p), get_i32(p + 4)}; }

// The 130 position keys in the order the header holds them.
// The header's 130 keys are the engine's key set, field for field. All 130
// zero means the file was saved before any keys were drawn, so every
// position of that process had key 0.
using FileKeys = ZobristKeys;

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

// Reads one file from a descriptor it does not own. Every fault is final:
// after a false return, error() names it in one line (with the record's
// number and byte offset where there is one) and nothing more is read.
//
// When the descriptor is a regular file its size is taken at the start and
// each step is checked against the bytes that remain before anything is
// read, so an entry count that the file cannot hold is refused at the header
// and a cut file at the record it cuts.
class RecordReader {
public:
    explicit RecordReader(int fd);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    bool read_header();
    const FileKeys& keys() const { return keys_; }
    std::uint32_t count() const { return count_; }

    // The next record into `out`; false after the last one (error() empty)
    // or on a fault.
    bool next(FileRecord& out);

    // Bytes after the last record: never read by a loader. Only known for a
    // regular file, and once every record was read.
    std::optional<std::uint64_t> trailing_bytes() const;

    std::uint32_t records_read() const { return read_; }
    const std::string& error() const { return error_; }
    // errno of a failed read; 0 for a fault of the content.
    int error_number() const { return errno_; }

private:
    const std::uint8_t* take(std::size_t n);
    // Of a regular file, by its size at the start.
    std::uint64_t remaining() const { return *size_ > offset_ ? *size_ - offset_ : 0; }
    bool fail(std::string message);
    bool fail_cut(const char* what, std::size_t wanted);

    int fd_;
    std::optional<std::uint64_t> size_;
    std::uint64_t offset_ = 0;  // of the next unread byte
    FileKeys keys_;
    std::uint32_t count_ = 0;
    std::uint32_t read_ = 0;
    bool header_done_ = false;
    std::string error_;
    int errno_ = 0;
    struct Buffer;
    std::unique_ptr<Buffer> buf_;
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

    void header(const FileKeys& keys, std::uint32_t count);
    // Moves past FILE_MAX_MOVES are not written.
    void record(const FileRecord& r);
    void record(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                std::span<const Coord> moves);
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
