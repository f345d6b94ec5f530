// The endgame solver's own hash table: a fixed number of two-entry buckets,
// one cache line each, allocated once and never grown. It holds bounds on
// exact disc margins and a best move per position, keyed by the whole
// position (both discs masks), so a hit is never a collision. Nothing in it
// is ever saved; it has no link to the learnt table of the midgame search.
//
// Every stored bound is a true bound on the exact score of its position, so
// entries stay valid from one solve to the next, whatever the window or the
// mode (exact or win/draw/loss) of the search that wrote them. A stopped
// search stores nothing for the nodes it cut short.
//
// A table searched by several threads at once is made shared first: every
// probe and store then holds its bucket's lock, a byte of the bucket's
// first entry, so no thread ever reads half of another's write. Bounds
// stay true whoever wrote them, so the threads of one solve help each other
// through it. Alone, a solve takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "bitboard.h"

namespace tavrin {

constexpr std::size_t ENDGAME_TABLE_DEFAULT_BYTES = std::size_t{64} << 20;
constexpr std::uint8_t ENDGAME_NO_MOVE = 0xFF;

// bytes  0- 7  own discs (the side to move)
//        8-15  opponent discs
//       16     lower bound, 17 upper bound (disc margins, -64 to 64)
//       18     best move square, or ENDGAME_NO_MOVE
//       19     generation of the solve that last wrote it
//       20     cost: 1 + log2 of the nodes its search took; 0 marks a free entry
//       21     the bucket's lock in its first entry (shared tables only)
struct EndgameEntry {
    Bitboard own;
    Bitboard opp;
    std::int8_t lower;
    std::int8_t upper;
    std::uint8_t move;
    std::uint8_t generation;
    std::uint8_t cost;
    std::uint8_t lock;
    std::uint8_t unused[10];
};
static_assert(sizeof(EndgameEntry) == 32, "two entries fill one cache line");

struct alignas(64) EndgameBucket {
    EndgameEntry entry[2];
};
static_assert(sizeof(EndgameBucket) == 64);

// What a probe found: the bounds of the position, [-64, 64] when unknown.
struct EndgameBounds {
    int lower;
    int upper;
    int move;  // ENDGAME_NO_MOVE when none
};

class EndgameTable {
public:
    // Room for the largest power of two of buckets that fits in bytes (at
    // least one). Throws std::bad_alloc when the memory is not there. The
    // pages are zero and mapped lazily, so a fresh table costs nothing until
    // it fills.
    explicit EndgameTable(std::size_t bytes = ENDGAME_TABLE_DEFAULT_BYTES);
    EndgameTable(const EndgameTable&) = delete;
    EndgameTable& operator=(const EndgameTable&) = delete;

    std::size_t bytes() const { return (mask_ + 1) * sizeof(EndgameBucket); }

    // Marks the entries written so far as older than those of the next solve,
    // which replaces them first.
    void next_generation() { generation_ = static_cast<std::uint8_t>(generation_ + 1); }
    // Forgets every entry.
    void clear();

    // Whether probes and stores lock their bucket: set before several
    // threads use the table, cleared once they have all ended.
    void set_shared(bool shared) { shared_ = shared; }
    bool shared() const { return shared_; }

    void prefetch(Bitboard own, Bitboard opp) const { __builtin_prefetch(&buckets_[index(own, opp)]); }

    bool probe(Bitboard own, Bitboard opp, EndgameBounds& out) const {
        EndgameBucket& b = buckets_[index(own, opp)];
        if (shared_) {
            const Locked locked(b);
            return find(b, own, opp, out);
        }
        return find(b, own, opp, out);
    }

    // Adds what one finished search of the position found: lower <= score <=
    // upper, move its best move when it has one worth trying first (or
    // ENDGAME_NO_MOVE), nodes the size of that search. Bounds already held
    // for the position are kept where tighter.
    void store(Bitboard own, Bitboard opp, int lower, int upper, int move, std::uint64_t nodes);

private:
    // Holds a bucket's lock. Contention is rare (millions of buckets, a few
    // threads), so a spin on the byte is all it needs.
    class Locked {
    public:
        explicit Locked(EndgameBucket& b) : lock_(b.entry[0].lock) {
            while (lock_.exchange(1, std::memory_order_acquire) != 0)
                while (lock_.load(std::memory_order_relaxed) != 0) pause();
        }
        ~Locked() { lock_.store(0, std::memory_order_release); }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        static void pause() {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        std::atomic_ref<std::uint8_t> lock_;
    };

    static bool find(const EndgameBucket& b, Bitboard own, Bitboard opp, EndgameBounds& out) {
        for (const EndgameEntry& e : b.entry) {
            if (e.own == own && e.opp == opp && e.cost != 0) {
                out = {e.lower, e.upper, e.move};
                return true;
            }
        }
        return false;
    }
    void put(EndgameBucket& b, Bitboard own, Bitboard opp, int lower, int upper, int move, std::uint64_t nodes);

    std::size_t index(Bitboard own, Bitboard opp) const {
        std::uint64_t h = own * 0x9E3779B97F4A7C15ull ^ (opp + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 29;
        return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull >> 32) & mask_;
    }

    struct Unmap {
        std::size_t bytes;
        void operator()(EndgameBucket* p) const;
    };
    std::unique_ptr<EndgameBucket, Unmap> memory_;
    EndgameBucket* buckets_ = nullptr;
    std::size_t mask_ = 0;
    std::uint8_t generation_ = 0;
    bool shared_ = false;
};

}  // namespace tavrin
