// The transposition table: open addressing with linear probing over one flat
// array of 24-byte slots. No size limit and no eviction. It grows at four
// fifths full by a quarter, so that memory stays near the entries it holds
// (under 40 bytes an entry at every size), and a slot's home is the key's
// mix scaled to the capacity, so capacities need not be powers of two.
// A large table grows in place: its mapping is extended and the entries
// move up within it (see grow_in_place).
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

// bytes  0- 7  key
//        8-15  value
//       16     depth (inline entries)
//       17     flag
//       18     tag: 0 unused slot, 1 + n for n inline moves, TT_SPILLED
//       19-23  inline squares, or the spill index in bytes 19-22
struct TTSlot {
    std::uint64_t key;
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

// What a probe found: the slot holding the key (or nullptr), and where a
// store of the same key may write without walking again, valid while the
// table keeps the layout it had.
struct TTProbe {
    const TTSlot* slot;
    std::size_t index;  // the key's slot, the unused slot ending its walk, or TT_NO_SLOT
    std::uint64_t layout;
    std::size_t home;  // where the walk began
};

class TranspositionTable {
public:
    TranspositionTable() = default;
    TranspositionTable(const TranspositionTable&) = delete;
    TranspositionTable& operator=(const TranspositionTable&) = delete;
    ~TranspositionTable();

    // Slot order is the order of the key's mix under this table's salt
    // (engine/hash_mix.h).
    std::size_t home(std::uint64_t key) const { return home_slot(key, salt_, capacity_); }

    void prefetch(std::uint64_t key) const {
        if (slots_) __builtin_prefetch(&slots_[home(key)]);
    }

    TTProbe probe(std::uint64_t key) const {
        if (capacity_ == 0) return {nullptr, TT_NO_SLOT, layout_, 0};
        const std::size_t h = home(key);
        for (std::size_t i = h;;) {
            const TTSlot& s = slots_[i];
            if (s.tag == TT_UNUSED) return {nullptr, i, layout_, h};
            if (s.key == key) return {&s, i, layout_, h};
            if (++i == capacity_) i = 0;
        }
    }

    std::int32_t depth_of(const TTSlot& s) const {
        return s.tag == TT_SPILLED ? spill_[spill_index(s)].depth : s.depth;
    }
    std::vector<Coord> moves_of(const TTSlot& s) const;

