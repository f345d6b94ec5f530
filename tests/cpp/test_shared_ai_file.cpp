// The game program's saves of a shared AI data file: the merge rule, the
// merge of what the file holds now (also when the table lost depth since),
// the size limit, damaged files kept aside (records after the count and
// holes too), a link loop never replaced, a stopped load leaving nothing
// half-loaded, dead writers' temporaries removed, and a regular file never
// written in place when no temporary can be made.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "storage/ai_file.h"
#include "storage/ai_file_format.h"
#include "storage/ai_records.h"
#include "storage/file_lock.h"
#include "storage/file_replace.h"
#include "storage/merge_rule.h"
#include "storage/shared_ai_file.h"
#include "storage/size_limit.h"

namespace tavrin {
namespace {

// Owns a new directory for one test and removes it with its files at the end. It handles a flat
// directory only: unlink does not remove subdirectories, and rmdir needs the directory empty.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/tavrin-shared-XXXXXX";
        if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
        dir_ = dir;
    }
    // The write permission comes back first because a test may have taken it away, and without it
    // no file in the directory could be removed.
    ~TempDir() {
        ::chmod(dir_.c_str(), 0700);
        // names() has read the whole listing before the first unlink, so removing files cannot
        // disturb the reading of the directory.
        for (const std::string& n : names()) ::unlink((dir_ + "/" + n).c_str());
        ::rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }
    // Lists every name except the two directory entries, lock files and temporaries included, in
    // whatever order the system gives them.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(dir_.c_str());
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
        ::closedir(d);
        return out;
    }

private:
    std::string dir_;
};

// Gives 0 for a missing file as well as for an empty one, and follows symbolic links.
std::uint64_t file_bytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

