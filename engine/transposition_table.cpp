#include "transposition_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "large_pages.h"

namespace tavrin {

namespace {

// A table that serves a game grows to millions of entries, so once past its
// first small array it goes straight to 1.5 MiB; a small file or a short
// search stays small.
constexpr std::size_t FIRST_CAPACITY = 1024;
constexpr std::size_t SECOND_CAPACITY = 65536;
// Capacities stay multiples of this many slots: 24 * 64 bytes is a whole
// number of cache lines.
constexpr std::size_t CAPACITY_STEP = 64;

// Large arrays come straight from the kernel with every page mapped up front
// (engine/large_pages.h): moving the old slots in touches nearly every page
// anyway, and one call that maps them all costs far less than a fault per
// page on first touch.
constexpr std::size_t MAP_FROM_BYTES = LARGE_ARRAY_BYTES;

std::size_t round_up(std::size_t n) { return (n + CAPACITY_STEP - 1) / CAPACITY_STEP * CAPACITY_STEP; }

// Spare slots past the last home, at least: room for the top run to grow
// into before the array must be extended (its overflow is a few slots in a
// random table, like any entry's displacement).
constexpr std::size_t SPARE_SLOTS = CAPACITY_STEP;

// The slots an array of that capacity is given when its entries end at
// slot `end` (one past the last): the spare slots past the end, and past
// the last home at least.
std::size_t slots_for(std::size_t capacity, std::size_t end) {
    return capacity + round_up((end > capacity ? end - capacity : 0) + SPARE_SLOTS);
}

// Growth in place places the entries block by block from the top; this many
// old slots a block.
constexpr std::size_t PLACE_BLOCK = 512;

TTSlot* allocate_slots(std::size_t capacity, PageFill fill = PageFill::now) {
    const std::size_t bytes = capacity * sizeof(TTSlot);
    if (bytes < MAP_FROM_BYTES) {
        // On a cache-line boundary, so that two of every eight slots straddle
        // a line and no more.
        void* p = std::aligned_alloc(64, bytes);
        if (p == nullptr) throw std::bad_alloc();
        std::memset(p, 0, bytes);
        return static_cast<TTSlot*>(p);
    }
    return static_cast<TTSlot*>(map_large_pages(bytes, fill));
}

void free_slots(TTSlot* slots, std::size_t capacity) {
    if (slots == nullptr) return;
    const std::size_t bytes = capacity * sizeof(TTSlot);
    if (bytes < MAP_FROM_BYTES)
        std::free(slots);
    else
        unmap_large_pages(slots, bytes);
}

// The smallest capacity that holds entries within the load limit.
std::size_t capacity_for(std::size_t entries) {
    std::size_t c = round_up(entries + entries / 4 + 1);
    while (TranspositionTable::over_load(entries, c)) c += CAPACITY_STEP;
    return c;
}

bool fits_inline(std::int32_t depth, std::span<const Coord> moves) {
    if (moves.size() > static_cast<std::size_t>(TT_INLINE_MOVES) || static_cast<std::uint32_t>(depth) > 0xFF)
        return false;
    for (const Coord& c : moves)
        if (c.col < 0 || c.col > 7 || c.row < 0 || c.row > 7) return false;
    return true;
}

// Room for n more elements, grown geometrically: reserve() alone would make
// exactly that room and copy the whole vector on every store.
template <class V>
void make_room(V& v, std::size_t n) {
    if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, 2 * v.capacity()));
}

}  // namespace

TranspositionTable::~TranspositionTable() { free_slots(slots_, slot_count_); }

std::size_t TranspositionTable::next_capacity(std::size_t c) {
    if (c == 0) return FIRST_CAPACITY;
    if (c < SECOND_CAPACITY) return SECOND_CAPACITY;
    return round_up(c + c / 4);
}

// The places of an ordered table are those of inserts in the order of the
// mix: each entry at the larger of its home and the slot after the one
// before it. So the entries of slots [0, count), taken in slot order (the
// order of the mix), are placed for another capacity by one running slot
// and no search. Returns one past the last place; when starts is given,
// starts[b] is the running slot on reaching old slot b * PLACE_BLOCK.
// Without a branch on the data: an unused slot leaves the running slot as
// it is.
std::size_t TranspositionTable::placed_end(std::size_t capacity, std::size_t* starts) const {
    std::size_t next = 0;
    for (std::size_t i = 0; i < slot_count_; ++i) {
        if (starts != nullptr && i % PLACE_BLOCK == 0) starts[i / PLACE_BLOCK] = next;
        const TTSlot& s = slots_[i];
        const std::size_t h = home_of(s.code, capacity);
        const std::size_t to = h > next ? h : next;
        next = s.tag != TT_UNUSED ? to + 1 : next;
    }
    return next;
}

