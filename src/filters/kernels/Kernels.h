#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/PixelKernels.h"
#include "stages/ErrorMasks.h"

// Square-window kernels for KernelFilter. Each kernel has the virtual apply() on one
// gathered window, used where the window needs clamping at the image border, and a
// non-virtual applyRow() that computes a run of outputs straight from N source rows,
// so the filter's interior loop has no call in it and vectorises. Both give identical
// results: applyRow() goes through the same compute(), or for the 16-bit 3x3 median,
// average and edge kernels of the filter graph through the row kernels of kova::kernels.
//
// applyRow(rows, out, n): rows[r] points at the first window column of window row r;
// out[j] is computed from rows[r][j + c] for r, c in 0 .. N-1.

namespace tpx::kernels {

// Truncation toward zero that saturates at the int32 range and maps NaN to 0,
// the conversion of the target's instruction set, without undefined behaviour.
inline int32_t truncToInt32(float f) {
    float c = f == f ? f : 0.0f;
    c = c > -2147483648.0f ? c : -2147483648.0f;
    c = c < 2147483520.0f ? c : 2147483520.0f;  // largest float below 2^31
    const int32_t r = static_cast<int32_t>(c);
    return f >= 2147483648.0f ? INT32_MAX : r;
}

template <typename T, int N>
class KernelBase {
public:
    static_assert(N == 3 || N == 5, "windows are 3x3 or 5x5");
    using PixelType = T;
    static constexpr int size = N;