TEST(MergeRule, DeeperWinsThenExactOverBoundsAndTiesKeepWhatIsHeld) {
    struct Case {
        std::int32_t in_depth;
        std::uint8_t in_flag;
        std::int32_t held_depth;
        std::uint8_t held_flag;
        bool wins;
    };
    // Depth decides first: a lower bound of depth 5 beats an exact value of depth 4, and even an
    // unknown flag wins at 300 against 299. At equal depth only an exact value over a bound wins;
    // two bounds count the same, so the held one stays. The last case spans the whole range of the
    // type, where comparing by subtraction would overflow.
    const Case cases[] = {
        {5, FLAG_LOWER, 4, FLAG_EXACT, true},  {4, FLAG_EXACT, 5, FLAG_UPPER, false},
        {4, FLAG_EXACT, 4, FLAG_LOWER, true},  {4, FLAG_UPPER, 4, FLAG_EXACT, false},
        {4, FLAG_EXACT, 4, FLAG_EXACT, false}, {4, FLAG_LOWER, 4, FLAG_UPPER, false},
        {0, FLAG_EXACT, -1, FLAG_EXACT, true}, {-7, FLAG_EXACT, 3, FLAG_LOWER, false},
        {300, 'x', 299, FLAG_EXACT, true},     {2147483647, FLAG_LOWER, -2147483647 - 1, FLAG_EXACT, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(incoming_wins(c.in_depth, c.in_flag, c.held_depth, c.held_flag), c.wins)
            << c.in_depth << c.in_flag << " over " << c.held_depth << c.held_flag;
}

// Derives all keys from the seed, so two states made from the same seed have equal keys and can
// share a file. Within one state the numbers do not collide: seed to seed + 63, seed + 100 to seed
// + 163, then seed + 200 and seed + 201. The table is emptied because its entries belong to the
// old keys.
void fresh(AiState& ai, std::uint64_t seed) {
    for (int i = 0; i < 64; ++i) ai.zob.zob_b[i] = seed + i, ai.zob.zob_w[i] = seed + 100 + i;
    ai.zob.zob_player_b = seed + 200;
    ai.zob.zob_player_w = seed + 201;
    ai.tt.clear();
}

TEST(SharedSave, MergesWhatAnotherRunSavedByTheRule) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a, b;
    fresh(a, 1);
    fresh(b, 1);
    // Each run has its own sync state, as two separate programs would. The second one has not seen
    // the file before its save and must learn of the other run's entries there.
    SyncState sa, sb;
    const std::vector<Coord> m{{2, 3}};
    // Shared keys 10..13; 1 and 2 each run's own.
    a.tt.store(1, 1.0, FLAG_EXACT, 3, m);
    a.tt.store(10, 1.0, FLAG_EXACT, 5, m);  // deeper than b's
    a.tt.store(11, 1.0, FLAG_LOWER, 4, m);  // b's exact at equal depth wins
    a.tt.store(12, 1.0, FLAG_EXACT, 4, m);  // equal worth: the saving run's stays
    b.tt.store(2, 2.0, FLAG_EXACT, 3, m);
    b.tt.store(10, 2.0, FLAG_EXACT, 4, m);
    b.tt.store(11, 2.0, FLAG_EXACT, 4, m);
    b.tt.store(12, 2.0, FLAG_EXACT, 4, m);
    b.tt.store(13, 2.0, FLAG_UPPER, 9, m);
    // The limit 0 means no limit.
    ASSERT_TRUE(save_shared(a, file, 0, sa).ok);
    const SharedSave r = save_shared(b, file, 0, sb);
    ASSERT_TRUE(r.ok) << r.reason;
    // The union of both tables: keys 1, 2, 10, 11, 12 and 13.
    EXPECT_EQ(r.entries, 6u);
    EXPECT_EQ(r.merged_in, 2u);  // key 1 and a's deeper key 10

    AiState back;
    ASSERT_TRUE(load_bin(back, file.c_str()));
    EXPECT_EQ(back.tt.size(), 6u);
    const struct {
        std::uint64_t key;
        double value;
    } expected[] = {{1, 1.0}, {2, 2.0}, {10, 1.0}, {11, 2.0}, {12, 2.0}, {13, 2.0}};
    // The value tells which run an entry came from, 1.0 for the first and 2.0 for the second. Keys
    // 1 and 10 come from the first run; at key 12 both are worth the same and the saving run's own
    // is kept.
    for (const auto& e : expected) {
        const auto got = back.tt.lookup(e.key);
        ASSERT_TRUE(got) << e.key;
        EXPECT_EQ(got->value, e.value) << e.key;
    }
}

// Entries are stored under hashes made from the keys, so under other keys the same number stands
// for another position. The two tables cannot be merged, and the save has to refuse.
TEST(SharedSave, AFileUnderOtherKeysIsLeftAsItIs) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a, b;
    fresh(a, 1);
    fresh(b, 5000);
    SyncState sa, sb;
    a.tt.store(1, 1.0, FLAG_EXACT, 3, {});
    b.tt.store(2, 1.0, FLAG_EXACT, 3, {});
    ASSERT_TRUE(save_shared(a, file, 0, sa).ok);
    const std::uint64_t before = file_bytes(file);
    const SharedSave r = save_shared(b, file, 0, sb);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find("other keys"), std::string::npos) << r.reason;
    EXPECT_EQ(file_bytes(file), before);
}

TEST(SharedSave, UnchangedTableWritesNothingAndAChangedOneIsWritten) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    a.tt.store(1, 1.0, FLAG_EXACT, 3, {});
    ASSERT_TRUE(save_shared(a, file, 0, s).written);
    // The same sync state is passed again; it carries what the first save learned, which is how
    // the second can tell that nothing changed.
    const SharedSave again = save_shared(a, file, 0, s);
    EXPECT_TRUE(again.ok);
    EXPECT_FALSE(again.written);
    a.tt.store(1, 1.0, FLAG_EXACT, 4, {});  // same key, same count: only the fingerprint tells
    EXPECT_TRUE(save_shared(a, file, 0, s).written);
}