// Moves every slot to its place in a new array of the given capacity, which
// must hold them within the load limit. Nothing changes when the allocation
// fails.
void TranspositionTable::rehash(std::size_t capacity, PageFill fill) {
    const std::size_t count = slots_for(capacity, placed_end(capacity, nullptr));
    TTSlot* const slots = allocate_slots(count, fill);
    std::size_t next = 0;
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slot_count_; ++i) {
        // An unused slot is written at the running slot, which is unused
        // until an entry takes it: each old slot is one store, no branch.
        const TTSlot s = slots_[i];
        const bool used = s.tag != TT_UNUSED;
        const std::size_t h = home_of(s.code, capacity);
        const std::size_t to = used && h > next ? h : next;
        slots[to] = s;
        next = used ? to + 1 : next;
        const std::size_t d = used ? to - h : 0;
        longest = d > longest ? d : longest;
    }
    free_slots(slots_, slot_count_);
    slots_ = slots;
    capacity_ = capacity;
    slot_count_ = count;
    longest_displacement_ = longest;
    ++layout_;
}

void TranspositionTable::add_spare_slots() {
    const std::size_t count = slot_count_ + std::max(slot_count_ - capacity_, SPARE_SLOTS);
    const std::size_t bytes = slot_count_ * sizeof(TTSlot);
    void* grown = nullptr;
    if (bytes >= MAP_FROM_BYTES) grown = grow_large_pages(slots_, bytes, count * sizeof(TTSlot), PageFill::now);
    if (grown == nullptr) {
        TTSlot* const slots = allocate_slots(count);
        std::memcpy(slots, slots_, bytes);
        free_slots(slots_, slot_count_);
        grown = slots;
    }
    slots_ = static_cast<TTSlot*>(grown);
    slot_count_ = count;
    ++layout_;
}

void TranspositionTable::grow(std::size_t capacity) {
    if (!grow_in_place(capacity)) rehash(capacity);
}

// The mapping is extended (engine/large_pages.h: its pages move, their
// contents are kept) and the entries are placed again within it. Homes only
// rise with the capacity (home = mix * capacity / 2^64), so every place
// does: by induction over the order, max(new home, place before + 1) is at
// least max(old home, old place before + 1), the old slot. Taken from the
// top down, an entry's new place is then free: it is at or above its old
// slot and below every place taken so far, and any entry that stood there
// stood above this one and has moved. The places come from the bottom up
// (each from the one before), so a first pass, which reads the slots only,
// notes the running place at the start of every block, and the second
// works through the blocks from the top, each block's places computed from
// its start, then its entries moved from its top down. A kernel that
// refuses the larger mapping leaves the table as it was.
bool TranspositionTable::grow_in_place(std::size_t capacity) {
    const std::size_t old_count = slot_count_;
    if (old_count * sizeof(TTSlot) < MAP_FROM_BYTES || capacity <= capacity_) return false;
    const std::size_t blocks = (old_count + PLACE_BLOCK - 1) / PLACE_BLOCK;
    std::vector<std::size_t> starts(blocks);
    const std::size_t count = slots_for(capacity, placed_end(capacity, starts.data()));
    void* grown = grow_large_pages(slots_, old_count * sizeof(TTSlot), count * sizeof(TTSlot), PageFill::now);
    if (grown == nullptr) return false;
    TTSlot* const slots = static_cast<TTSlot*>(grown);
    slots_ = slots;
    capacity_ = capacity;
    slot_count_ = count;
    ++layout_;
    std::size_t longest = 0;
    std::size_t place[PLACE_BLOCK];
    for (std::size_t b = blocks; b-- > 0;) {
        const std::size_t lo = b * PLACE_BLOCK;
        const std::size_t n = std::min(PLACE_BLOCK, old_count - lo);
        std::size_t next = starts[b];
        for (std::size_t k = 0; k < n; ++k) {
            const TTSlot& s = slots[lo + k];
            const bool used = s.tag != TT_UNUSED;
            const std::size_t h = home_of(s.code, capacity);
            const std::size_t to = h > next ? h : next;
            // An unused slot stays where it is.
            place[k] = used ? to : lo + k;
            next = used ? to + 1 : next;
            const std::size_t d = used ? to - h : 0;
            longest = d > longest ? d : longest;
        }
        // Cleared, then written at its place: one pair of stores a slot,
        // whether it moves, stays or is unused.
        for (std::size_t k = n; k-- > 0;) {
            const TTSlot s = slots[lo + k];
            slots[lo + k] = TTSlot{};
            slots[place[k]] = s;
        }
    }
    longest_displacement_ = longest;
    ++grown_in_place_;
    return true;
}

void TranspositionTable::reserve(std::size_t entries) {
    if (!over_load(entries, capacity_)) return;
    std::size_t c = capacity_for(entries);
    // As growth does: past a quarter of the limit, the limit at once.
    if (slot_limit_ != 0 && c > slot_limit_ / 4) c = slot_limit_;
    if (c > capacity_) grow(c);
}

