#include "kernels.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tavrin {

namespace {

#if TAVRIN_HAVE_V3
bool bit(unsigned word, int n) { return (word >> n & 1u) != 0; }
#endif

// The features of x86-64-v3 as the psABI levels define them, read from
// CPUID itself (compilers differ in which names __builtin_cpu_supports
// knows), and the operating system's saving of the AVX registers (XCR0).
bool processor_has_v3() {
#if TAVRIN_HAVE_V3
    unsigned a, b, c, d;
    // The return type differs between compilers: int or unsigned.
    if (static_cast<unsigned>(__get_cpuid_max(0, nullptr)) < 7u ||
        static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000001u)
        return false;
    __cpuid(1, a, b, c, d);
    const bool leaf1 = bit(c, 12) /* FMA */ && bit(c, 22) /* MOVBE */ && bit(c, 23) /* POPCNT */ &&
                       bit(c, 27) /* OSXSAVE */ && bit(c, 28) /* AVX */ && bit(c, 29) /* F16C */;
    if (!leaf1) return false;
    unsigned xcr0_low, xcr0_high;
    __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 6u) != 6u) return false;  // SSE and AVX state
    __cpuid_count(7, 0, a, b, c, d);
    if (!(bit(b, 3) /* BMI1 */ && bit(b, 5) /* AVX2 */ && bit(b, 8) /* BMI2 */)) return false;
    __cpuid(0x80000001u, a, b, c, d);
    return bit(c, 5);  // LZCNT
#else
    return false;
#endif
}

Kernels choose() {
    const char* forced = std::getenv("TAVRIN_KERNELS");
    if (forced != nullptr && std::strcmp(forced, "baseline") == 0) return Kernels::baseline;
    return processor_has_v3() ? Kernels::x86_64_v3 : Kernels::baseline;
}

}  // namespace

Kernels active_kernels() {
    static const Kernels chosen = choose();
    return chosen;
}

const char* kernels_name(Kernels k) { return k == Kernels::x86_64_v3 ? "x86-64-v3" : "baseline"; }

}  // namespace tavrin
