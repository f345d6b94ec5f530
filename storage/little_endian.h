// Fixed-width little-endian fields, read from and written to bytes one at a
// time, so a file is the same on any host. Inline: the loader parses millions
// of records with these.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrin {

inline std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}

inline std::int32_t get_i32(const std::uint8_t* p) { return static_cast<std::int32_t>(get_u32(p)); }

inline std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

inline double get_f64(const std::uint8_t* p) {
    const std::uint64_t bits = get_u64(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

inline std::uint8_t* put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    return p;
}

inline std::uint8_t* put_i32(std::uint8_t* p, std::int32_t v) { return put_u32(p, static_cast<std::uint32_t>(v)); }

inline std::uint8_t* put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    return p;
}

inline std::uint8_t* put_f64(std::uint8_t* p, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return put_u64(p, bits);
}

}  // namespace tavrin
