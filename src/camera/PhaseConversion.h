#pragma once
#include <cstddef>

#include "framework/Image.h"

// 65535 counts are one full turn: (value * 6.2831855) / 65535 in single precision,
// the multiplication first, identical for every pixel whatever the vector width.
void phaseToRadians(const PhaseType<unsigned short>* __restrict in, float* __restrict out, size_t n);
