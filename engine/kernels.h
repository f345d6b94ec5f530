// Which build of the search's hot code runs: the one for every x86-64
// (x86-64-v2, as the rest of the library) or the one for x86-64-v3 (AVX2,
// BMI1/2, LZCNT, MOVBE), compiled beside it in the same library with a
// target attribute. Both compute the same integers and the same doubles
// operation by operation (no contraction on either, -ffp-contract=off), so
// searches return the same results and leave the same table on both.
#pragma once

namespace tavrin {

enum class Kernels : unsigned char { baseline, x86_64_v3 };

// The target attribute of every function of the x86-64-v3 build. Features,
// not arch=: GCC inlines a function of the default target into one whose
// features are a superset, not into one of another arch.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TAVRIN_V3_TARGET __attribute__((target("avx,avx2,bmi,bmi2,f16c,fma,lzcnt,movbe,xsave")))
#define TAVRIN_HAVE_V3 1
#else
#define TAVRIN_V3_TARGET
#define TAVRIN_HAVE_V3 0
#endif

// Chosen once, on first use: x86-64-v3 when the processor has every feature
// of it, unless the environment variable TAVRIN_KERNELS is "baseline" then,
// which forces the build for every x86-64 (for tests and comparisons on a
// newer processor). Any other value, or none, leaves the choice to the
// processor.
Kernels active_kernels();

// "baseline" or "x86-64-v3".
const char* kernels_name(Kernels k);

}  // namespace tavrin
