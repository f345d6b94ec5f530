// The transposition table: open addressing with ordered linear probing over
// one flat array of 24-byte slots. No size limit and no eviction. It grows at
// four fifths full by a quarter, so that memory stays near the entries it
// holds (under 40 bytes an entry at every size), and a slot's home is the
// key's mix scaled to the capacity, so capacities need not be powers of two.
//
// Along the array the entries' mixes rise, across runs and within them (an
// insert shifts the rest of its run up one slot), so that a walk for a
// missing key stops at the first larger mix, and growth places every entry
// at the larger of its new home and the slot after the one placed before it,
// in one pass without a search. Walks never wrap: spare slots past the last
// home take the top run's overflow, and the last slot is always unused, so
// every walk ends. A large table grows in place: its mapping is extended and
// the entries move up within it (see grow_in_place).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bitboard.h"
#include "board.h"
#include "bound_flag.h"
#include "hash_mix.h"
#include "large_pages.h"

namespace tavrin {

// An entry as callers outside the search see it: a copy, never a reference
// into the table.
struct TTEntry {
    double value = 0.0;
    // Any byte: entries read from a file keep whatever flag they carried.
    std::uint8_t flag = 0;
    std::int32_t depth = 0;
    std::vector<Coord> moves;
};

// Up to this many best moves on squares of the board live in the slot, one
// byte each (8 * row + col), with a depth of 0 to 255. Anything else, longer
// lists, other depths or moves off the board (only a file brings those two),
// goes to the spill store exactly as given. Searches rarely find more than
// five equally good moves, so the spill store stays small; a file may bring
// millions of such entries, so their lists share one pool rather than an
// allocation each.
constexpr int TT_INLINE_MOVES = 5;

// bytes  0- 7  code: the complement of the key's salted mix (engine/hash_mix.h),
//              so that codes fall along the array and an unused slot's 0 is
//              below them all; the key is given back by unmix64
//        8-15  value
//       16     depth (inline entries)
//       17     flag
//       18     tag: 0 unused slot, 1 + n for n inline moves, TT_SPILLED
//       19-23  inline squares, or the spill index in bytes 19-22
struct TTSlot {
    std::uint64_t code;
    double value;
    std::uint8_t depth;
    std::uint8_t flag;
    std::uint8_t tag;
    std::uint8_t moves[TT_INLINE_MOVES];
};
static_assert(sizeof(TTSlot) == 24, "three slots fill 72 bytes: 2.67 per cache line");

constexpr std::uint8_t TT_UNUSED = 0;
constexpr std::uint8_t TT_SPILLED = 0xFF;
constexpr std::size_t TT_NO_SLOT = ~std::size_t{0};

// What a probe found: the slot holding the key (or nullptr; valid until the
// next store), and where a store of the same key may write without walking
// again, checked at the store: inserts since may have shifted the run.
struct TTProbe {
    const TTSlot* slot;
    std::size_t index;  // the key's slot, the slot it would take, or TT_NO_SLOT
    std::uint64_t layout;
    std::size_t home;    // where the walk began
    std::uint64_t code;  // the key's code (see TTSlot)
};

class TranspositionTable {
public:
    TranspositionTable() = default;
    TranspositionTable(const TranspositionTable&) = delete;
    TranspositionTable& operator=(const TranspositionTable&) = delete;
    ~TranspositionTable();

    // Slot order is the order of the key's mix under this table's salt
    // (engine/hash_mix.h).
    std::size_t home(std::uint64_t key) const { return home_of(code_of(key), capacity_); }

    void prefetch(std::uint64_t key) const {
        if (slots_) __builtin_prefetch(&slots_[home(key)]);
    }

    // The walk from the home passes the smaller mixes (higher codes) and
    // stops at the first code not above the key's: the key itself, a larger
    // mix (the key would lie before it) or an unused slot (code 0). One test
    // a slot.
    TTProbe probe(std::uint64_t key) const {
        const std::uint64_t code = code_of(key);
        if (capacity_ == 0) return {nullptr, TT_NO_SLOT, layout_, 0, code};
        const std::size_t h = home_of(code, capacity_);
        std::size_t i = h;
        while (slots_[i].code > code) ++i;
        const TTSlot& s = slots_[i];
        return {s.code == code && s.tag != TT_UNUSED ? &s : nullptr, i, layout_, h, code};
    }

