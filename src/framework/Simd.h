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
