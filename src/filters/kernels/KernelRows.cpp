/*
 * Row functions for 3x3 windows on unsigned short images. Each takes the rows above (a), at (b)
 * and below (c) the output row and writes n outputs. Output j is centred on column j + 1, so n + 2
 * columns of each row are read. Median and average first reduce every column of three, then
 * combine three neighbouring columns. They work in chunks of kChunk outputs so the scratch arrays
 * fit on the stack. median3, average3 and edge3 are the entry points and call the SIMD-cloned
 * versions.
 */
#include "filters/kernels/KernelRows.h"

#include <cstdint>

#include "framework/Simd.h"
#include "stages/ErrorMasks.h"

namespace tpx::kernels::rows {
namespace {

using u16 = unsigned short;

// Outputs per pass (a VGA row in one): the per-column scratch stays in the first-level cache.
constexpr size_t kChunk = 1024;

inline u16 lower(u16 x, u16 y) { return y < x ? y : x; }
inline u16 upper(u16 x, u16 y) { return y < x ? x : y; }

// Sorts each column of three: minimum, median and maximum.
__attribute__((always_inline)) inline void sortColumns(const u16* __restrict a, const u16* __restrict b,
                                                       const u16* __restrict c, u16* __restrict mn,
                                                       u16* __restrict md, u16* __restrict mx, size_t n) {
    // A three-element sorting network. For a = 5, b = 2, c = 9: l = 2, h = 5, t = 9, giving mn =
    // 2, md = 5, mx = 9.
    for (size_t j = 0; j < n; ++j) {
        const u16 l = lower(a[j], b[j]);
        const u16 h = upper(a[j], b[j]);
        const u16 t = upper(l, c[j]);
        mn[j] = lower(l, c[j]);
        md[j] = lower(t, h);
        mx[j] = upper(t, h);
    }
}

// For p = 7, q = 3, r = 5: lower(p, q) = 3, upper(p, q) = 7, lower(7, 5) = 5, and upper(3, 5) = 5.
inline u16 median3of(u16 p, u16 q, u16 r) { return upper(lower(p, q), lower(upper(p, q), r)); }

// With its columns sorted, the median of a 3x3 window is the median of the largest
// column minimum, the median of the column medians and the smallest column maximum.
__attribute__((always_inline)) inline void mergeColumns(const u16* __restrict mn, const u16* __restrict md,
                                                        const u16* __restrict mx, u16* __restrict out, size_t n) {
    for (size_t j = 0; j < n; ++j) {
        const u16 low = upper(upper(mn[j], mn[j + 1]), mn[j + 2]);
        const u16 high = lower(lower(mx[j], mx[j + 1]), mx[j + 2]);
        out[j] = median3of(low, median3of(md[j], md[j + 1], md[j + 2]), high);
    }
}

__attribute__((always_inline)) inline void sumColumns(const u16* __restrict a, const u16* __restrict b,
                                                      const u16* __restrict c, uint32_t* __restrict sum,
                                                      size_t n) {
    // 32-bit sums, because three pixels of 65535 add up to 196605, which does not fit 16 bits.
    for (size_t j = 0; j < n; ++j) sum[j] = uint32_t{a[j]} + b[j] + c[j];
}

__attribute__((always_inline)) inline void averageColumns(const uint32_t* __restrict sum, u16* __restrict out,
                                                          size_t n) {
    // Integer division truncates, so a window sum of 40 gives 4. The largest sum, 589815, fits
    // easily in 32 bits.
    for (size_t j = 0; j < n; ++j) out[j] = static_cast<u16>((sum[j] + sum[j + 1] + sum[j + 2]) / 9u);
}

// Each column is sorted (or summed) once for the three windows that share it.
KOVA_SIMD_CLONES void medianRows(const u16* a, const u16* b, const u16* c, u16* out, size_t n) {
    // Each chunk of m outputs needs m + 2 columns, hence the two extra entries in every scratch
    // array.
    u16 mn[kChunk + 2], md[kChunk + 2], mx[kChunk + 2];
    for (size_t j = 0; j < n; j += kChunk) {
        // The last chunk is shorter: n = 1500 runs as chunks of 1024 and 476.
        const size_t m = n - j < kChunk ? n - j : kChunk;
        sortColumns(a + j, b + j, c + j, mn, md, mx, m + 2);
        mergeColumns(mn, md, mx, out + j, m);
    }
}

KOVA_SIMD_CLONES void averageRows(const u16* a, const u16* b, const u16* c, u16* out, size_t n) {
    uint32_t sum[kChunk + 2];
    for (size_t j = 0; j < n; j += kChunk) {
        const size_t m = n - j < kChunk ? n - j : kChunk;
        sumColumns(a + j, b + j, c + j, sum, m + 2);
        averageColumns(sum, out + j, m);
    }
}

KOVA_SIMD_CLONES void edgeRows(const u16* __restrict a, const u16* __restrict b, const u16* __restrict c,
                               u16* __restrict out, size_t n, u16 threshold) {
    for (size_t j = 0; j < n; ++j) {
        // dh is the difference of the centre row's left and right neighbours, and dv is the
        // difference of the pixels above and below the centre. Each is taken as upper minus lower,
        // so it cannot wrap below zero.
        const u16 dh = static_cast<u16>(upper(b[j], b[j + 2]) - lower(b[j], b[j + 2]));
        const u16 dv = static_cast<u16>(upper(a[j + 1], c[j + 1]) - lower(a[j + 1], c[j + 1]));
        // Strictly greater than the threshold marks an edge. With threshold 100, neighbours 1000
        // and 1150 give 150, so the pixel becomes PIXEL_ERROR_EDGE; a difference of exactly 100
        // keeps b[j + 1].
        out[j] = threshold < upper(dh, dv) ? PIXEL_ERROR_EDGE : b[j + 1];
    }
}

}  // namespace

// The public entry point. The chunking inside medianRows means any n works; the rows must still
// hold n + 2 readable columns.
void median3(const u16* a, const u16* b, const u16* c, u16* out, size_t n) { medianRows(a, b, c, out, n); }

void average3(const u16* a, const u16* b, const u16* c, u16* out, size_t n) { averageRows(a, b, c, out, n); }

void edge3(const u16* a, const u16* b, const u16* c, u16* out, size_t n, u16 threshold) {
    edgeRows(a, b, c, out, n, threshold);
}

}  // namespace tpx::kernels::rows
