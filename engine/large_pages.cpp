#include "large_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace tavrin {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::uintptr_t round_up(std::uintptr_t n, std::uintptr_t to) { return (n + to - 1) & ~(to - 1); }

}  // namespace

void* map_large_pages(std::size_t bytes, PageFill fill) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // One huge page more than needed, so that the array can start on a
    // huge-page boundary; the head before it and the tail after its last
    // page go back at once.
    const std::size_t span = bytes + HUGE_PAGE_BYTES;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = round_up(start, HUGE_PAGE_BYTES);
    if (aligned > start) ::munmap(p, aligned - start);
    const std::uintptr_t end = start + span;
    const std::uintptr_t used_end = round_up(aligned + bytes, page);
    if (end > used_end) ::munmap(reinterpret_cast<void*>(used_end), end - used_end);
    void* array = reinterpret_cast<void*>(aligned);
    // Advice only: without huge pages, or where the kernel cannot map pages
    // ahead, the array is slower, not wrong.
    ::madvise(array, bytes, MADV_HUGEPAGE);
    if (fill == PageFill::now) ::madvise(array, bytes, MADV_POPULATE_WRITE);
    return array;
}

void unmap_large_pages(void* p, std::size_t bytes) {
    if (p != nullptr) ::munmap(p, bytes);
}

}  // namespace tavrin