TEST(SharedSave, SizeLimitKeepsTheDeepestAndExactBeforeBounds) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    // 25-byte records without moves: 10 of depth 6, 10 exact and 10 lower
    // bounds of depth 5, 10 of depth 1.
    std::uint64_t key = 1;
    // The deepest entries are all bounds, so the cases also show that depth counts before
    // exactness.
    for (int i = 0; i < 10; ++i) a.tt.store(key++, 0.0, FLAG_UPPER, 6, {});
    // The lower bounds are stored before the exact values of the same depth, so a save that merely
    // kept the order of storing would fail the cases with 15 and 25 records.
    for (int i = 0; i < 10; ++i) a.tt.store(key++, 0.0, FLAG_LOWER, 5, {});
    for (int i = 0; i < 10; ++i) a.tt.store(key++, 0.0, FLAG_EXACT, 5, {});
    for (int i = 0; i < 10; ++i) a.tt.store(key++, 0.0, FLAG_EXACT, 1, {});
    // The limit covers the header as well as the records, and a record is kept whole or not at
    // all. With room for 30 records and 24 bytes, the 24 bytes stay unused. With room for 15, all
    // 10 of depth 6 and 5 of the exact ones of depth 5 are kept. A limit smaller than the header
    // still gives a file with the header and no records.
    const struct {
        std::uint64_t limit;
        std::uint64_t kept;
        int depth6, exact5, lower5, depth1;
    } cases[] = {
        {0, 40, 10, 10, 10, 10},
        {FILE_HEADER_BYTES + 25 * 40, 40, 10, 10, 10, 10},
        {FILE_HEADER_BYTES + 25 * 39, 39, 10, 10, 10, 9},
        {FILE_HEADER_BYTES + 25 * 30 + 24, 30, 10, 10, 10, 0},
        {FILE_HEADER_BYTES + 25 * 15 + 24, 15, 10, 5, 0, 0},
        {FILE_HEADER_BYTES + 25 * 25, 25, 10, 10, 5, 0},
        {FILE_HEADER_BYTES + 24, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Both resets are needed: with the old sync state the unchanged table might not be
        // written, and with the old file its records would be merged into the next case.
        s = SyncState{};
        ::unlink(file.c_str());
        const SharedSave r = save_shared(a, file, c.limit, s);
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(r.entries, c.kept) << c.limit;
        EXPECT_EQ(r.dropped, 40 - c.kept) << c.limit;
        EXPECT_EQ(file_bytes(file), FILE_HEADER_BYTES + 25 * c.kept) << c.limit;
        AiState back;
        ASSERT_TRUE(load_bin(back, file.c_str()));
        int depth6 = 0, exact5 = 0, lower5 = 0, depth1 = 0;
        back.tt.for_each([&](std::uint64_t, double, std::uint8_t flag, std::int32_t depth, std::span<const Coord>) {
            // Each comparison adds 0 or 1, so these are counts of the records in each group.
            depth6 += depth == 6;
            exact5 += depth == 5 && flag == FLAG_EXACT;
            lower5 += depth == 5 && flag == FLAG_LOWER;
            depth1 += depth == 1;
        });
        EXPECT_EQ(depth6, c.depth6) << c.limit;
        EXPECT_EQ(exact5, c.exact5) << c.limit;
        EXPECT_EQ(lower5, c.lower5) << c.limit;
        EXPECT_EQ(depth1, c.depth1) << c.limit;
        EXPECT_EQ(a.tt.size(), 40u);  // the limit is the file's; the table keeps all
    }
}

TEST(SharedSave, NoTemporaryMeansNoWriteAndTheEarlierFileStays) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    a.tt.store(1, 1.0, FLAG_EXACT, 3, {});
    ASSERT_TRUE(save_shared(a, file, 0, s).ok);
    const std::uint64_t before = file_bytes(file);
    // The added entries make the table differ from the file, so a write is due, and a successful
    // one would make the file longer.
    for (int i = 2; i < 100; ++i) a.tt.store(i, 1.0, FLAG_EXACT, 3, {});
    // Without write permission on the directory no temporary can be created. The existing file
    // could still be opened for writing, so the unchanged size below shows that the save did not
    // fall back to writing in place.
    ASSERT_EQ(::chmod(dir.dir().c_str(), 0500), 0);
    const SharedSave r = save_shared(a, file, 0, s);
    ::chmod(dir.dir().c_str(), 0700);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reason.empty());
    EXPECT_EQ(file_bytes(file), before);
}

