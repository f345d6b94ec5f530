#include "last_record_index.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>

namespace tavrin {

namespace {

constexpr std::size_t MIN_CAPACITY = 1024;

// Slots of a zero-filled block: calloc hands large blocks over as fresh
// pages, so an index sized for many records costs nothing until it is used.
template <typename T>
T* zeroed(std::size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

}  // namespace

void LastRecordIndex::FreeSlots::operator()(Slot* p) const { std::free(p); }

LastRecordIndex::LastRecordIndex(std::size_t expected) {
    // At most two thirds full for the records expected.
    const std::size_t capacity = std::bit_ceil(std::max(MIN_CAPACITY, expected + expected / 2 + 1));
    slots_.reset(zeroed<Slot>(capacity));
    mask_ = capacity - 1;
}

LastRecordIndex::~LastRecordIndex() = default;

// A full 64-bit mix: keys from files need not be random in their low bits.
std::size_t LastRecordIndex::home(std::uint64_t key) const {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ull;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & mask_;
}

void LastRecordIndex::insert(std::uint64_t key, std::uint64_t record) {
    Slot* slots = slots_.get();
    for (std::size_t i = home(key);; i = (i + 1) & mask_) {
        Slot& s = slots[i];
        if (s.record_plus_one == 0) {
            s.key = key;
            s.record_plus_one = record + 1;
            if (++used_ > mask_ / 4 * 3) grow();
            return;
        }
        if (s.key == key) {
            s.record_plus_one = record + 1;
            return;
        }
    }
}

void LastRecordIndex::grow() {
    const std::size_t old_capacity = mask_ + 1;
    std::unique_ptr<Slot, FreeSlots> old(slots_.release());
    slots_.reset(zeroed<Slot>(old_capacity * 2));
    mask_ = old_capacity * 2 - 1;
    Slot* slots = slots_.get();
    for (std::size_t j = 0; j < old_capacity; ++j) {
        const Slot& s = old.get()[j];
        if (s.record_plus_one == 0) continue;
        std::size_t i = home(s.key);
        while (slots[i].record_plus_one != 0) i = (i + 1) & mask_;
        slots[i] = s;
    }
}

void LastRecordIndex::add(std::uint64_t key) {
    // Pending inserts keep their order, so a later record of a key still
    // lands after an earlier one.
    if (pending_count_ == PREFETCH_DISTANCE) {
        const Pending p = pending_[pending_head_];
        insert(p.key, p.record);
        --pending_count_;
        pending_head_ = (pending_head_ + 1) % PREFETCH_DISTANCE;
    }
    __builtin_prefetch(slots_.get() + home(key), 1);
    pending_[(pending_head_ + pending_count_) % PREFETCH_DISTANCE] = Pending{key, added_++};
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
    for (std::size_t i = 0; i <= mask_; ++i) {
        const std::uint64_t r = slots[i].record_plus_one;
        if (r != 0) bits[(r - 1) / 64] |= std::uint64_t{1} << ((r - 1) % 64);
    }
    return bits;
}

}  // namespace tavrin
