// The streaming codec of the AI data file and the last-record index of the
// file tools: records of every shape round-trip bit for bit, the bytes sit
// where the format puts them, every fault is found, from a regular file and
// from a pipe, what a reader hands out before a fault is what its mode says,
// the game program's rules add holes and bytes after the records, a stop
// ends a reading, and the index agrees with a map.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/stop_request.h"
#include "storage/ai_records.h"
#include "storage/last_record_index.h"

namespace tavrin {
namespace {

// A file in a directory of its own, removed with it.
class TempFile {
public:
    TempFile() {
        char dir[] = "/tmp/tavrin-records-XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
        path_ = dir_ + "/ai.bin";
    }
    ~TempFile() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

    void write(const std::vector<std::uint8_t>& bytes) const {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::vector<std::uint8_t> read() const {
        std::vector<std::uint8_t> out;
        const int fd = ::open(path_.c_str(), O_RDONLY);
        std::uint8_t buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        ::close(fd);
        return out;
    }

private:
    std::string dir_;
    std::string path_;
};

std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

ZobristKeys seeded_keys(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    ZobristKeys k;
    for (auto& x : k.zob_b) x = rng();
    for (auto& x : k.zob_w) x = rng();
    k.zob_player_b = rng();
    k.zob_player_w = rng();
    return k;
}

// Every shape a file may hold: any value bits, flag and depth, 0 to 64
// moves, coordinates far off the board.
FileRecord random_record(std::mt19937_64& rng) {
    FileRecord r;
    r.key = rng() % 3 == 0 ? rng() % 16 : rng();
    const std::uint64_t vb = rng();
    std::memcpy(&r.value, &vb, sizeof vb);
    r.flag = static_cast<std::uint8_t>(rng());
    r.depth = static_cast<std::int32_t>(rng());
    r.move_count = rng() % 4 == 0 ? static_cast<std::uint32_t>(rng() % 65) : static_cast<std::uint32_t>(rng() % 3);
    for (std::uint32_t i = 0; i < r.move_count; ++i)
        r.moves[i] = Coord{static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng() % 8)};
    return r;
}

void expect_same(const FileRecord& got, const FileRecord& want) {
    EXPECT_EQ(got.key, want.key);
    EXPECT_EQ(bits(got.value), bits(want.value));
    EXPECT_EQ(got.flag, want.flag);
    EXPECT_EQ(got.depth, want.depth);
    ASSERT_EQ(got.move_count, want.move_count);
    for (std::uint32_t i = 0; i < got.move_count; ++i) EXPECT_EQ(got.moves[i], want.moves[i]);
}

bool write_file(const std::string& path, const ZobristKeys& keys, const std::vector<FileRecord>& records) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RecordWriter w(fd);
    w.header(keys, static_cast<std::uint32_t>(records.size()));
    for (const auto& r : records) w.record(r);
    const bool ok = w.finish();
    ::close(fd);
    return ok;
}

TEST(AIRecords, RoundTripKeepsEveryFieldOfManyRecordsAcrossBufferRefills) {
    TempFile file;
    std::mt19937_64 rng(12);
    std::vector<FileRecord> records(60000);  // about 6 MB: several buffer refills, records split across them
    for (auto& r : records) r = random_record(rng);
    const ZobristKeys keys = seeded_keys(3);
    ASSERT_TRUE(write_file(file.path(), keys, records));

    const int fd = ::open(file.path().c_str(), O_RDONLY);
    RecordReader in(fd, ReadMode::whole_or_nothing);
    ZobristKeys got;
    ASSERT_TRUE(in.read_header(got)) << in.error();
    EXPECT_EQ(got, keys);
    ASSERT_EQ(in.count(), records.size());
    FileRecord r;
    for (const auto& want : records) {
        ASSERT_TRUE(in.next(r)) << in.error();
        expect_same(r, want);
    }
    EXPECT_FALSE(in.next(r));
    EXPECT_EQ(in.error(), "");
    EXPECT_EQ(in.trailing_bytes(), 0u);
    ::close(fd);
}

TEST(AIRecords, BytesStandWhereTheFormatPutsThem) {
    TempFile file;
    ZobristKeys keys;
    keys.zob_b[1] = 0x0102030405060708ull;
    keys.zob_player_w = 0xA0B0C0D0E0F00011ull;
    FileRecord r;
    r.key = 0x1122334455667788ull;
    r.value = -2.5;
    r.flag = 'L';
    r.depth = -3;
    r.move_count = 2;
    r.moves[0] = Coord{7, 0};
    r.moves[1] = Coord{-1, 65536};
    ASSERT_TRUE(write_file(file.path(), keys, {r}));
    const auto b = file.read();
    ASSERT_EQ(b.size(), FILE_HEADER_BYTES + 25 + 16);
    const std::vector<std::uint8_t> start = {'T', 'A', 'V', 'R', 'N', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(start.begin(), start.end(), b.begin()));
    EXPECT_EQ(b[18 + 8], 0x08);  // black[1], low byte first
    EXPECT_EQ(b[18 + 15], 0x01);
    EXPECT_EQ(b[1050], 0x11);  // player_white
    EXPECT_EQ(b[1057], 0xA0);
    EXPECT_EQ(b[1058], 1);  // entry count
    EXPECT_EQ(b[1061], 0);
    const std::uint8_t* rec = b.data() + FILE_HEADER_BYTES;
    EXPECT_EQ(rec[0], 0x88);
    EXPECT_EQ(rec[7], 0x11);
    const std::uint64_t vb = bits(-2.5);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rec[8 + i], static_cast<std::uint8_t>(vb >> (8 * i)));
    EXPECT_EQ(rec[16], 'L');
    const std::vector<std::uint8_t> tail = {0xFD, 0xFF, 0xFF, 0xFF, 2,    0,    0,    0,    7, 0, 0, 0,
                                            0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), rec + 17));
}