TEST(SharedLoad, ADamagedFileIsKeptUnderANewNameAndAFreshOneMade) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    // Records of 33 bytes: cut by one, the file still has 25 for each.
    for (int i = 1; i < 10; ++i) a.tt.store(i, 1.0, FLAG_EXACT, 3, std::vector<Coord>{{2, 3}});
    ASSERT_TRUE(save_shared(a, file, 0, s).ok);
    const std::uint64_t whole = file_bytes(file);
    // Nine records of 33 bytes make 297, and 296 remain. That is still more than 9 times 25 = 225,
    // so comparing the count with the smallest record size does not reveal the cut; the records
    // themselves must be read.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(whole - 1)), 0);

    AiState b;
    // With true the load may change files: it renames the damaged one and puts a new file, only a
    // header, in its place.
    const SharedLoad r = load_shared(b, file, true, s);
    EXPECT_FALSE(r.loaded);
    EXPECT_NE(r.fault.find("cut short"), std::string::npos) << r.fault;
    ASSERT_FALSE(r.kept_as.empty());
    // rfind with position 0 matches at the start only, so this checks that the new name begins
    // with the old path and the mark.
    EXPECT_EQ(r.kept_as.rfind(file + ".damaged-", 0), 0u) << r.kept_as;
    EXPECT_EQ(file_bytes(r.kept_as), whole - 1);
    EXPECT_TRUE(r.created);
    EXPECT_EQ(file_bytes(file), FILE_HEADER_BYTES);
    EXPECT_EQ(b.tt.size(), 0u);

    // A read-only run says so and renames nothing.
    ASSERT_EQ(::truncate(file.c_str(), 100), 0);
    // With false the load reports the fault but touches nothing, so the shortened file keeps its
    // name and its 100 bytes.
    const SharedLoad ro = load_shared(b, file, false, s);
    EXPECT_FALSE(ro.loaded);
    EXPECT_TRUE(ro.kept_as.empty());
    EXPECT_EQ(file_bytes(file), 100u);
}

// A search stores its own result over a deeper entry it could not use (a
// bound that settled nothing), so the table loses depth the file still has:
// the save merges the file, unchanged since, all the same.
TEST(SharedSave, AnEntryTheTableLostDepthOnIsSavedAsTheFileHasIt) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    a.tt.store(1, 1.0, FLAG_LOWER, 9, {});
    a.tt.store(2, 1.0, FLAG_EXACT, 5, {});
    a.tt.store(3, 1.0, FLAG_EXACT, 5, {});
    ASSERT_TRUE(save_shared(a, file, 0, s).ok);
    a.tt.store(1, 2.0, FLAG_EXACT, 2, {});  // shallower
    a.tt.store(2, 2.0, FLAG_UPPER, 5, {});  // a bound at the depth of an exact value
    a.tt.store(3, 2.0, FLAG_EXACT, 6, {});  // deeper
    // The file wins for key 1, with depth 9 against 2, and for key 2, exact against a bound at
    // depth 5. For key 3 the table's depth 6 beats the file's 5, so two entries are merged in.
    const SharedSave r = save_shared(a, file, 0, s);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.merged_in, 2u);
    AiState back;
    ASSERT_TRUE(load_bin(back, file.c_str()));
    EXPECT_EQ(back.tt.lookup(1)->depth, 9);
    EXPECT_EQ(back.tt.lookup(2)->flag, FLAG_EXACT);
    EXPECT_EQ(back.tt.lookup(3)->depth, 6);
    EXPECT_EQ(a.tt.lookup(1)->depth, 9);  // and the table has it again
}