    std::int32_t depth_of(const TTSlot& s) const {
        return s.tag == TT_SPILLED ? spill_[spill_index(s)].depth : s.depth;
    }
    std::vector<Coord> moves_of(const TTSlot& s) const;

    // The search's store: the probe of the same key is the handle. Written
    // without a walk from the home when the table has not moved since, the
    // entry fits the slot and the probe's slot is still the key's place: it
    // holds the key, or it holds a larger mix or is unused (and then no
    // growth is due and the run can move up). Inserts since the probe only
    // moved entries up: the slots from the home to the one below the
    // probe's still hold smaller mixes (an insert below it brought a smaller
    // one up, an insert above it moved nothing below), so only the probe's
    // slot can have taken a smaller mix, and then the store walks again.
    // Otherwise as store() does.
    void store_from_probe(const TTProbe& p, std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                          const std::uint8_t* squares, int n) {
        if (p.index != TT_NO_SLOT && p.layout == layout_ && n <= TT_INLINE_MOVES &&
            static_cast<std::uint32_t>(depth) <= 0xFF) {
            TTSlot* const s = slots_ + p.index;
            bool fill = false;
            if (s->code == p.code && s->tag != TT_UNUSED) {
                fill = s->tag != TT_SPILLED;
            } else if (s->code < p.code && !over_load(size_ + 1, capacity_) &&
                       open_slot(p.index, p.home) != TT_NO_SLOT) {
                fill = true;
                ++size_;
            }
            if (fill) {
                s->code = p.code;
                s->value = value;
                s->depth = static_cast<std::uint8_t>(depth);
                s->flag = flag;
                s->tag = static_cast<std::uint8_t>(1 + n);
                __builtin_memcpy(s->moves, squares, static_cast<std::size_t>(n));
                return;
            }
        }
        store_squares(key, value, flag, depth, squares, n);
    }

    // Insert or replace, from best-move squares (8 * row + col).
    void store_squares(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                       const std::uint8_t* squares, int n);
    // Insert or replace, any entry.
    void store(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves);
    void store(std::uint64_t key, const TTEntry& entry) {
        store(key, entry.value, entry.flag, entry.depth, entry.moves);
    }

    std::optional<TTEntry> lookup(std::uint64_t key) const;
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    // Removes every entry and frees all memory; the table stays usable.
    void clear();

    // Makes room for entries in all without growing on the way, within the
    // slot limit. Nothing changes when the allocation fails.
    void reserve(std::size_t entries);

    // A ceiling on the slots, for a program that bounds the table's memory
    // (0, the default: none, and the table holds every entry it is given).
    // Growth then stops at the limit: once the table is over the load limit
    // there, an insert of a new key is refused, and counted; entries held
    // are still replaced. So that no growth holds the old array and a new
    // one of nearly the limit's size at once (a rehash does; growth in place
    // holds only the larger), a table that would grow past a quarter of the
    // limit grows to the limit in one step: at most 1.25 times the limit's
    // bytes are ever held. Rounded up to a whole number of cache lines, and
    // to at least the first capacity.
    void set_slot_limit(std::size_t slots);
    std::size_t slot_limit() const { return slot_limit_; }
    // Takes the whole slot limit now, its pages mapped as inserts first touch
    // them: for a table about to fill up to the limit (a session under a
    // time budget), which then never grows; memory comes as it is used,
    // bounded by the limit. Nothing changes when the allocation fails.
    void take_slot_limit();
    // A table grown past its slot limit before the limit was set (as by a
    // load) moves into an array of the limit's size; it must hold no more
    // than entries_at_limit(). Nothing changes when the allocation fails.
    void fit_slot_limit();
    // Inserts refused at the slot limit since the last clear().
    std::uint64_t refused() const { return refused_; }
    // The most entries the table holds at the slot limit.
    std::size_t entries_at_limit() const;

    // Drops every entry for which keep(key, depth, flag) is false, in place:
    // no allocation, the capacity unchanged. Survivors are placed again in
    // one pass in slot order, each at the larger of its home and the slot
    // after the survivor before it: the layout inserts of the survivors
    // alone would give, in which no entry lies above its old slot, so the
    // pass writes only slots it has read. Returns the entries dropped.
    template <class Keep>
    std::size_t erase_unless(Keep&& keep);
    // Makes room for that many more spilled entries holding that many moves
    // in all; nothing changes when the allocation fails.
    void reserve_spills(std::size_t entries, std::size_t moves);
    // Whether an entry of that depth and those moves goes to the spill store.
    static bool spills(std::int32_t depth, std::span<const Coord> moves);
    // Gives back room beyond what the growth rule would leave for the
    // entries held.
    void shrink_to_fit();

