#pragma once
#include <cstddef>

// Row loops of the 16-bit 3x3 kernels the filter graph runs, compiled for every
// vector unit (see framework/Simd.h). a, b and c are the window's three source rows
// at the first window column; out[j] is computed from columns j to j + 2, so each
// row holds n + 2 values. Results equal the kernels' compute() for every window.
namespace tpx::kernels::rows {

// The 5th smallest of the nine values.
void median3(const unsigned short* a, const unsigned short* b, const unsigned short* c, unsigned short* out,
             size_t n);
// Sum of the nine values divided by 9, truncated.
void average3(const unsigned short* a, const unsigned short* b, const unsigned short* c, unsigned short* out,
              size_t n);
// PIXEL_ERROR_EDGE where the larger neighbour difference exceeds threshold, else the centre.
void edge3(const unsigned short* a, const unsigned short* b, const unsigned short* c, unsigned short* out, size_t n,
           unsigned short threshold);

}  // namespace tpx::kernels::rows