// A good file of three records, and the cases made from it: the bytes, a
// fragment of the fault message (empty when the file is to be read whole),
// and how many records a reader hands out before the fault: checked, up to
// the fault from the file, up to the fault from a pipe (where no size tells
// a count the bytes cannot back before the record that is not there). Under
// the game program's rules (FileRules::exact) every case ends as it does
// here but "bytes after the last record", which is a fault there.
struct FaultCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
    std::uint32_t checked_records;
    std::uint32_t loose_records;
    std::uint32_t loose_piped_records;
};

// `good` holds three records of 25 + 8 bytes, `longer` forty, far more than
// the longest record there can be: the reader takes most of them by its
// inline path.
std::vector<FaultCase> fault_cases(const std::vector<std::uint8_t>& good, const std::vector<std::uint8_t>& longer) {
    const std::size_t first = FILE_HEADER_BYTES;
    auto patched = [](std::vector<std::uint8_t> b, std::size_t at, std::vector<std::uint8_t> patch) {
        std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) { return patched(good, at, std::move(patch)); };
    auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
    auto padded = good;
    padded.insert(padded.end(), {1, 2, 3});
    return {
        {"whole", good, "", 3, 3, 3},
        {"sixth magic byte", with(5, {'!'}), "", 3, 3, 3},
        {"bytes after the last record", padded, "", 3, 3, 3},
        {"empty", {}, "cut short in the header", 0, 0, 0},
        {"wrong magic", with(0, {'t'}), "not an AI data file", 0, 0, 0},
        {"version 0.1.1", with(14, {1}), "version 0.1.1", 0, 0, 0},
        {"version 1.0.0", with(6, {1, 0, 0, 0, 0}), "version 1.0.0", 0, 0, 0},
        {"cut in the header", cut(1000), "cut short in the header", 0, 0, 0},
        {"count above the records", with(1058, {4}), "entry count 4", 0, 0, 3},
        {"count 2^32-1", with(1058, {0xFF, 0xFF, 0xFF, 0xFF}), "entry count 4294967295", 0, 0, 3},
        // Cut after at least 25 bytes a record, so that the count passes.
        {"cut in a record head", cut(first + 66 + 10), "record 3 of 3 (byte 1128) cut short", 2, 2, 2},
        {"cut in the moves", cut(first + 66 + 30), "record 3 of 3 (byte 1128), its moves,", 2, 2, 2},
        {"move count 65", with(first + 21, {65}), "move count 65 is outside 0 to 64", 0, 0, 0},
        {"move count -1", with(first + 33 + 21, {0xFF, 0xFF, 0xFF, 0xFF}), "move count -1 is outside", 1, 1, 1},
        {"longer, whole", longer, "", 40, 40, 40},
        {"longer, move count 65 far from the end", patched(longer, first + 5 * 33 + 21, {65}),
         "record 6 of 40 (byte 1227): move count 65", 5, 5, 5},
        // 25 bytes a record would back 52 of them.
        {"longer, count above the records", patched(longer, 1058, {53}), "entry count 53", 0, 0, 40},
        {"longer, one count above the records", patched(longer, 1058, {41}), "record 41 of 41 (byte 2382) cut short",
         40, 40, 40},
    };
}

