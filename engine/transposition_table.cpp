#include "transposition_table.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tavrin {

TranspositionTable tt;

namespace {

// A table that serves a game grows to millions of entries, so once past its
// first small array it goes straight to 2 MiB rather than through doublings
// that would only cost time; a small file or a short search stays small.
constexpr std::size_t FIRST_CAPACITY = 1024;
constexpr std::size_t SECOND_CAPACITY = 65536;

// Large arrays come straight from the kernel with every page mapped up front:
// moving the old slots in touches nearly every page anyway, and one call
// that maps them all costs far less than a fault per page on first touch.
constexpr std::size_t MAP_FROM_BYTES = std::size_t{1} << 20;

TTSlot* allocate_slots(std::size_t capacity) {
    const std::size_t bytes = capacity * sizeof(TTSlot);
    if (bytes < MAP_FROM_BYTES) {
        // On a cache-line boundary, so that no slot straddles two lines.
        void* p = std::aligned_alloc(64, bytes);
        if (p == nullptr) throw std::bad_alloc();
        std::memset(p, 0, bytes);
        return static_cast<TTSlot*>(p);
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<TTSlot*>(p);
}

void free_slots(TTSlot* slots, std::size_t capacity) {
    if (slots == nullptr) return;
    const std::size_t bytes = capacity * sizeof(TTSlot);
    if (bytes < MAP_FROM_BYTES) std::free(slots);
    else ::munmap(slots, bytes);
}


std::size_t find_slot(std::uint64_t key, std::size_t from) {
    const std::size_t mask = tt.capacity - 1;
    std::size_t i = from;
    while (tt.slots[i].tag != TT_UNUSED && tt.slots[i].key != key) i = (i + 1) & mask;
    return i;
}

// Doubles the array and moves every slot to its place in the new one. Nothing
// changes when the allocation fails.
void grow() {
    const std::size_t capacity = tt.capacity == 0              ? FIRST_CAPACITY
                                 : tt.capacity < SECOND_CAPACITY ? SECOND_CAPACITY
                                                                 : tt.capacity * 2;
    TTSlot* slots = allocate_slots(capacity);
    TTSlot* old = tt.slots;
    const std::size_t old_capacity = tt.capacity;
    tt.slots = slots;
    tt.capacity = capacity;
    ++tt.layout;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].tag == TT_UNUSED) continue;
        slots[find_slot(old[i].key, tt_home(old[i].key))] = old[i];
    }
    free_slots(old, old_capacity);
}

bool fits_inline(std::span<const Coord> moves) {
    if (moves.size() > static_cast<std::size_t>(TT_INLINE_MOVES)) return false;
    for (const Coord& c : moves)
        if (c.col < 0 || c.col > 7 || c.row < 0 || c.row > 7) return false;
    return true;
}

std::uint32_t spill_index(const TTSlot& s) {
    std::uint32_t at;
    std::memcpy(&at, s.moves, sizeof at);
    return at;
}

// The slot that will hold key: found again from the hint when the layout is
// unchanged, otherwise from its home; grown first when key is new and the
// table is full enough.
std::size_t slot_for(std::uint64_t key, std::size_t hint, std::uint64_t layout) {
    if (tt.capacity == 0) grow();
    std::size_t i = (hint != TT_NO_SLOT && layout == tt.layout) ? find_slot(key, hint) : find_slot(key, tt_home(key));
    if (tt.slots[i].tag == TT_UNUSED && tt_over_load(tt.size + 1, tt.capacity)) {
        grow();
        i = find_slot(key, tt_home(key));
    }
    return i;
}