    virtual ~KernelBase() = default;
    // window: N x N values, row-major, centre at (N*N - 1) / 2. May reorder them.
    virtual T apply(T* window) = 0;
};

namespace detail {

// Runs f over the N x N window of every output of a row; see applyRow above.
template <int N, typename T, typename F>
inline void forEachWindow(const T* const* rows, T* __restrict out, size_t n, F&& f) {
    if constexpr (N == 3) {
        const T* __restrict a = rows[0];
        const T* __restrict b = rows[1];
        const T* __restrict c = rows[2];
        for (size_t j = 0; j < n; ++j) {
            T w[9] = {a[j], a[j + 1], a[j + 2], b[j], b[j + 1], b[j + 2], c[j], c[j + 1], c[j + 2]};
            out[j] = f(w);
        }
    } else {
        const T* __restrict a = rows[0];
        const T* __restrict b = rows[1];
        const T* __restrict c = rows[2];
        const T* __restrict d = rows[3];
        const T* __restrict e = rows[4];
        for (size_t j = 0; j < n; ++j) {
            T w[25] = {a[j],     a[j + 1], a[j + 2], a[j + 3], a[j + 4], b[j],     b[j + 1], b[j + 2], b[j + 3],
                       b[j + 4], c[j],     c[j + 1], c[j + 2], c[j + 3], c[j + 4], d[j],     d[j + 1], d[j + 2],
                       d[j + 3], d[j + 4], e[j],     e[j + 1], e[j + 2], e[j + 3], e[j + 4]};
            out[j] = f(w);
        }
    }
}

template <typename T>
inline void compareExchange(T& a, T& b) {
    const T lo = b < a ? b : a;
    const T hi = b < a ? a : b;
    a = lo;
    b = hi;
}

}  // namespace detail

// Coefficient tables, rows top to bottom.
inline constexpr int sharpen[9] = {0, -1, 0, -1, 5, -1, 0, -1, 0};
inline constexpr int lsobel[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
inline constexpr int rsobel[9] = {1, 0, -1, 2, 0, -2, 1, 0, -1};
inline constexpr int usobel[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
inline constexpr int dsobel[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
inline constexpr int edge1[9] = {0, -1, 0, -1, 4, -1, 0, -1, 0};
inline constexpr int edge2[9] = {-1, -1, -1, -1, 8, -1, -1, -1, -1};
inline constexpr float boxf[9] = {0.11111111f, 0.11111111f, 0.11111111f, 0.11111111f, 0.11111111f,
                                  0.11111111f, 0.11111111f, 0.11111111f, 0.11111111f};
inline constexpr float gaussf[9] = {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f, 0.125f, 0.0625f, 0.125f, 0.0625f};

// Sum of coefficient times value in integer arithmetic. 16-bit pixels keep the low
// 16 bits of the unsigned 32-bit sum (a negative sum wraps); float pixels are
// truncated to int32 first and the wrapping int32 sum is returned as a float.
template <typename T, int N, const int* Table>
class IntegerKernelBase : public KernelBase<T, N> {
    static_assert(N == 3, "coefficient tables are 3x3");

public:
    static T compute(const T* w) {
        uint32_t s = 0;
#pragma GCC unroll 9
        for (int i = 0; i < 9; ++i) {
            if constexpr (std::is_same_v<T, float>)
                s += static_cast<uint32_t>(Table[i]) * static_cast<uint32_t>(truncToInt32(w[i]));
            else
                s += static_cast<uint32_t>(Table[i]) * static_cast<uint32_t>(w[i]);
        }
        if constexpr (std::is_same_v<T, float>)
            return static_cast<float>(static_cast<int32_t>(s));
        else
            return static_cast<T>(s);
    }
    T apply(T* window) override { return compute(window); }
    void applyRow(const T* const* rows, T* __restrict out, size_t n) const {
        detail::forEachWindow<3>(rows, out, n, [](const T* w) { return compute(w); });
    }
};

// The float sum must be formed exactly as written: a product and a sum for each of
// the first eight terms, one fused multiply-add for the ninth. Contracting the others
// into fused operations would change it, so whatever includes this header is built
// with -ffp-contract=off (the library, and through kovatofcam_internal the tests).

// Single-precision sum of value times coefficient in index order, the ninth term
// fused; 16-bit pixels get the sum truncated toward zero.
template <typename T, int N, const float* Table>
class FloatKernelBase : public KernelBase<T, N> {
    static_assert(N == 3, "coefficient tables are 3x3");

public:
    static T compute(const T* w) {
        float s = 0.0f;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) s = s + static_cast<float>(w[i]) * Table[i];
        s = std::fma(static_cast<float>(w[8]), Table[8], s);
        if constexpr (std::is_same_v<T, float>)
            return s;
        else
            return static_cast<T>(truncToInt32(s));
    }
    T apply(T* window) override { return compute(window); }
    void applyRow(const T* const* rows, T* __restrict out, size_t n) const {
        detail::forEachWindow<3>(rows, out, n, [](const T* w) { return compute(w); });
    }
};

template <typename T>
class SharpenKernel3x3 : public IntegerKernelBase<T, 3, sharpen> {};
template <typename T>
class LeftSobelKernel3x3 : public IntegerKernelBase<T, 3, lsobel> {};
template <typename T>
class RightSobelKernel3x3 : public IntegerKernelBase<T, 3, rsobel> {};
template <typename T>
class UpSobelKernel3x3 : public IntegerKernelBase<T, 3, usobel> {};
template <typename T>
class DownSobelKernel3x3 : public IntegerKernelBase<T, 3, dsobel> {};
template <typename T>
class Edge1Kernel3x3 : public IntegerKernelBase<T, 3, edge1> {};
template <typename T>
class Edge2Kernel3x3 : public IntegerKernelBase<T, 3, edge2> {};
template <typename T>
class BoxBlurKernel3x3 : public FloatKernelBase<T, 3, boxf> {};

template <typename T>
class GaussianKernel3x3;

template <>
class GaussianKernel3x3<float> : public FloatKernelBase<float, 3, gaussf> {};

// 1-2-1 binomial weights in integer arithmetic.
template <>
class GaussianKernel3x3<unsigned short> : public KernelBase<unsigned short, 3> {
public:
    static unsigned short compute(const unsigned short* w) {
        const uint32_t corners = uint32_t{w[0]} + w[2] + w[6] + w[8];
        const uint32_t sides = uint32_t{w[1]} + w[3] + w[5] + w[7];
        return static_cast<unsigned short>((corners + 2 * sides + 4 * uint32_t{w[4]}) >> 4);
    }
    unsigned short apply(unsigned short* window) override { return compute(window); }
    void applyRow(const unsigned short* const* rows, unsigned short* __restrict out, size_t n) const {
        detail::forEachWindow<3>(rows, out, n, [](const unsigned short* w) { return compute(w); });
    }
};

// Mean of the window. 16-bit: truncating integer mean. float: the values are summed
// into an int32 accumulator truncated after every addition, and the accumulator,
// sign-extended, is divided as an unsigned 64-bit number.
template <typename T, int N>
class AverageKernel : public KernelBase<T, N> {
public:
    static T compute(const T* w) {
        if constexpr (std::is_same_v<T, float>) {
            int32_t acc = 0;
#pragma GCC unroll 25
            for (int i = 0; i < N * N; ++i) acc = truncToInt32(static_cast<float>(acc) + w[i]);
            const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(acc));
            return static_cast<float>(wide / static_cast<uint64_t>(N * N));
        } else {
            uint32_t s = 0;
#pragma GCC unroll 25
            for (int i = 0; i < N * N; ++i) s += w[i];
            return static_cast<T>(s / static_cast<uint32_t>(N * N));
        }
    }
    T apply(T* window) override { return compute(window); }
    void applyRow(const T* const* rows, T* __restrict out, size_t n) const {
        if constexpr (N == 3 && std::is_same_v<T, unsigned short>)
            kova::kernels::average3Rows(rows[0], rows[1], rows[2], out, n);
        else
            detail::forEachWindow<N>(rows, out, n, [](const T* w) { return compute(w); });
    }
};

// Median of the window by a fixed compare-exchange network of minima and maxima, so
// that whole rows are processed without branches.
template <typename T, int N>
class MedianKernel : public KernelBase<T, N> {
public:
    static T compute(const T* window) {
        T w[N * N];
#pragma GCC unroll 25
        for (int i = 0; i < N * N; ++i) w[i] = window[i];
        if constexpr (N == 3) {
            // 19 exchanges leave the 5th smallest at index 4.
            using detail::compareExchange;
            compareExchange(w[1], w[2]);
            compareExchange(w[4], w[5]);
            compareExchange(w[7], w[8]);
            compareExchange(w[0], w[1]);
            compareExchange(w[3], w[4]);
            compareExchange(w[6], w[7]);
            compareExchange(w[1], w[2]);
            compareExchange(w[4], w[5]);
            compareExchange(w[7], w[8]);
            compareExchange(w[0], w[3]);
            compareExchange(w[5], w[8]);
            compareExchange(w[4], w[7]);
            compareExchange(w[3], w[6]);
            compareExchange(w[1], w[4]);
            compareExchange(w[2], w[5]);
            compareExchange(w[4], w[7]);
            compareExchange(w[4], w[2]);
            compareExchange(w[6], w[4]);
            compareExchange(w[4], w[2]);
            return w[4];
        } else {
            // Odd-even transposition: N*N rounds sort N*N values.
#pragma GCC unroll 25
            for (int round = 0; round < N * N; ++round)
#pragma GCC unroll 12
                for (int i = round & 1; i + 1 < N * N; i += 2) detail::compareExchange(w[i], w[i + 1]);
            return w[(N * N - 1) / 2];
        }
    }
    T apply(T* window) override { return compute(window); }
    void applyRow(const T* const* rows, T* __restrict out, size_t n) const {
        if constexpr (N == 3 && std::is_same_v<T, unsigned short>)
            kova::kernels::median3Rows(rows[0], rows[1], rows[2], out, n);
        else
            detail::forEachWindow<N>(rows, out, n, [](const T* w) { return compute(w); });
    }
};

// Marks a pixel on a depth discontinuity: when the larger of the horizontal and the
// vertical neighbour difference exceeds `threshold`, the result is the edge error
// code, else the centre value. Neighbours holding error codes count as distances.
class EdgeFilterKernel : public KernelBase<unsigned short, 3> {
public:
    static unsigned short compute(const unsigned short* w, unsigned short threshold) {
        const unsigned short dh = w[3] > w[5] ? w[3] - w[5] : w[5] - w[3];
        const unsigned short dv = w[1] > w[7] ? w[1] - w[7] : w[7] - w[1];
        const unsigned short g = dh > dv ? dh : dv;
        return threshold < g ? PIXEL_ERROR_EDGE : w[4];
    }
    unsigned short apply(unsigned short* window) override { return compute(window, threshold); }
    void applyRow(const unsigned short* const* rows, unsigned short* __restrict out, size_t n) const {
        kova::kernels::edge3Rows(rows[0], rows[1], rows[2], out, n, threshold);
    }

    unsigned short threshold = 200;  // millimetres
};

}  // namespace tpx::kernels