std::vector<std::uint8_t> records_file(std::uint32_t n) {
    TempFile file;
    std::vector<FileRecord> records(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        records[i].key = i;
        records[i].move_count = 1;
    }
    write_file(file.path(), seeded_keys(1), records);
    return file.read();
}

// What a reader makes of `fd`: the fault message, or "" when it read the
// whole file, and the records it handed out before.
struct Outcome {
    std::string error;
    std::uint32_t records = 0;
};

Outcome read_all(int fd, ReadMode mode, FileRules rules = FileRules::init) {
    RecordReader in(fd, mode, rules);
    ZobristKeys keys;
    if (!in.read_header(keys)) return {in.error(), 0};
    FileRecord r;
    Outcome out;
    while (in.next(r)) ++out.records;
    if (in.error().empty()) {
        EXPECT_EQ(out.records, in.count());
    }
    out.error = in.error();
    return out;
}

// Feeds `bytes` through a pipe to read_all.
Outcome read_piped(const std::vector<std::uint8_t>& bytes, ReadMode mode, FileRules rules = FileRules::init) {
    int p[2];
    if (::pipe(p) != 0) throw std::runtime_error("pipe");
    std::thread feed([&] {
        ::write(p[1], bytes.data(), bytes.size());
        ::close(p[1]);
    });
    const Outcome out = read_all(p[0], mode, rules);
    feed.join();
    ::close(p[0]);
    return out;
}

TEST(AIRecords, EveryFaultIsFoundAndNamedFromAFileAndFromAPipe) {
    const auto good = records_file(3);
    ASSERT_EQ(good.size(), FILE_HEADER_BYTES + 3 * 33);
    for (const FaultCase& c : fault_cases(good, records_file(40))) {
        SCOPED_TRACE(c.name);
        TempFile file;
        file.write(c.bytes);
        const int fd = ::open(file.path().c_str(), O_RDONLY);
        const Outcome checked = read_all(fd, ReadMode::whole_or_nothing);
        ::close(fd);
        const std::string& error = checked.error;
        if (*c.message == '\0')
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_EQ(checked.records, c.checked_records);

        // Without a size to check against, the same files fail (or pass) at
        // the read that comes up short.
        const Outcome piped = read_piped(c.bytes, ReadMode::whole_or_nothing);
        EXPECT_EQ(piped.error.empty(), error.empty()) << piped.error;

        // Read up to the fault, a count that the file cannot back is refused
        // at once from a file, and found at the record that is not there
        // from a pipe.
        const int again = ::open(file.path().c_str(), O_RDONLY);
        const Outcome loose = read_all(again, ReadMode::up_to_the_fault);
        ::close(again);
        EXPECT_EQ(loose.records, c.loose_records);
        EXPECT_EQ(loose.error.empty(), error.empty()) << loose.error;
        const Outcome loose_piped = read_piped(c.bytes, ReadMode::up_to_the_fault);
        EXPECT_EQ(loose_piped.records, c.loose_piped_records);
        EXPECT_EQ(loose_piped.error.empty(), error.empty()) << loose_piped.error;

        // The game program's rules, in both modes, from a file and a pipe:
        // the same records and faults, but that bytes after the last record
        // are a fault.
        const bool padded = std::string(c.name) == "bytes after the last record";
        for (const ReadMode mode : {ReadMode::whole_or_nothing, ReadMode::up_to_the_fault}) {
            for (const bool piped_source : {false, true}) {
                const auto read = [&](FileRules rules) {
                    if (piped_source) return read_piped(c.bytes, mode, rules);
                    const int fd3 = ::open(file.path().c_str(), O_RDONLY);
                    const Outcome o = read_all(fd3, mode, rules);
                    ::close(fd3);
                    return o;
                };
                const Outcome init = read(FileRules::init);
                const Outcome exact = read(FileRules::exact);
                EXPECT_EQ(exact.records, init.records);
                if (!padded) {
                    EXPECT_EQ(exact.error, init.error);
                    continue;
                }
                EXPECT_NE(
                    exact.error.find(piped_source ? "the entry count promises 3 records, and more bytes follow"
                                                  : "the entry count promises 3 records, and 3 more bytes follow"),
                    std::string::npos)
                    << exact.error;
            }
        }
    }
}