    // Bytes held: the slot array and the spill store with its move lists.
    std::size_t memory_bytes() const;
    // The most slots any insert of store() or store_squares() read since the
    // last clear(), from the key's home to the end of the run it moved up;
    // the search's in-place stores do not walk from the home.
    std::size_t longest_insert_walk() const { return longest_walk_; }

    // Calls visit(key, value, flag, depth, moves) once per entry, in slot
    // order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        Coord buf[TT_INLINE_MOVES];
        for (std::size_t i = 0; i < slot_count_; ++i) {
            const TTSlot& s = slots_[i];
            if (s.tag == TT_UNUSED) continue;
            if (s.tag == TT_SPILLED) {
                const Spill& sp = spill_[spill_index(s)];
                visit(key_of(s.code), s.value, s.flag, sp.depth, spill_moves(sp));
                continue;
            }
            const int n = s.tag - 1;
            for (int k = 0; k < n; ++k) buf[k] = coord_of(s.moves[k]);
            visit(key_of(s.code), s.value, s.flag, std::int32_t{s.depth},
                  std::span<const Coord>(buf, static_cast<std::size_t>(n)));
        }
    }

    // Calls visit(key, depth, flag) once per entry, in slot order: for_each
    // without the moves.
    template <class Visit>
    void for_each_head(Visit&& visit) const {
        for (std::size_t i = 0; i < slot_count_; ++i) {
            const TTSlot& s = slots_[i];
            if (s.tag != TT_UNUSED) visit(key_of(s.code), depth_of(s), s.flag);
        }
    }

