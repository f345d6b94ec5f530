// Large zero-filled arrays straight from the kernel, on huge pages where it
// has them. Both open-addressing tables probe at random over up to hundreds
// of megabytes; with small pages nearly every probe would also miss the
// address-translation cache.
#pragma once

#include <cstddef>
#include <memory>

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

// Grows what map_large_pages(bytes, ...) (or this) returned to new_bytes
// without copying: its pages move to a new huge-page boundary (page tables
// only), keeping their contents, and the pages beyond the old end come as
// zeroes, mapped now for PageFill::now. Returns the array's new address, or
// null when the kernel refuses, and then the array is as it was.
void* grow_large_pages(void* p, std::size_t bytes, std::size_t new_bytes, PageFill fill) noexcept;

// Arrays from this size up are worth their own mapping.
constexpr std::size_t LARGE_ARRAY_BYTES = std::size_t{1} << 20;

// For vectors that may grow to many megabytes: their large arrays come from
// map_large_pages with pages on first touch, so that filling them faults
// once per huge page rather than once per small page.
template <class T>
struct LargePageAllocator {
    using value_type = T;
    LargePageAllocator() = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (n * sizeof(T) < LARGE_ARRAY_BYTES) return std::allocator<T>().allocate(n);
        return static_cast<T*>(map_large_pages(n * sizeof(T), PageFill::on_first_touch));
    }
    void deallocate(T* p, std::size_t n) {
        if (n * sizeof(T) < LARGE_ARRAY_BYTES)
            std::allocator<T>().deallocate(p, n);
        else
            unmap_large_pages(p, n * sizeof(T));
    }
    template <class U>
    bool operator==(const LargePageAllocator<U>&) const {
        return true;
    }
};

}  // namespace tavrin