// A header cut at each edge of its key groups: read up to the fault, every
// group whose bytes are all there is the file's (as a load into the keys in
// use leaves them), the rest untouched; a checked reading leaves all 130.
TEST(AIRecords, AHeaderCutShortGivesTheWholeKeyGroupsOnlyUpToTheFault) {
    const auto good = records_file(3);
    const ZobristKeys file_keys = seeded_keys(1);
    const ZobristKeys before = seeded_keys(2);
    const struct {
        std::size_t cut;
        bool black, white, players;
    } cases[] = {
        {17, false, false, false}, {529, false, false, false}, {530, true, false, false}, {1041, true, false, false},
        {1042, true, true, false}, {1061, true, true, false},  {1062, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        TempFile file;
        file.write(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.cut)));
        for (const ReadMode mode : {ReadMode::up_to_the_fault, ReadMode::whole_or_nothing}) {
            const bool loose = mode == ReadMode::up_to_the_fault;
            const int fd = ::open(file.path().c_str(), O_RDONLY);
            RecordReader in(fd, mode);
            ZobristKeys keys = before;
            // 1062 bytes hold a whole header, but none of the records its
            // count promises: refused in both modes.
            EXPECT_FALSE(in.read_header(keys));
            ::close(fd);
            EXPECT_EQ(keys.zob_b, (loose && c.black ? file_keys : before).zob_b);
            EXPECT_EQ(keys.zob_w, (loose && c.white ? file_keys : before).zob_w);
            EXPECT_EQ(keys.zob_player_b, (loose && c.players ? file_keys : before).zob_player_b);
            EXPECT_EQ(keys.zob_player_w, (loose && c.players ? file_keys : before).zob_player_w);
        }
    }
}

// A valid header, then a hole to the end of a file extended by ftruncate:
// bytes that read as zeros, so as records of all zeros, which the format
// allows and init loads; under the game program's rules no save wrote them.
TEST(AIRecords, AHoleIsAFaultUnderTheGameProgramsRulesAndZerosForInit) {
    TempFile file;
    ASSERT_TRUE(write_file(file.path(), seeded_keys(1), std::vector<FileRecord>(0)));
    std::vector<std::uint8_t> bytes = file.read();
    bytes[FILE_COUNT_AT] = 100;  // 2500 bytes of records at the least
    file.write(bytes);
    constexpr off_t SIZE = 1 << 20;
    ASSERT_EQ(::truncate(file.path().c_str(), SIZE), 0);
    const int probe = ::open(file.path().c_str(), O_RDONLY);
    const off_t hole = ::lseek(probe, 0, SEEK_HOLE);
    ::close(probe);
    if (hole < 0 || hole >= SIZE) GTEST_SKIP() << "this file system keeps no holes";

    for (const ReadMode mode : {ReadMode::whole_or_nothing, ReadMode::up_to_the_fault}) {
        const int fd = ::open(file.path().c_str(), O_RDONLY);
        RecordReader exact(fd, mode, FileRules::exact);
        ZobristKeys keys;
        EXPECT_FALSE(exact.read_header(keys));
        EXPECT_NE(exact.error().find("bytes " + std::to_string(hole) + " to " + std::to_string(SIZE) +
                                     " were never written (a hole"),
                  std::string::npos)
            << exact.error();
        ::close(fd);
    }
    const int fd = ::open(file.path().c_str(), O_RDONLY);
    const Outcome init = read_all(fd, ReadMode::up_to_the_fault);
    ::close(fd);
    EXPECT_EQ(init.error, "");
    EXPECT_EQ(init.records, 100u);
}

