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

TranspositionTable::~TranspositionTable() { free_slots(slots_, capacity_); }

std::size_t TranspositionTable::next_capacity(std::size_t c) {
    if (c == 0) return FIRST_CAPACITY;
    if (c < SECOND_CAPACITY) return SECOND_CAPACITY;
    return round_up(c + c / 4);
}

std::size_t TranspositionTable::find_slot(std::uint64_t key, std::size_t from) {
    std::size_t i = from;
    std::size_t walk = 0;
    while (slots_[i].tag != TT_UNUSED && slots_[i].key != key) {
        if (++i == capacity_) i = 0;
        ++walk;
    }
    if (walk > longest_walk_) longest_walk_ = walk;
    if (walk > longest_displacement_) longest_displacement_ = walk;
    return i;
}

// Moves every slot to its place in a new array of the given capacity, which
// must hold them within the load limit. Old slots are taken in slot order,
// that is in the order of their mix, so the new array too fills from front
// to back. Nothing changes when the allocation fails.
void TranspositionTable::rehash(std::size_t capacity, PageFill fill) {
    TTSlot* slots = allocate_slots(capacity, fill);
    TTSlot* old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    ++layout_;
    longest_displacement_ = 0;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].tag == TT_UNUSED) continue;
        const std::size_t h = home(old[i].key);
        std::size_t j = h;
        while (slots[j].tag != TT_UNUSED)
            if (++j == capacity) j = 0;
        slots[j] = old[i];
        note_displacement(j, h);
    }
    free_slots(old, old_capacity);
}

void TranspositionTable::grow(std::size_t capacity) {
    if (!grow_in_place(capacity)) rehash(capacity);
}

// The mapping is extended (engine/large_pages.h: its pages move, their
// contents are kept) and the entries are placed again within it, from the
// top slot down, each at the first unused slot from its new home. Homes only
// rise with the capacity (home = mix * capacity / 2^64), and far enough from
// the bottom an entry's new home lies above its old slot: with d the longest
// displacement, an entry at slot i >= low has its old home h >= i - d, and
// its new home is at least h * capacity / old capacity, above i once h's
// share of the added slots exceeds d. So when the entry at slot i moves, the
// walk from its new home passes only slots above i, all of them already
// final: entries placed there or unused slots, never an entry still to move.
// The slots below `low` (the few nearest the bottom, where homes barely
// move, and those holding entries whose walk wrapped past the top) are taken
// out first and placed last, in the finished layout. A top entry whose walk
// wraps past the last slot takes the first unused slot from slot 0, among
// the other wrapped ones, or waits with the bottom ones when it reaches
// `low`. Every walk ends where it would in a table built by inserts, and no
// slot a walk passed is emptied after it: the layout is one linear probing
// admits. Slot order stays the order of the mix but for the order within a
// run, which no lookup depends on.
bool TranspositionTable::grow_in_place(std::size_t capacity) {
    const std::size_t old_capacity = capacity_;
    if (old_capacity * sizeof(TTSlot) < MAP_FROM_BYTES || capacity <= old_capacity) return false;
    const std::size_t d = longest_displacement_;
    // A table this crowded near its walks (never seen: d stays in the tens
    // to hundreds) is rehashed.
    if (d >= old_capacity / 16) return false;
    const std::size_t added = capacity - old_capacity;
    // The least h with h * added / old_capacity >= d + 1, plus d.
    const auto need = static_cast<unsigned __int128>(d + 1) * old_capacity;
    const std::size_t low = d + static_cast<std::size_t>((need + added - 1) / added);
    if (low > old_capacity / 4) return false;
    // Room for the bottom entries and for 64 walks that wrap as far as
    // `low`, taken before anything moves. More would need a run of used
    // slots from the top on through all the `low` bottom slots (at least
    // five times any displacement before the move) in a table that the move
    // left less full: never seen (the vector would grow then).
    std::vector<TTSlot> waiting;
    waiting.reserve(low + 64);
    void* grown = grow_large_pages(slots_, old_capacity * sizeof(TTSlot), capacity * sizeof(TTSlot), PageFill::now);
    if (grown == nullptr) return false;
    TTSlot* const slots = static_cast<TTSlot*>(grown);
    slots_ = slots;
    capacity_ = capacity;
    ++layout_;
    for (std::size_t i = 0; i < low; ++i) {
        if (slots[i].tag == TT_UNUSED) continue;
        waiting.push_back(slots[i]);
        slots[i] = TTSlot{};
    }
    std::size_t longest = 0;
    for (std::size_t i = old_capacity; i-- > low;) {
        if (slots[i].tag == TT_UNUSED) continue;
        const TTSlot s = slots[i];
        slots[i] = TTSlot{};
        const std::size_t h = home(s.key);
        std::size_t j = h;
        while (slots[j].tag != TT_UNUSED && j != low)
            if (++j == capacity) j = 0;
        if (j == low) {
            waiting.push_back(s);
            continue;
        }
        slots[j] = s;
        const std::size_t walk = j >= h ? j - h : j + capacity - h;
        if (walk > longest) longest = walk;
    }
    for (const TTSlot& s : waiting) {
        const std::size_t h = home(s.key);
        std::size_t j = h;
        while (slots[j].tag != TT_UNUSED)
            if (++j == capacity) j = 0;
        slots[j] = s;
        const std::size_t walk = j >= h ? j - h : j + capacity - h;
        if (walk > longest) longest = walk;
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
    std::size_t i = find_slot(key, home(key));
    if (slots_[i].tag == TT_UNUSED && over_load(size_ + 1, capacity_)) {
        const std::size_t grown = grown_capacity();
        if (grown <= capacity_) {
            ++refused_;
            return TT_NO_SLOT;
        }
        grow(grown);
        i = find_slot(key, home(key));
    }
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
    s.key = key;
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
    const std::size_t i = slot_for_insert(key);
    if (i == TT_NO_SLOT) return;
    if (n <= TT_INLINE_MOVES && static_cast<std::uint32_t>(depth) <= 0xFF) {
        write_slot(i, key, value, flag, depth, squares, n, nullptr);
        return;
    }
    Coord moves[64];
    for (int k = 0; k < n; ++k) moves[k] = coord_of(squares[k]);
    const std::span<const Coord> spilled(moves, static_cast<std::size_t>(n));
    write_slot(i, key, value, flag, depth, nullptr, 0, &spilled);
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
    free_slots(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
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
    return capacity_ * sizeof(TTSlot) + spill_.capacity() * sizeof(Spill) +
           spill_free_.capacity() * sizeof(std::uint32_t) + pool_.capacity() * sizeof(Coord);
}

}  // namespace tavrin
