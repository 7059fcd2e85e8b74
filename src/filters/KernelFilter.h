#pragma once
#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

#include "filters/kernels/Kernels.h"
#include "framework/Image.h"
#include "framework/Stage.h"
#include "stages/MultiInput.h"

template <typename K>
constexpr const char* kernelFilterName() {
    using namespace tpx::kernels;
    using T = typename K::PixelType;
    if constexpr (std::is_same_v<K, SharpenKernel3x3<T>>)
        return "Sharpen Filter";
    else if constexpr (std::is_same_v<K, LeftSobelKernel3x3<T>>)
        return "Left Sobel Filter";
    else if constexpr (std::is_same_v<K, RightSobelKernel3x3<T>>)
        return "Right Sobel Filter";
    else if constexpr (std::is_same_v<K, UpSobelKernel3x3<T>>)
        return "Up Sobel Filter";
    else if constexpr (std::is_same_v<K, DownSobelKernel3x3<T>>)
        return "Down Sobel Filter";
    else if constexpr (std::is_same_v<K, Edge1Kernel3x3<T>> || std::is_same_v<K, Edge2Kernel3x3<T>>)
        return "Edge Detection Filter";
    else if constexpr (std::is_same_v<K, BoxBlurKernel3x3<T>>)
        return "Box Blur Filter";
    else if constexpr (std::is_same_v<K, GaussianKernel3x3<T>>)
        return "Gaussian Filter";
    else if constexpr (std::is_same_v<K, AverageKernel<T, K::size>>)
        return "Average Filter";
    else if constexpr (std::is_same_v<K, MedianKernel<T, K::size>>)
        return "Median Filter";
    else if constexpr (std::is_same_v<K, EdgeFilterKernel>)
        return "Edge Filter";
    else
        return "Kernel Filter";
}

// Replaces every pixel by the kernel's value of the N x N window around it; outside
// the image the border row or column is repeated. Switched off, it passes the input
// image object on unchanged.
template <typename K>
class KernelFilter : public Stage<Image<typename K::PixelType>> {
public:
    using T = typename K::PixelType;
    static constexpr int N = K::size;

    KernelFilter() : Stage<Image<T>>(kernelFilterName<K>()) { this->registerInput(&input); }
    ~KernelFilter() override = default;

    void setEnabled(bool on) { enabled = on; }
    bool getEnabled() const { return enabled; }

    int action() override {
        std::shared_ptr<Image<T>> in = input.value();
        if (!allPresent(in)) return missingInput(*this);
        // An image narrower or lower than half the window plus its centre is
        // outside what the filter is made for; it is passed on as it is.
        constexpr size_t minSide = (N + 1) / 2;
        if (!enabled || in->width < minSide || in->height < minSide) {
            this->output = std::move(in);
            return 0;
        }
        auto out = Image<T>::create(in->width, in->height);
        filter(*in, *out);
        this->output = std::move(out);
        return 0;
    }

    Input<Image<T>> input{this};
    K kernel;
    bool enabled = false;

private:
    static constexpr ptrdiff_t half = N / 2;

