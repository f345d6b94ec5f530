// The process-wide transposition table: open addressing with linear probing
// over one flat array of 32-byte slots, two to a cache line. No size limit
// and no eviction; it grows at three quarters full, by doubling once past its
// first small array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "board.h"

namespace tavrin {

constexpr std::uint8_t FLAG_EXACT = 'E';
constexpr std::uint8_t FLAG_LOWER = 'L';
constexpr std::uint8_t FLAG_UPPER = 'U';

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
// byte each (8 * row + col). Longer lists, and moves outside the board that
// only a file can bring, go to the spill store, exactly as given.
constexpr int TT_INLINE_MOVES = 10;

// bytes  0- 7  key
//        8-15  value
//       16-19  depth
//       20     flag
//       21     tag: 0 unused slot, 1 + n for n inline moves, TT_SPILLED
//       22-31  inline squares, or the spill index in bytes 22-25
struct TTSlot {
    std::uint64_t key;
    double value;
    std::int32_t depth;
    std::uint8_t flag;
    std::uint8_t tag;
    std::uint8_t moves[TT_INLINE_MOVES];
};
static_assert(sizeof(TTSlot) == 32, "two slots per cache line");

constexpr std::uint8_t TT_UNUSED = 0;
constexpr std::uint8_t TT_SPILLED = 0xFF;

struct TranspositionTable {
    // All-zero bytes are unused slots, so a fresh mapping from the kernel is
    // an empty table as it comes.
    TTSlot* slots = nullptr;
    std::size_t capacity = 0;  // zero or a power of two
    std::size_t size = 0;
    // Bumped whenever slots move, so a remembered slot index can be checked.
    std::uint64_t layout = 0;
    std::vector<std::vector<Coord>> spill;
    std::vector<std::uint32_t> spill_free;
};

extern TranspositionTable tt;

constexpr std::size_t TT_NO_SLOT = ~std::size_t{0};

// Home slot: the low bits of a full 64-bit mix of the key. Low bits, so that
// a smaller table uses a coarser part of the same order: reading a table back
// in slot order (as a saved file has it) then spreads over a growing table
// instead of piling into one run. A full mix, so that keys from a file that
// share many bits still spread.
inline std::size_t tt_home(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xFF51AFD7ED558CCDull;
    key ^= key >> 33;
    key *= 0xC4CEB9FE1A85EC53ull;
    key ^= key >> 33;
    return static_cast<std::size_t>(key) & (tt.capacity - 1);
}

inline void tt_prefetch(std::uint64_t key) {
    if (tt.slots) __builtin_prefetch(&tt.slots[tt_home(key)]);
}

// The slot holding key, or nullptr. index receives that slot, or the unused
// slot where key would be inserted, or TT_NO_SLOT for a table with no array.
inline const TTSlot* tt_probe(std::uint64_t key, std::size_t& index) {
    if (tt.capacity == 0) {
        index = TT_NO_SLOT;
        return nullptr;
    }
    const std::size_t mask = tt.capacity - 1;
    for (std::size_t i = tt_home(key);; i = (i + 1) & mask) {
        const TTSlot& s = tt.slots[i];
        if (s.tag == TT_UNUSED) {
            index = i;
            return nullptr;
        }
        if (s.key == key) {
            index = i;
            return &s;
        }
    }
}

// The table doubles before an insert would fill more than three quarters.
inline bool tt_over_load(std::size_t entries, std::size_t capacity) { return entries * 4 > capacity * 3; }

// Insert or replace. hint and layout come from a tt_probe of the same key;
// they spare the second walk when the table has not moved since.
void tt_store_slow(std::uint64_t key, std::size_t hint, std::uint64_t layout, double value, std::uint8_t flag,
                   std::int32_t depth, const std::uint8_t* squares, int n);

// The common case written in place: the table has not moved since the probe,
// the probe's slot still holds key or is still unused (then key is nowhere in
// the table: slots are never emptied, and a walk for key stops there), no
// growth is due and the moves fit inline.
inline void tt_store(std::uint64_t key, std::size_t hint, std::uint64_t layout, double value, std::uint8_t flag,
                     std::int32_t depth, const std::uint8_t* squares, int n) {
    if (hint != TT_NO_SLOT && layout == tt.layout && n <= TT_INLINE_MOVES) {
        TTSlot& s = tt.slots[hint];
        const bool fresh = s.tag == TT_UNUSED;
        if (fresh ? !tt_over_load(tt.size + 1, tt.capacity) : (s.key == key && s.tag != TT_SPILLED)) {
            s.key = key;
            s.value = value;
            s.depth = depth;
            s.flag = flag;
            s.tag = static_cast<std::uint8_t>(1 + n);
            __builtin_memcpy(s.moves, squares, static_cast<std::size_t>(n));
            tt.size += fresh;
            return;
        }
    }
    tt_store_slow(key, hint, layout, value, flag, depth, squares, n);
}

std::vector<Coord> tt_moves(const TTSlot& slot);

// ---- Whole-entry access for the file, the module and tests.

std::optional<TTEntry> tt_lookup(std::uint64_t key);
void tt_store(std::uint64_t key, const TTEntry& entry);
void tt_store(std::uint64_t key, double value, std::uint8_t flag, std::int32_t depth, std::span<const Coord> moves);
inline std::size_t tt_size() { return tt.size; }
void tt_clear();
// Bytes held by the table: the slot array and the spilled move lists.
std::size_t tt_memory_bytes();

// Calls visit(key, value, flag, depth, moves) once per entry, in slot order.
template <class Visit>
void tt_for_each(Visit&& visit) {
    Coord buf[TT_INLINE_MOVES];
    for (std::size_t i = 0; i < tt.capacity; ++i) {
        const TTSlot& s = tt.slots[i];
        if (s.tag == TT_UNUSED) continue;
        std::span<const Coord> moves;
        if (s.tag == TT_SPILLED) {
            std::uint32_t at;
            __builtin_memcpy(&at, s.moves, sizeof at);
            moves = tt.spill[at];
        } else {
            const int n = s.tag - 1;
            for (int k = 0; k < n; ++k) buf[k] = {s.moves[k] & 7, s.moves[k] >> 3};
            moves = std::span<const Coord>(buf, static_cast<std::size_t>(n));
        }
        visit(s.key, s.value, s.flag, s.depth, moves);
    }
}

}  // namespace tavrin