// Uses lstat, which looks at the link itself; stat would follow the loop and fail.
bool is_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(SharedSave, APathThatEndsInALinkLoopIsNeverReplaced) {
    TempDir dir;
    const std::string a_link = dir.path("a.bin"), b_link = dir.path("b.bin");
    // The two links name each other, so opening either path fails with ELOOP. The targets are
    // relative and resolve inside the temporary directory.
    ASSERT_EQ(::symlink("b.bin", a_link.c_str()), 0);
    ASSERT_EQ(::symlink("a.bin", b_link.c_str()), 0);
    AiState a;
    fresh(a, 1);
    a.tt.store(1, 1.0, FLAG_EXACT, 3, {});
    SyncState s;
    // The failed open must be taken neither for a missing file, which would be created, nor for a
    // damaged one, which would be renamed. Either would destroy the link.
    const SharedLoad loaded = load_shared(a, a_link, true, s);
    EXPECT_FALSE(loaded.loaded);
    EXPECT_FALSE(loaded.created);
    EXPECT_TRUE(loaded.kept_as.empty());
    EXPECT_NE(loaded.fault.find("Too many levels of symbolic links"), std::string::npos) << loaded.fault;
    // Stored again so that the save has an entry to write whatever the load left in the table.
    a.tt.store(1, 1.0, FLAG_EXACT, 3, {});
    const SharedSave saved = save_shared(a, a_link, 0, s);
    EXPECT_FALSE(saved.ok);
    EXPECT_NE(saved.reason.find("cannot be replaced: Too many levels of symbolic links"), std::string::npos)
        << saved.reason;
    // Even the mode that allows writing in place gives back the error. The callback reports
    // success without writing, so a failure here can only come from the path.
    EXPECT_EQ(replace_file(a_link.c_str(), ReplaceMode::atomic_or_in_place, [](int) { return true; }), ELOOP);
    EXPECT_TRUE(is_link(a_link));
    EXPECT_TRUE(is_link(b_link));
    // Besides the two links only the lock file may be left, so no temporary was forgotten.
    for (const std::string& n : dir.names()) EXPECT_TRUE(n == "a.bin" || n == "b.bin" || n == "a.bin.lock") << n;
}

// Reads up to 4096 bytes at a time and appends just the n bytes received, so short reads do no
// harm. A hole reads as zero bytes.
std::vector<std::uint8_t> bytes_of(const std::string& path) {
    std::vector<std::uint8_t> out;
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// Records past what the count promises, and bytes no save wrote: kept aside
// whole, never rewritten with fewer records.
TEST(SharedLoad, BytesAfterTheRecordsOrAHoleMakeAFileDamagedAndKeptAside) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    for (int i = 1; i <= 1000; ++i) a.tt.store(i, 1.0, FLAG_EXACT, 3, {});
    ASSERT_TRUE(save_shared(a, file, 0, s).ok);
    std::vector<std::uint8_t> more = bytes_of(file);
    // The count is stored with its lowest byte first. 1000 needs only the two lowest bytes, so
    // setting them to 10 and 0 makes the count 10. The other 990 records of 25 bytes are the 24750
    // bytes named in the expected fault.
    more[FILE_COUNT_AT] = 10;  // 10 counted, 1000 written
    more[FILE_COUNT_AT + 1] = 0;
    const off_t sparse_size = 1 << 22;
    const struct {
        const char* name;
        bool sparse;
        const char* fault;
    } cases[] = {
        {"records after the count", false, "the entry count promises 10 records, and 24750 more bytes follow"},
        {"a hole", true, "were never written (a hole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, such as the file kept aside and the lock file.
        for (const std::string& n : dir.names()) ::unlink(dir.path(n).c_str());
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The sparse case writes the header alone and lets ftruncate extend the file to 4 MiB,
            // so everything after the header is a hole.
            ASSERT_EQ(::write(fd, more.data(), c.sparse ? FILE_HEADER_BYTES : more.size()),
                      static_cast<ssize_t>(c.sparse ? FILE_HEADER_BYTES : more.size()));
            if (c.sparse) {
                ASSERT_EQ(::ftruncate(fd, sparse_size), 0);
            }
            ::close(fd);
        }
        if (c.sparse) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            // SEEK_HOLE gives the start of the first hole. A file system that keeps none reports
            // the end of the file, here sparse_size, or an error, and then there is nothing to
            // test.
            const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
            ::close(fd);
            if (hole < 0 || hole >= sparse_size) {
                std::printf("skipped: this file system keeps no holes\n");
                continue;
            }
        }
        const std::vector<std::uint8_t> before = bytes_of(file);
        AiState b;
        const SharedLoad r = load_shared(b, file, true, s);
        EXPECT_FALSE(r.loaded);
        EXPECT_NE(r.fault.find(c.fault), std::string::npos) << r.fault;
        ASSERT_FALSE(r.kept_as.empty());
        // Compares the whole content, so the file kept aside has lost neither the surplus records
        // nor its length.
        EXPECT_EQ(bytes_of(r.kept_as), before);
        EXPECT_TRUE(r.created);
        EXPECT_EQ(b.tt.size(), 0u);
        EXPECT_EQ(file_bytes(file), FILE_HEADER_BYTES);
    }
}

