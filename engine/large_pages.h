// Large zero-filled arrays straight from the kernel, on huge pages where it
// has them. Both open-addressing tables probe at random over up to hundreds
// of megabytes; with small pages nearly every probe would also miss the
// address-translation cache.
#pragma once

#include <cstddef>

namespace tavrin {

enum class PageFill {
    // Every page mapped in one call now, where the kernel can: for an array
    // about to be filled from end to end, far cheaper than a fault per page.
    now,
    // Pages come on first touch.
    on_first_touch,
};

// At least `bytes` of zeroes, starting on a huge-page boundary and offered to
// the kernel for huge pages; only whole huge pages inside the array become
// one, so nothing is mapped beyond its own pages. Throws std::bad_alloc.
void* map_large_pages(std::size_t bytes, PageFill fill);

// Gives back what map_large_pages(bytes, ...) returned; null is ignored.
void unmap_large_pages(void* p, std::size_t bytes);

}  // namespace tavrin
