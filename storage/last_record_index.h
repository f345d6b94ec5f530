// Which record of a stream of AI data records is the last one of its key:
// the one a load keeps. Used by the file tools to drop records that a later
// one of the same key replaces, across one file or several in a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin {

class LastRecordIndex {
public:
    // `expected`: the number of records about to be added, to size the index
    // once; it grows past that if need be.
    explicit LastRecordIndex(std::size_t expected);
    ~LastRecordIndex();
    LastRecordIndex(const LastRecordIndex&) = delete;
    LastRecordIndex& operator=(const LastRecordIndex&) = delete;

    // Records are numbered 0, 1, 2, ... in the order they are added.
    void add(std::uint64_t key);
    std::uint64_t records() const { return added_; }
    // Distinct keys among the records added so far.
    std::uint64_t keys();

    // One bit per record, record i in bit i % 64 of word i / 64: set when no
    // later record has its key.
    std::vector<std::uint64_t> last_of_each_key();

private:
    struct Slot {
        std::uint64_t key;
        std::uint64_t record_plus_one;  // 0: unused slot
    };
    struct Pending {
        std::uint64_t key;
        std::uint64_t record;
    };
    // Inserts are held back this many places after their slot is
    // prefetched, so the misses of a run of random keys overlap.
    static constexpr std::size_t PREFETCH_DISTANCE = 16;

    void insert(std::uint64_t key, std::uint64_t record);
    void drain();
    void grow();
    std::size_t home(std::uint64_t key) const;

    struct FreeSlots {
        void operator()(Slot* p) const;
    };
    std::unique_ptr<Slot, FreeSlots> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
    std::uint64_t added_ = 0;
    Pending pending_[PREFETCH_DISTANCE];
    std::size_t pending_head_ = 0;
    std::size_t pending_count_ = 0;
};

}  // namespace tavrin
