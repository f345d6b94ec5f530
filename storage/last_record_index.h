// Which record of a stream of AI data records is the last one of its key:
// the one a load keeps. Used by the file tools to drop records that a later
// one of the same key replaces, across one file or several in a row. Added
// with ranks instead, in groups (one per input file), the record kept of each
// key is the last of it within its group, and across groups the one of the
// highest rank (storage/merge_rule.h), the later group's at equal rank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "../engine/hash_mix.h"

namespace tavrin {

class LastRecordIndex {
public:
    // Records are numbered from 0 in 32 bits, the last number kept free.
    static constexpr std::uint64_t MAX_RECORDS = std::numeric_limits<std::uint32_t>::max() - 1;

    // `expected`: the number of records about to be added, to size the index
    // once; it grows past that if need be.
    explicit LastRecordIndex(std::size_t expected);
    ~LastRecordIndex();
    LastRecordIndex(const LastRecordIndex&) = delete;
    LastRecordIndex& operator=(const LastRecordIndex&) = delete;

    // Records are numbered 0, 1, 2, ... in the order they are added; at
    // most MAX_RECORDS (std::length_error past that).
    void add(std::uint64_t key);
    // The same, for an index whose every record comes with a rank; a group
    // starts at each start_group().
    void start_group() { group_starts_.push_back(added_); }
    void add_ranked(std::uint64_t key, std::uint64_t rank) {
        ranks_.push_back(rank);
        add(key);
    }
    std::uint64_t records() const { return added_; }
    // Distinct keys among the records added so far.
    std::uint64_t keys();

    // One bit per record, record i in bit i % 64 of word i / 64: set when no
    // later record has its key.
    std::vector<std::uint64_t> last_of_each_key();

    // The longest walk from a home to the slot that an added record took or
    // found its key in.
    std::size_t longest_walk() {
        drain();
        return longest_walk_;
    }

private:
    // 12 bytes: the key in two halves (so the slot needs 4-byte alignment
    // only) and 1 + the number of the key's last record, 0 in an unused slot.
    struct Slot {
        std::uint32_t key_low;
        std::uint32_t key_high;
        std::uint32_t record_plus_one;
        std::uint64_t key() const { return key_low | std::uint64_t{key_high} << 32; }
    };
    static_assert(sizeof(Slot) == 12);
    struct Pending {
        std::uint64_t key;
        std::uint32_t record;
    };
    // Inserts are held back this many places after their slot is
    // prefetched, so the misses of a run of random keys overlap.
    static constexpr std::size_t PREFETCH_DISTANCE = 16;

    // Zero-filled slots on huge pages where the kernel has them
    // (engine/large_pages.h): the inserts land at random over hundreds of
    // megabytes. Pages come on first touch, as the inserts reach them.
    class Slots {
    public:
        explicit Slots(std::size_t n);
        ~Slots();
        Slots(Slots&& other) noexcept;
        Slots& operator=(Slots&& other) noexcept;
        Slot* get() const { return slots_; }
        std::size_t size() const { return n_; }

    private:
        Slot* slots_ = nullptr;
        std::size_t n_ = 0;
    };

    std::size_t home(std::uint64_t key) const { return home_slot(key, salt_, slots_.size()); }
    void insert(std::uint64_t key, std::uint32_t record);
    void drain();
    void grow();

    Slots slots_;
    // Records come in the slot order of the table that wrote them, often a
    // part of it (engine/hash_mix.h): placed under a salt of the index's own.
    std::uint64_t salt_ = fresh_salt();
    std::size_t used_ = 0;
    std::size_t longest_walk_ = 0;
    std::uint64_t added_ = 0;
    std::vector<std::uint64_t> ranks_;  // by record, when added ranked
    std::vector<std::uint64_t> group_starts_;
    bool same_group(std::uint64_t earlier, std::uint64_t later) const;
    Pending pending_[PREFETCH_DISTANCE];
    std::size_t pending_head_ = 0;
    std::size_t pending_count_ = 0;
};

}  // namespace tavrin