    static ptrdiff_t clampTo(ptrdiff_t v, ptrdiff_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

    // The kernel's own row function where it has one; otherwise its apply(), called
    // without virtual dispatch.
    void interior(const T* const* rows, T* __restrict out, size_t n) {
        if constexpr (requires { kernel.applyRow(rows, out, n); }) {
            kernel.applyRow(rows, out, n);
        } else {
            for (size_t j = 0; j < n; ++j) {
                T window[N * N];
                for (int r = 0; r < N; ++r)
                    for (int c = 0; c < N; ++c) window[r * N + c] = rows[r][j + c];
                out[j] = kernel.K::apply(window);
            }
        }
    }

    // Where the window reaches past the border, the rows it needs are copied with the
    // border pixel repeated (the clamped window of the definition) and the row
    // function runs on the copies, so the border costs about as much as the interior.
    void filter(const Image<T>& in, Image<T>& out) {
        const ptrdiff_t w = static_cast<ptrdiff_t>(in.width);
        const ptrdiff_t h = static_cast<ptrdiff_t>(in.height);
        // Rows and columns whose window reaches past the border; on a small image
        // the two sides may overlap, which only recomputes a pixel.
        const ptrdiff_t top = h < half ? h : half;
        const ptrdiff_t left = w < half ? w : half;
        const ptrdiff_t bottom = h - half > top ? h - half : top;
        const ptrdiff_t right = w - half > left ? w - half : left;
        const ptrdiff_t padded = w + 2 * half;
        std::vector<T> copies(static_cast<size_t>(N * padded));
        const T* rows[N];

        auto borderRow = [&](ptrdiff_t y) {
            for (ptrdiff_t r = 0; r < N; ++r) {
                const T* src = in.data + clampTo(y + r - half, h - 1) * w;
                T* dst = copies.data() + r * padded;
                for (ptrdiff_t c = 0; c < padded; ++c) dst[c] = src[clampTo(c - half, w - 1)];
                rows[r] = dst;
            }
            interior(rows, out.data + y * w, static_cast<size_t>(w));
        };
        auto borderColumn = [&](ptrdiff_t x, ptrdiff_t y) {
            for (ptrdiff_t r = 0; r < N; ++r) {
                const T* src = in.data + (y + r - half) * w;
                T* dst = copies.data() + r * N;
                for (ptrdiff_t c = 0; c < N; ++c) dst[c] = src[clampTo(x + c - half, w - 1)];
                rows[r] = dst;
            }
            interior(rows, out.data + y * w + x, 1);
        };

        for (ptrdiff_t y = 0; y < top; ++y) borderRow(y);
        for (ptrdiff_t y = bottom; y < h; ++y) borderRow(y);
        for (ptrdiff_t y = top; y < bottom; ++y) {
            for (ptrdiff_t x = 0; x < left; ++x) borderColumn(x, y);
            for (ptrdiff_t x = right; x < w; ++x) borderColumn(x, y);
            if (right > left) {
                for (ptrdiff_t r = 0; r < N; ++r) rows[r] = in.data + (y - half + r) * w;
                interior(rows, out.data + y * w + left, static_cast<size_t>(right - left));
            }
        }
    }
};

// The edge-masking filter of the distance path.
class EdgeFilter : public KernelFilter<tpx::kernels::EdgeFilterKernel> {};

// Compiled once, in the library.
extern template class KernelFilter<tpx::kernels::SharpenKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::SharpenKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::LeftSobelKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::LeftSobelKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::RightSobelKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::RightSobelKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::UpSobelKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::UpSobelKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::DownSobelKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::DownSobelKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::Edge1Kernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::Edge1Kernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::Edge2Kernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::Edge2Kernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::BoxBlurKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::BoxBlurKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::GaussianKernel3x3<unsigned short>>;
extern template class KernelFilter<tpx::kernels::GaussianKernel3x3<float>>;
extern template class KernelFilter<tpx::kernels::AverageKernel<unsigned short, 3>>;
extern template class KernelFilter<tpx::kernels::AverageKernel<unsigned short, 5>>;
extern template class KernelFilter<tpx::kernels::AverageKernel<float, 3>>;
extern template class KernelFilter<tpx::kernels::AverageKernel<float, 5>>;
extern template class KernelFilter<tpx::kernels::MedianKernel<unsigned short, 3>>;
extern template class KernelFilter<tpx::kernels::MedianKernel<unsigned short, 5>>;
extern template class KernelFilter<tpx::kernels::MedianKernel<float, 3>>;
extern template class KernelFilter<tpx::kernels::MedianKernel<float, 5>>;
extern template class KernelFilter<tpx::kernels::EdgeFilterKernel>;
