#pragma once
// Hot per-pixel loops are compiled for the baseline and for wider vector units and the
// best one is picked at load time: AVX-512 (x86-64-v4: 32 pixels of 16 bits per
// instruction), AVX2, or the SSE2 baseline. Every clone computes identical results:
// integer code, or float code without contraction (-ffp-contract=off for the library).
// Arm builds use NEON, which the baseline already has.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(KOVA_NO_SIMD_CLONES)
#define KOVA_SIMD_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KOVA_SIMD_CLONES
#endif

// A few loops the compiler cannot vectorise well have hand-written AVX-512 versions,
// used where the CPU and the OS support AVX-512BW; every one has a portable twin with
// the same results.
#if defined(__x86_64__) && defined(__GNUC__)
#define KOVA_AVX512_KERNELS 1
namespace kova_simd {
inline bool haveAvx512bw() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return yes;
}
}  // namespace kova_simd
#endif
