/*
 * Tracks one record number per key in an open-addressed hash table, walked linearly from a salted
 * home slot. add numbers a record, prefetches its home and queues it in a ring of 16; insert
 * places it once the ring is full or when drain empties it. Queries that depend on placed records
 * drain first, so they may be mixed with adds.
 */
#include "last_record_index.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "../engine/large_pages.h"

namespace tavrin {

namespace {

constexpr std::size_t MIN_CAPACITY = 1024;

// Three quarters full for the records expected; grown at more than 7/8,
// which only a wrong expectation can bring.
std::size_t capacity_for(std::size_t expected) { return std::max(MIN_CAPACITY, expected / 3 * 4 + 4); }
// For 1024 slots the limit is 1024 / 8 * 7 = 896, so the 897th key brings growth. The slots left
// free are what ends the walk of a new key.
bool too_full(std::size_t used, std::size_t capacity) { return used > capacity / 8 * 7; }

}  // namespace

LastRecordIndex::Slots::Slots(std::size_t n)
    : slots_(static_cast<Slot*>(map_large_pages(n * sizeof(Slot), PageFill::on_first_touch))), n_(n) {}

LastRecordIndex::Slots::~Slots() { unmap_large_pages(slots_, n_ * sizeof(Slot)); }

LastRecordIndex::Slots::Slots(Slots&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), n_(std::exchange(other.n_, 0)) {}

LastRecordIndex::Slots& LastRecordIndex::Slots::operator=(Slots&& other) noexcept {
    // Moving onto itself would unmap the very slots it has to keep.
    if (this != &other) {
        unmap_large_pages(slots_, n_ * sizeof(Slot));
        slots_ = std::exchange(other.slots_, nullptr);
        n_ = std::exchange(other.n_, 0);
    }
    return *this;
}

LastRecordIndex::LastRecordIndex(std::size_t expected) : slots_(capacity_for(expected)) {}

LastRecordIndex::~LastRecordIndex() = default;

void LastRecordIndex::insert(std::uint64_t key, std::uint32_t record) {
    Slot* slots = slots_.get();
    const std::size_t n = slots_.size();
    for (std::size_t i = home(key), walk = 0;; i = i + 1 == n ? 0 : i + 1, ++walk) {
        Slot& s = slots[i];
        if (walk > longest_walk_) longest_walk_ = walk;
        if (s.record_plus_one == 0) {
            s = Slot{static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32), record + 1};
            // Growing replaces the mapping that `s` and `slots` point into, so neither may be used
            // after it.
            if (too_full(++used_, n)) grow();
            return;
        }
        if (s.key() == key) {
            const std::uint32_t held = s.record_plus_one - 1;
            if (ranks_.empty() || same_group(held, record) || ranks_[record] >= ranks_[held])
                s.record_plus_one = record + 1;
            return;
        }
    }
}

bool LastRecordIndex::same_group(std::uint64_t earlier, std::uint64_t later) const {
    // The group of `later` starts at the last start not after it.
    const auto it = std::upper_bound(group_starts_.begin(), group_starts_.end(), later);
    // With starts 0 and 5, record 7 is in the group from 5: record 6 shares it, record 3 does not.
    // Records before the first start count as one group.
    return it == group_starts_.begin() || earlier >= *(it - 1);
}

void LastRecordIndex::grow() {
    // Swapped in before the copying, because home() takes the capacity from slots_.
    Slots old = std::exchange(slots_, Slots(slots_.size() * 2));
    Slot* slots = slots_.get();
    const std::size_t n = slots_.size();
    for (std::size_t j = 0; j < old.size(); ++j) {
        const Slot& s = old.get()[j];
        if (s.record_plus_one == 0) continue;
        // Keys in the old table are distinct, so only a free slot is sought.
        std::size_t i = home(s.key());
        while (slots[i].record_plus_one != 0) i = i + 1 == n ? 0 : i + 1;
        slots[i] = s;
    }
}

void LastRecordIndex::add(std::uint64_t key) {
    if (added_ == MAX_RECORDS) throw std::length_error("too many records for one index");
    // Pending inserts keep their order, so a later record of a key still
    // lands after an earlier one.
    if (pending_count_ == PREFETCH_DISTANCE) {
        const Pending p = pending_[pending_head_];
        insert(p.key, p.record);
        --pending_count_;
        pending_head_ = (pending_head_ + 1) % PREFETCH_DISTANCE;
    }
    __builtin_prefetch(slots_.get() + home(key), 1);
    // With the head at 0 and the ring full, the oldest is inserted, the head moves to 1 and the
    // new record takes place (1 + 15) % 16 = 0.
    pending_[(pending_head_ + pending_count_) % PREFETCH_DISTANCE] = Pending{key, static_cast<std::uint32_t>(added_++)};
    ++pending_count_;
}

void LastRecordIndex::drain() {
    for (; pending_count_ > 0; --pending_count_, pending_head_ = (pending_head_ + 1) % PREFETCH_DISTANCE)
        insert(pending_[pending_head_].key, pending_[pending_head_].record);
    pending_head_ = 0;
}

std::uint64_t LastRecordIndex::keys() {
    drain();
    return used_;
}

std::vector<std::uint64_t> LastRecordIndex::last_of_each_key() {
    drain();
    std::vector<std::uint64_t> bits((added_ + 63) / 64, 0);
    const Slot* slots = slots_.get();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const std::uint32_t r = slots[i].record_plus_one;
        // A stored 66 means record 65: word 1, bit 1.
        if (r != 0) bits[(r - 1) / 64] |= std::uint64_t{1} << ((r - 1) % 64);
    }
    return bits;
}

}  // namespace tavrin
