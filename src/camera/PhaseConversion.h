#pragma once
#include <cstddef>

#include "framework/Image.h"

// 65535 counts are one full turn. Multiply first, then divide, in single
// precision, so every lane matches the scalar result.
inline void phaseToRadians(const PhaseType<unsigned short>* __restrict in, float* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(in[i].value) * 6.2831855f / 65535.0f;
}