void TranspositionTable::take_slot_limit() {
    if (slot_limit_ > capacity_) rehash(slot_limit_, PageFill::on_first_touch);
}

void TranspositionTable::fit_slot_limit() {
    if (slot_limit_ != 0 && capacity_ > slot_limit_ && size_ <= entries_at_limit()) rehash(slot_limit_);
}

void TranspositionTable::set_slot_limit(std::size_t slots) {
    slot_limit_ = slots == 0 ? 0 : std::max(round_up(slots), FIRST_CAPACITY);
}

std::size_t TranspositionTable::entries_at_limit() const { return slot_limit_ * 4 / 5; }

// The capacity that growth gives now, within the slot limit: the current
// one when the limit is reached.
std::size_t TranspositionTable::grown_capacity() const {
    const std::size_t next = next_capacity(capacity_);
    if (slot_limit_ == 0) return next;
    return next > slot_limit_ / 4 ? std::max(capacity_, slot_limit_) : next;
}

void TranspositionTable::shrink_to_fit() {
    if (size_ == 0) {
        clear();
        return;
    }
    const std::size_t fit = capacity_for(size_);
    // One growth step beyond the fit is what growth itself leaves; only a
    // table emptier than that has room to give back.
    if (capacity_ > round_up(fit + fit / 4)) rehash(fit);
}

std::size_t TranspositionTable::slot_for_insert(std::uint64_t key) {
    if (capacity_ == 0) rehash(grown_capacity());
    const std::uint64_t code = code_of(key);
    const auto walk = [&](std::size_t h) {
        std::size_t i = h;
        while (slots_[i].code > code) ++i;
        return i;
    };
    std::size_t h = home_of(code, capacity_);
    std::size_t i = walk(h);
    if (slots_[i].code == code && slots_[i].tag != TT_UNUSED) return i;
    if (over_load(size_ + 1, capacity_)) {
        const std::size_t grown = grown_capacity();
        if (grown <= capacity_) {
            ++refused_;
            return TT_NO_SLOT;
        }
        grow(grown);
        h = home_of(code, capacity_);
        i = walk(h);
    }
    std::size_t end = open_slot(i, h);
    if (end == TT_NO_SLOT) {
        add_spare_slots();
        end = open_slot(i, h);
    }
    if (end - h > longest_walk_) longest_walk_ = end - h;
    return i;
}

void TranspositionTable::compact_pool() {
    if (pool_unused_ * 2 <= pool_.size()) return;
    std::vector<Coord, LargePageAllocator<Coord>> pool;
    pool.reserve(pool_.size() - pool_unused_);
    for (Spill& sp : spill_) {
        const std::span<const Coord> moves = spill_moves(sp);
        sp.at = pool.size();
        pool.insert(pool.end(), moves.begin(), moves.end());
    }
    pool_.swap(pool);
    pool_unused_ = 0;
}

bool TranspositionTable::spills(std::int32_t depth, std::span<const Coord> moves) { return !fits_inline(depth, moves); }

void TranspositionTable::reserve_spills(std::size_t entries, std::size_t moves) {
    const std::size_t free = spill_free_.size();
    if (entries > free) {
        const std::size_t spills = spill_.size() + (entries - free);
        if (spill_.capacity() < spills) spill_.reserve(spills);
    }
    if (pool_.capacity() - pool_.size() < moves) pool_.reserve(pool_.size() + moves);
}

void TranspositionTable::free_spill(const TTSlot& s) {
    const std::uint32_t at = spill_index(s);
    pool_unused_ += spill_[at].count;
    spill_[at].count = 0;
    spill_free_.push_back(at);
}

void TranspositionTable::reserve_spill_free() {
    if (spill_free_.capacity() < spill_.size()) spill_free_.reserve(spill_.size());
}

void TranspositionTable::make_spill_room(std::size_t n) {
    compact_pool();
    if (spill_free_.empty()) make_room(spill_, 1);
    make_room(pool_, n);
    make_room(spill_free_, 1);
}

