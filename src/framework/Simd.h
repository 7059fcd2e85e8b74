#pragma once
// Hot per-pixel loops are compiled for the baseline and for wider vector units and the
// best one is picked at load time. Every clone computes identical results: integer
// code, or float code without contraction (ISO mode turns fused multiply-add off).
// Arm builds use NEON, which the baseline already has.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(KOVA_NO_SIMD_CLONES)
#define KOVA_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KOVA_SIMD_CLONES
#endif