// Nothing half-loaded stays: a load its stop ended leaves fresh keys, an
// empty table and nothing known of the file, whether it was waiting for a
// save in progress or reading.
TEST(SharedLoad, AStopEndsALoadAndItsWaitForASaveAndLeavesNothingHalfLoaded) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    AiState a;
    fresh(a, 1);
    SyncState s;
    // Four times the polling interval, so that a load stopped at its first poll still has most of
    // the file unread.
    for (int i = 1; i <= 4 * RecordReader::POLL_RECORDS; ++i) a.tt.store(i, 1.0, FLAG_EXACT, 3, {});
    ASSERT_TRUE(save_shared(a, file, 0, s).ok);
    const std::uint64_t bytes = file_bytes(file);

    {
        // The lock is held until the end of this block, so the load below can return only because
        // of the stop; without it the test would hang.
        FileLock held(file);  // a save in progress
        ASSERT_EQ(held.error(), 0);
        StopRequest stop;
        std::thread asks([&] {
            // The pause gives the load time to reach its wait for the lock before the stop is
            // requested.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop.request();
        });
        AiState b;
        const SharedLoad r = load_shared(b, file, true, s, &stop);
        // The thread uses stop by reference, so it must end before the block does.
        asks.join();
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.loaded);
        EXPECT_EQ(b.tt.size(), 0u);
    }

    // Stopped from the first poll of its reading: a few thousand records
    // in, never the whole file.
    StopRequest stop;
    stop.request();
    AiState c;
    // Starts with the same keys as the file. If the keys differ afterwards, the load has replaced
    // them with new ones and has not left the file's keys beside an empty table.
    fresh(c, 1);
    const SharedLoad r = load_shared(c, file, true, s, &stop);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(c.tt.size(), 0u);
    EXPECT_NE(c.zob, a.zob);
    // A later save must not believe that this table matches the file, so the sync state has to
    // forget it.
    EXPECT_FALSE(s.table_known);
    EXPECT_EQ(file_bytes(file), bytes);
    // A stopped load is not a damaged file, so nothing may have been renamed aside.
    for (const std::string& n : dir.names()) EXPECT_TRUE(n == "ai.bin" || n == "ai.bin.lock") << n;
}

TEST(SharedSave, TemporariesOfDeadWritersGoAndLiveOnesStay) {
    TempDir dir;
    const std::string file = dir.path("ai.bin");
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the exit handlers or flushing the buffers it
    // shares with the test program. After waitpid its number belongs to no running process, which
    // makes it the dead writer.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // A temporary's name is this prefix, the writer's process number and a suffix. The parent
    // process serves as the live writer because it is certainly another process than this one.
    const std::string prefix = temporary_prefix(file);
    const std::string dead = prefix + std::to_string(child) + ".abcdef";
    const std::string live = prefix + std::to_string(::getppid()) + ".abcdef";
    // Has no process number in its name, so it cannot be shown to belong to a dead writer and must
    // stay.
    const std::string other = prefix + "abcdef";
    for (const std::string& p : {dead, live, other}) ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0600));
    AiState a;
    fresh(a, 1);
    SyncState s;
    const SharedSave r = save_shared(a, file, 0, s);
    ASSERT_TRUE(r.ok) << r.reason;
    // Only the file with the ended child's number is removed and counted.
    EXPECT_EQ(r.temporaries_removed, 1);
    EXPECT_NE(::access(dead.c_str(), F_OK), 0);
    EXPECT_EQ(::access(live.c_str(), F_OK), 0);
    EXPECT_EQ(::access(other.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace tavrin