// Writes the fields; squares or spilled give the moves. Allocates (and may
// throw) before it touches the slot, so a failed store changes no entry.
void write_slot(std::size_t i, std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth,
                const std::uint8_t* squares, int n, std::vector<Coord>* spilled) {
    TTSlot& s = tt.slots[i];
    const bool was_used = s.tag != TT_UNUSED;
    const bool had_spill = s.tag == TT_SPILLED;
    std::uint8_t tag = static_cast<std::uint8_t>(1 + n);
    std::uint32_t at = 0;
    if (spilled != nullptr) {
        tag = TT_SPILLED;
        if (had_spill) {
            at = spill_index(s);
            tt.spill[at].swap(*spilled);
        } else if (!tt.spill_free.empty()) {
            at = tt.spill_free.back();
            tt.spill[at].swap(*spilled);
            tt.spill_free.pop_back();
        } else {
            at = static_cast<std::uint32_t>(tt.spill.size());
            tt.spill.push_back(std::move(*spilled));
        }
    } else if (had_spill) {
        at = spill_index(s);
        tt.spill_free.push_back(at);
        std::vector<Coord>().swap(tt.spill[at]);
    }
    s.key = key;
    s.value = value;
    s.depth = depth;
    s.flag = flag;
    s.tag = tag;
    if (tag == TT_SPILLED) std::memcpy(s.moves, &at, sizeof at);
    else std::memcpy(s.moves, squares, static_cast<std::size_t>(n));
    if (!was_used) ++tt.size;
}

}  // namespace

void tt_store_slow(std::uint64_t key, std::size_t hint, std::uint64_t layout, double value, std::uint8_t flag,
                   std::int32_t depth, const std::uint8_t* squares, int n) {
    const std::size_t i = slot_for(key, hint, layout);
    if (n <= TT_INLINE_MOVES) {
        write_slot(i, key, value, flag, depth, squares, n, nullptr);
        return;
    }
    std::vector<Coord> moves(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) moves[k] = {squares[k] & 7, squares[k] >> 3};
    write_slot(i, key, value, flag, depth, nullptr, 0, &moves);
}

void tt_store(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves) {
    const std::size_t i = slot_for(key, TT_NO_SLOT, 0);
    if (fits_inline(moves)) {
        std::uint8_t squares[TT_INLINE_MOVES];
        const int n = static_cast<int>(moves.size());
        for (int k = 0; k < n; ++k) squares[k] = static_cast<std::uint8_t>(8 * moves[k].row + moves[k].col);
        write_slot(i, key, value, flag, depth, squares, n, nullptr);
        return;
    }
    std::vector<Coord> spilled(moves.begin(), moves.end());
    write_slot(i, key, value, flag, depth, nullptr, 0, &spilled);
}

void tt_store(std::uint64_t key, const TTEntry& entry) {
    tt_store(key, entry.value, entry.flag, entry.depth, entry.moves);
}

std::vector<Coord> tt_moves(const TTSlot& s) {
    if (s.tag == TT_SPILLED) return tt.spill[spill_index(s)];
    std::vector<Coord> moves(static_cast<std::size_t>(s.tag - 1));
    for (std::size_t k = 0; k < moves.size(); ++k) moves[k] = {s.moves[k] & 7, s.moves[k] >> 3};
    return moves;
}

std::optional<TTEntry> tt_lookup(std::uint64_t key) {
    std::size_t index;
    const TTSlot* s = tt_probe(key, index);
    if (s == nullptr) return std::nullopt;
    return TTEntry{s->value, s->flag, s->depth, tt_moves(*s)};
}

void tt_clear() {
    free_slots(tt.slots, tt.capacity);
    tt.slots = nullptr;
    tt.capacity = 0;
    tt.size = 0;
    ++tt.layout;
    std::vector<std::vector<Coord>>().swap(tt.spill);
    std::vector<std::uint32_t>().swap(tt.spill_free);
}

std::size_t tt_memory_bytes() {
    std::size_t bytes = tt.capacity * sizeof(TTSlot) + tt.spill.capacity() * sizeof(std::vector<Coord>) +
                        tt.spill_free.capacity() * sizeof(std::uint32_t);
    for (const auto& v : tt.spill) bytes += v.capacity() * sizeof(Coord);
    return bytes;
}

}  // namespace tavrin
