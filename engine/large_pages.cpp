#include "large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace tavrin {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::uintptr_t round_up(std::uintptr_t n, std::uintptr_t to) { return (n + to - 1) & ~(to - 1); }

std::uintptr_t page_bytes() {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// A range of at least `bytes` starting on a huge-page boundary, mapped with
// the given protection: one huge page more is asked for, and the head before
// the boundary and the tail after the range's last page go back at once.
// Null when the kernel refuses. A range without access reserves addresses
// only, no memory.
void* map_aligned(std::size_t bytes, int prot) {
    const std::size_t span = bytes + HUGE_PAGE_BYTES;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prot == PROT_NONE ? MAP_NORESERVE : 0);
    void* p = ::mmap(nullptr, span, prot, flags, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = round_up(start, HUGE_PAGE_BYTES);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = start + span;
    const std::uintptr_t used_end = round_up(aligned + bytes, page_bytes());
    if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
    return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* map_large_pages(std::size_t bytes, PageFill fill) {
    void* array = map_aligned(bytes, PROT_READ | PROT_WRITE);
    if (array == nullptr) throw std::bad_alloc();
    // Advice only: without huge pages, or where the kernel cannot map pages
    // ahead, the array is slower, not wrong.
    ::madvise(array, bytes, MADV_HUGEPAGE);
    if (fill == PageFill::now) ::madvise(array, bytes, MADV_POPULATE_WRITE);
    return array;
}

void unmap_large_pages(void* p, std::size_t bytes) {
    if (p != nullptr) ::munmap(p, bytes);
}

void* grow_large_pages(void* p, std::size_t bytes, std::size_t new_bytes, PageFill fill) noexcept {
    // The destination is reserved first, without access, on a huge-page
    // boundary: moved there, the old huge pages stay huge (their page tables
    // move whole), where a move to whatever address the kernel picked would
    // split them.
    void* to = map_aligned(new_bytes, PROT_NONE);
    if (to == nullptr) return nullptr;
    void* moved = ::mremap(p, bytes, new_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to);
    // A refused move may already have dropped the reservation, and another
    // thread may have mapped something there since: the reservation is left
    // as it is (addresses only, no memory), never unmapped blindly.
    if (moved == MAP_FAILED) return nullptr;
    // The moved range keeps the old mapping's protection and advice; only
    // the pages beyond the old end are new.
    const std::uintptr_t old_end = round_up(reinterpret_cast<std::uintptr_t>(moved) + bytes, page_bytes());
    const std::uintptr_t new_end = reinterpret_cast<std::uintptr_t>(moved) + new_bytes;
    if (fill == PageFill::now && new_end > old_end)
        ::madvise(reinterpret_cast<void*>(old_end), new_end - old_end, MADV_POPULATE_WRITE);
    return moved;
}

}  // namespace tavrin