TEST(AIRecords, AStopEndsReadingAtItsNextPollAndAWaitForAPipe) {
    TempFile file;
    std::vector<FileRecord> records(3 * RecordReader::POLL_RECORDS);
    for (std::size_t i = 0; i < records.size(); ++i) records[i].key = i;
    ASSERT_TRUE(write_file(file.path(), seeded_keys(1), records));
    for (const ReadMode mode : {ReadMode::whole_or_nothing, ReadMode::up_to_the_fault}) {
        const int fd = ::open(file.path().c_str(), O_RDONLY);
        RecordReader in(fd, mode);
        StopRequest stop;
        in.watch(&stop);
        ZobristKeys keys;
        ASSERT_TRUE(in.read_header(keys));
        FileRecord r;
        std::uint32_t read = 0;
        while (in.next(r)) {
            if (++read == 10) stop.request();
        }
        ::close(fd);
        EXPECT_TRUE(in.stopped());
        EXPECT_EQ(in.error(), "stopped");
        EXPECT_GE(read, 10u);
        EXPECT_LE(read, 10u + RecordReader::POLL_RECORDS);
    }

    // A pipe whose writer stays open and silent: the reader waits, polling.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::vector<std::uint8_t> bytes = file.read();
    ASSERT_EQ(::write(p[1], bytes.data(), FILE_HEADER_BYTES + 2 * 25), static_cast<ssize_t>(FILE_HEADER_BYTES + 50));
    StopRequest stop;
    std::atomic<bool> done{false};
    Outcome piped;
    bool stopped = false;
    std::thread reader([&] {
        RecordReader in(p[0], ReadMode::up_to_the_fault);
        in.watch(&stop);
        ZobristKeys keys;
        if (in.read_header(keys)) {
            FileRecord r;
            while (in.next(r)) ++piped.records;
        }
        piped.error = in.error();
        stopped = in.stopped();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    stop.request();
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "the stop did not end the wait";
    ::close(p[1]);  // ends a reader that would still wait
    reader.join();
    ::close(p[0]);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(piped.records, 2u);
    EXPECT_EQ(piped.error, "stopped");
}

TEST(AIRecords, KeysAreNotDrawnOnlyWhenAll130AreZero) {
    ZobristKeys k;
    EXPECT_TRUE(k.all_zero());
    k.zob_player_w = 1;
    EXPECT_FALSE(k.all_zero());
    k = ZobristKeys{};
    k.zob_w[63] = 1;
    EXPECT_FALSE(k.all_zero());
}

TEST(AIRecords, WriterRefusesToFinishAFileWhoseCountIsWrong) {
    TempFile file;
    const int fd = ::open(file.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    RecordWriter w(fd);
    w.header(ZobristKeys{}, 2);
    w.record(FileRecord{});
    EXPECT_FALSE(w.finish());
    ::close(fd);
}

TEST(LastRecordIndex, AgreesWithAMapThroughGrowthAndRepeats) {
    std::mt19937_64 rng(5);
    LastRecordIndex index(10);  // far too small: it has to grow many times
    std::unordered_map<std::uint64_t, std::uint64_t> last;
    std::vector<std::uint64_t> keys;
    const std::uint64_t total = 200000;
    for (std::uint64_t i = 0; i < total; ++i) {
        std::uint64_t key;
        if (!keys.empty() && rng() % 3 == 0)
            key = keys[rng() % keys.size()];  // repeats, near and far back
        else if (rng() % 5 == 0)
            key = (rng() % 1000) << 48;  // low bits all zero
        else
            key = rng();
        if (i == 7) key = 0;
        keys.push_back(key);
        index.add(key);
        last[key] = i;
    }
    EXPECT_EQ(index.records(), total);
    EXPECT_EQ(index.keys(), last.size());
    const auto bits_set = index.last_of_each_key();
    std::uint64_t set = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
        const bool is_last = (bits_set[i / 64] >> (i % 64)) & 1;
        set += is_last;
        ASSERT_EQ(is_last, last.at(keys[i]) == i) << i;
    }
    EXPECT_EQ(set, last.size());
}

}  // namespace
}  // namespace tavrin