    // The search's store: the probe of the same key is the handle. Written in
    // place when the table has not moved since, the probe's slot still holds
    // key or is still unused (then key is nowhere in the table: slots are
    // never emptied, and a walk for key stops there), no growth is due and
    // the entry fits the slot; otherwise as store() does.
    void store_from_probe(const TTProbe& p, std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                          const std::uint8_t* squares, int n) {
        if (p.index != TT_NO_SLOT && p.layout == layout_ && n <= TT_INLINE_MOVES &&
            static_cast<std::uint32_t>(depth) <= 0xFF) {
            TTSlot& s = slots_[p.index];
            const bool fresh = s.tag == TT_UNUSED;
            if (fresh ? !over_load(size_ + 1, capacity_) : (s.key == key && s.tag != TT_SPILLED)) {
                s.key = key;
                s.value = value;
                s.depth = static_cast<std::uint8_t>(depth);
                s.flag = flag;
                s.tag = static_cast<std::uint8_t>(1 + n);
                __builtin_memcpy(s.moves, squares, static_cast<std::size_t>(n));
                size_ += fresh;
                note_displacement(p.index, p.home);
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
    // one pass in slot order from an unused slot, each at the first unused
    // slot from its home: a probe chain never crosses an unused slot, so
    // every slot before the one in hand is final and no chain is broken.
    // Returns the entries dropped.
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
    // The longest walk from a home to the slot taken by any insert of store()
    // or store_squares() since the last clear(); the search's in-place
    // stores do not walk.
    std::size_t longest_insert_walk() const { return longest_walk_; }

    // Calls visit(key, value, flag, depth, moves) once per entry, in slot
    // order.
    template <class Visit>
    void for_each(Visit&& visit) const {
        Coord buf[TT_INLINE_MOVES];
        for (std::size_t i = 0; i < capacity_; ++i) {
            const TTSlot& s = slots_[i];
            if (s.tag == TT_UNUSED) continue;
            if (s.tag == TT_SPILLED) {
                const Spill& sp = spill_[spill_index(s)];
                visit(s.key, s.value, s.flag, sp.depth, spill_moves(sp));
                continue;
            }
            const int n = s.tag - 1;
            for (int k = 0; k < n; ++k) buf[k] = coord_of(s.moves[k]);
            visit(s.key, s.value, s.flag, std::int32_t{s.depth},
                  std::span<const Coord>(buf, static_cast<std::size_t>(n)));
        }
    }

    // Calls visit(key, depth, flag) once per entry, in slot order: for_each
    // without the moves.
    template <class Visit>
    void for_each_head(Visit&& visit) const {
        for (std::size_t i = 0; i < capacity_; ++i) {
            const TTSlot& s = slots_[i];
            if (s.tag != TT_UNUSED) visit(s.key, depth_of(s), s.flag);
        }
    }

    // Growth happens before an insert would fill more than four fifths.
    static bool over_load(std::size_t entries, std::size_t capacity) { return entries * 5 > capacity * 4; }
    // The capacity that growth gives a table of capacity c.
    static std::size_t next_capacity(std::size_t c);
    // No entry lies farther than this many slots past its home (a bound,
    // kept by every insert and move; growth in place relies on it).
    std::size_t longest_displacement() const { return longest_displacement_; }
    // Growths done in place since the last clear().
    std::uint64_t grown_in_place() const { return grown_in_place_; }

private:
    void note_displacement(std::size_t index, std::size_t from) {
        const std::size_t d = index >= from ? index - from : index + capacity_ - from;
        if (d > longest_displacement_) longest_displacement_ = d;
    }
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
    std::size_t find_slot(std::uint64_t key, std::size_t from);
    // The slot that will hold key, grown first when key is new and the table
    // is full enough; TT_NO_SLOT when it is new and the slot limit refuses it.
    std::size_t slot_for_insert(std::uint64_t key);
    std::size_t grown_capacity() const;
    void rehash(std::size_t capacity, PageFill fill = PageFill::now);
    // Growth to a larger capacity: in place where it can, else by rehash().
    void grow(std::size_t capacity);
    // Whether the table grew to the capacity in place; nothing changes when
    // it did not.
    bool grow_in_place(std::size_t capacity);
    // With spilled set, its moves go to the spill store; otherwise the n
    // squares go inline.
    void write_slot(std::size_t i, std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                    const std::uint8_t* squares, int n, const std::span<const Coord>* spilled);

    // All-zero bytes are unused slots, so a fresh mapping from the kernel is
    // an empty table as it comes.
    TTSlot* slots_ = nullptr;
    std::size_t capacity_ = 0;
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
    // The load limit leaves unused slots; the pass starts after one.
    std::size_t start = 0;
    while (slots_[start].tag != TT_UNUSED) ++start;
    std::size_t dropped = 0;
    // Whether the run of used slots in hand has a slot freed by this pass:
    // until it has, every entry in it stays where it is.
    bool hole = false;
    for (std::size_t step = 1; step <= capacity_; ++step) {
        std::size_t i = start + step;
        if (i >= capacity_) i -= capacity_;
        TTSlot& s = slots_[i];
        if (s.tag == TT_UNUSED) {
            hole = false;  // unused before the pass: the run ends here
            continue;
        }
        if (!keep(s.key, depth_of(s), s.flag)) {
            if (s.tag == TT_SPILLED) free_spill(s);
            s = TTSlot{};
            ++dropped;
            hole = true;
            continue;
        }
        if (!hole) continue;
        std::size_t j = home(s.key);
        while (j != i && slots_[j].tag != TT_UNUSED)
            if (++j == capacity_) j = 0;
        if (j != i) {
            slots_[j] = s;
            s = TTSlot{};
        }
    }
    size_ -= dropped;
    ++layout_;
    return dropped;
}

}  // namespace tavrin