// Writes the fields; squares or spilled give the moves. Allocates (and may
// throw) before it touches the slot, so a failed store changes no entry.
void TranspositionTable::write_slot(std::size_t i, std::uint64_t key, double value, std::uint8_t flag,
                                    std::int32_t depth, const std::uint8_t* squares, int n,
                                    const std::span<const Coord>* spilled) {
    TTSlot& s = slots_[i];
    const bool was_used = s.tag != TT_UNUSED;
    const bool had_spill = s.tag == TT_SPILLED;
    if (spilled != nullptr || had_spill) make_spill_room(spilled != nullptr ? spilled->size() : 0);
    std::uint8_t tag = static_cast<std::uint8_t>(1 + n);
    std::uint32_t at = 0;
    if (spilled != nullptr) {
        tag = TT_SPILLED;
        if (had_spill) {
            at = spill_index(s);
        } else if (!spill_free_.empty()) {
            at = spill_free_.back();
            spill_free_.pop_back();
        } else {
            at = static_cast<std::uint32_t>(spill_.size());
            spill_.push_back(Spill{0, 0, pool_.size()});
        }
        Spill& sp = spill_[at];
        // A list no longer than the one it replaces takes its place.
        if (spilled->size() > sp.count) {
            pool_unused_ += sp.count;
            sp.at = pool_.size();
            pool_.insert(pool_.end(), spilled->begin(), spilled->end());
        } else {
            pool_unused_ += sp.count - spilled->size();
            std::copy(spilled->begin(), spilled->end(), pool_.begin() + static_cast<std::ptrdiff_t>(sp.at));
        }
        sp.count = static_cast<std::uint32_t>(spilled->size());
        sp.depth = depth;
    } else if (had_spill) {
        at = spill_index(s);
        pool_unused_ += spill_[at].count;
        spill_[at].count = 0;
        spill_free_.push_back(at);
    }
    s.code = code_of(key);
    s.value = value;
    s.flag = flag;
    s.tag = tag;
    if (tag == TT_SPILLED) {
        s.depth = 0;
        std::memcpy(s.moves, &at, sizeof at);
    } else {
        s.depth = static_cast<std::uint8_t>(depth);
        std::memcpy(s.moves, squares, static_cast<std::size_t>(n));
    }
    if (!was_used) ++size_;
}

void TranspositionTable::store_squares(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                                       const std::uint8_t* squares, int n) {
    if (n <= TT_INLINE_MOVES && static_cast<std::uint32_t>(depth) <= 0xFF) {
        const std::size_t i = slot_for_insert(key);
        if (i != TT_NO_SLOT) write_slot(i, key, value, flag, depth, squares, n, nullptr);
        return;
    }
    Coord moves[64];
    for (int k = 0; k < n; ++k) moves[k] = coord_of(squares[k]);
    const std::span<const Coord> spilled(moves, static_cast<std::size_t>(n));
    make_spill_room(spilled.size());
    const std::size_t i = slot_for_insert(key);
    if (i != TT_NO_SLOT) write_slot(i, key, value, flag, depth, nullptr, 0, &spilled);
}

void TranspositionTable::store(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                               std::span<const Coord> moves) {
    if (fits_inline(depth, moves)) {
        std::uint8_t squares[TT_INLINE_MOVES];
        const int n = static_cast<int>(moves.size());
        for (int k = 0; k < n; ++k) squares[k] = static_cast<std::uint8_t>(square_of(moves[k].col, moves[k].row));
        const std::size_t i = slot_for_insert(key);
        if (i != TT_NO_SLOT) write_slot(i, key, value, flag, depth, squares, n, nullptr);
        return;
    }
    make_spill_room(moves.size());
    const std::size_t i = slot_for_insert(key);
    if (i != TT_NO_SLOT) write_slot(i, key, value, flag, depth, nullptr, 0, &moves);
}

std::vector<Coord> TranspositionTable::moves_of(const TTSlot& s) const {
    if (s.tag == TT_SPILLED) {
        const std::span<const Coord> m = spill_moves(spill_[spill_index(s)]);
        return {m.begin(), m.end()};
    }
    std::vector<Coord> moves(static_cast<std::size_t>(s.tag - 1));
    for (std::size_t k = 0; k < moves.size(); ++k) moves[k] = coord_of(s.moves[k]);
    return moves;
}

std::optional<TTEntry> TranspositionTable::lookup(std::uint64_t key) const {
    const TTProbe p = probe(key);
    if (p.slot == nullptr) return std::nullopt;
    return TTEntry{p.slot->value, p.slot->flag, depth_of(*p.slot), moves_of(*p.slot)};
}

void TranspositionTable::clear() {
    free_slots(slots_, slot_count_);
    slots_ = nullptr;
    capacity_ = 0;
    slot_count_ = 0;
    size_ = 0;
    salt_ = fresh_salt();
    longest_walk_ = 0;
    longest_displacement_ = 0;
    grown_in_place_ = 0;
    refused_ = 0;
    ++layout_;
    decltype(spill_)().swap(spill_);
    std::vector<std::uint32_t>().swap(spill_free_);
    decltype(pool_)().swap(pool_);
    pool_unused_ = 0;
}

std::size_t TranspositionTable::memory_bytes() const {
    return slot_count_ * sizeof(TTSlot) + spill_.capacity() * sizeof(Spill) +
           spill_free_.capacity() * sizeof(std::uint32_t) + pool_.capacity() * sizeof(Coord);
}

}  // namespace tavrin