    // Growth happens before an insert would fill more than four fifths.
    static bool over_load(std::size_t entries, std::size_t capacity) { return entries * 5 > capacity * 4; }
    // The capacity that growth gives a table of capacity c.
    static std::size_t next_capacity(std::size_t c);
    // No entry lies farther than this many slots past its home (a bound,
    // kept by every insert and move, exact after a growth).
    std::size_t longest_displacement() const { return longest_displacement_; }
    // Growths done in place since the last clear().
    std::uint64_t grown_in_place() const { return grown_in_place_; }
    // Slots held: the capacity's homes and the spare ones past them.
    std::size_t slot_count() const { return slot_count_; }

private:
    std::uint64_t code_of(std::uint64_t key) const { return ~mix64(key ^ salt_); }
    std::uint64_t key_of(std::uint64_t code) const { return unmix64(~code) ^ salt_; }
    // home_slot's scaling, from the code.
    static std::size_t home_of(std::uint64_t code, std::size_t capacity) {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(~code) * capacity) >> 64);
    }
    // Makes slot i unused by moving the rest of its run up one slot, for an
    // entry of that home that belongs at i; returns the slot the run now
    // ends on, or TT_NO_SLOT, and nothing moved, when the run would take the
    // last slot.
    std::size_t open_slot(std::size_t i, std::size_t home) {
        std::size_t j = i;
        while (slots_[j].tag != TT_UNUSED) ++j;
        if (j + 1 == slot_count_) return TT_NO_SLOT;
        if (j != i) {
            __builtin_memmove(slots_ + i + 1, slots_ + i, (j - i) * sizeof(TTSlot));
            slots_[i] = TTSlot{};
        }
        // Every entry moved up has a home at or above this one.
        if (j - home > longest_displacement_) longest_displacement_ = j - home;
        return j;
    }
    // More spare slots past the top, for a run that reached the last slot.
    // Nothing changes when the allocation fails.
    void add_spare_slots();
    // Makes the spill of slot s free (before the slot itself is dropped);
    // spill_free_ has room for it (reserved by the caller).
    void free_spill(const TTSlot& s);
    // Room in spill_free_ for every spill, so that dropping entries cannot
    // fail half-way.
    void reserve_spill_free();

    // A spilled entry's depth and its moves, pool_[at, at + count). A free
    // spill (listed in spill_free_) has count 0.
    struct Spill {
        std::int32_t depth;
        std::uint32_t count;
        std::size_t at;
    };

    std::span<const Coord> spill_moves(const Spill& sp) const { return {pool_.data() + sp.at, sp.count}; }
    // Room for one more spilled list of n moves, made before a store touches
    // anything, so that a failed allocation changes no entry.
    void make_spill_room(std::size_t n);
    // Moves the lists in use to the front of a new pool once more than half
    // the pool lies unused.
    void compact_pool();

    static std::uint32_t spill_index(const TTSlot& s) {
        std::uint32_t at;
        __builtin_memcpy(&at, s.moves, sizeof at);
        return at;
    }
    // The slot that holds key, or an unused one opened at its place (grown
    // first when key is new and the table is full enough); TT_NO_SLOT when
    // it is new and the slot limit refuses it. A caller that may fail after
    // this (a spilled entry's room) makes that room first.
    std::size_t slot_for_insert(std::uint64_t key);
    std::size_t grown_capacity() const;
    std::size_t placed_end(std::size_t capacity, std::size_t* starts) const;
    void rehash(std::size_t capacity, PageFill fill = PageFill::now);
    // Growth to a larger capacity: in place where it can, else by rehash().
    void grow(std::size_t capacity);
    // Whether the table grew to the capacity in place; nothing changes when
    // it did not.
    bool grow_in_place(std::size_t capacity);
    // With spilled set, its moves go to the spill store; otherwise the n
    // squares go inline. Into a slot just opened it cannot fail: its
    // caller made the spill's room before opening it, since a run left with
    // an unused slot would hide the entries above it.
    void write_slot(std::size_t i, std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                    const std::uint8_t* squares, int n, const std::span<const Coord>* spilled);

    // All-zero bytes are unused slots, so a fresh mapping from the kernel is
    // an empty table as it comes.
    TTSlot* slots_ = nullptr;
    // Homes lie in [0, capacity_); slot_count_ past them the array ends.
    std::size_t capacity_ = 0;
    std::size_t slot_count_ = 0;
    // Drawn anew whenever the table is emptied; kept by growth, which only
    // spreads the entries the table holds.
    std::uint64_t salt_ = fresh_salt();
    std::size_t size_ = 0;
    // Bumped whenever slots move, so a probe's slot index can be checked.
    std::uint64_t layout_ = 0;
    std::size_t longest_walk_ = 0;
    std::size_t longest_displacement_ = 0;
    std::uint64_t grown_in_place_ = 0;
    std::size_t slot_limit_ = 0;
    std::uint64_t refused_ = 0;
    std::vector<Spill, LargePageAllocator<Spill>> spill_;
    std::vector<std::uint32_t> spill_free_;
    std::vector<Coord, LargePageAllocator<Coord>> pool_;
    // Moves in pool_ that no spill uses: left behind by shorter or freed
    // lists.
    std::size_t pool_unused_ = 0;
};

// Lifts a table's slot limit for its own life: for what must take every
// entry it is given whatever the bound (a load, the merge of a save, whose
// refusals would lose entries of the file), before the bound is applied
// again between decisions.
class SlotLimitLifted {
public:
    explicit SlotLimitLifted(TranspositionTable& tt) : tt_(tt), limit_(tt.slot_limit()) { tt_.set_slot_limit(0); }
    ~SlotLimitLifted() { tt_.set_slot_limit(limit_); }
    SlotLimitLifted(const SlotLimitLifted&) = delete;
    SlotLimitLifted& operator=(const SlotLimitLifted&) = delete;

private:
    TranspositionTable& tt_;
    std::size_t limit_;
};

template <class Keep>
std::size_t TranspositionTable::erase_unless(Keep&& keep) {
    if (size_ == 0) return 0;
    reserve_spill_free();
    std::size_t dropped = 0;
    std::size_t next = 0;  // the lowest slot the next survivor may take
    std::size_t longest = 0;
    for (std::size_t i = 0; i < slot_count_; ++i) {
        TTSlot& s = slots_[i];
        if (s.tag == TT_UNUSED) continue;
        if (!keep(key_of(s.code), depth_of(s), s.flag)) {
            if (s.tag == TT_SPILLED) free_spill(s);
            s = TTSlot{};
            ++dropped;
            continue;
        }
        const std::size_t h = home_of(s.code, capacity_);
        const std::size_t to = h > next ? h : next;
        if (to != i) {
            slots_[to] = s;
            s = TTSlot{};
        }
        if (to - h > longest) longest = to - h;
        next = to + 1;
    }
    size_ -= dropped;
    longest_displacement_ = longest;
    ++layout_;
    return dropped;
}

}  // namespace tavrin
