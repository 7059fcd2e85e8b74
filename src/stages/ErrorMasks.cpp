#include "stages/ErrorMasks.h"

#include <array>

#include "framework/Simd.h"

namespace {

using Pixels = const unsigned short*;

template <size_t N>
std::array<std::shared_ptr<Image<unsigned short>>, N> takeAll(std::array<Input<Image<unsigned short>>, N>& inputs) {
    std::array<std::shared_ptr<Image<unsigned short>>, N> images;
    for (size_t k = 0; k < N; ++k) images[k] = inputs[k].value();
    return images;
}

template <typename P, size_t N>
bool anyEmpty(const std::array<P, N>& images) {
    for (const auto& img : images)
        if (!img) return true;
    return false;
}

template <typename P, size_t N>
bool allSameSize(const std::array<P, N>& images) {
    for (const auto& img : images)
        if (!sameSize(*images[0], *img)) return false;
    return true;
}

// The loops below are branch-free so that they vectorise. An input array of one to
// four images arrives as four restrict pointers, the unused ones null and never read,
// so the compiler knows that no input overlaps the output.

template <typename T, size_t N>
struct Four {
    const T* p[4] = {};
    explicit Four(const std::array<const T*, N>& in) {
        for (size_t k = 0; k < N; ++k) p[k] = in[k];
    }
};

template <size_t N>
    requires(N == 1 || N == 4)
KOVA_SIMD_CLONES void saturation(Pixels __restrict a, Pixels __restrict b, Pixels __restrict c, Pixels __restrict d,
                                 unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        bool zero = a[i] == 0;
        bool full = a[i] == DCS_FULL_SCALE;
        if constexpr (N > 1) {
            zero |= (b[i] == 0) | (c[i] == 0) | (d[i] == 0);
            full |= (b[i] == DCS_FULL_SCALE) | (c[i] == DCS_FULL_SCALE) | (d[i] == DCS_FULL_SCALE);
        }
        out[i] = zero ? PIXEL_ERROR_ZERO_DCS : (full ? PIXEL_ERROR_SATURATED : 0);
    }
}

inline unsigned short larger(unsigned short x, unsigned short y) { return x > y ? x : y; }

template <size_t N>
KOVA_SIMD_CLONES void mergeMax(Pixels __restrict a, Pixels __restrict b, Pixels __restrict c, Pixels __restrict d,
                               unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned short m = larger(a[i], b[i]);
        if constexpr (N > 2) m = larger(m, c[i]);
        if constexpr (N > 3) m = larger(m, d[i]);
        out[i] = m;
    }
}

KOVA_SIMD_CLONES void applyMask(Pixels __restrict image, Pixels __restrict mask, unsigned short* __restrict out,
                                size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = larger(mask[i], image[i]);
}

KOVA_SIMD_CLONES void errorToZero(Pixels __restrict in, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] >= PIXEL_ERROR_MIN ? 0 : in[i];
}

// Input k takes over when it is valid and strictly larger than the best so far.
inline void challenge(unsigned short a, unsigned short k, unsigned short& best, unsigned short& choice) {
    const bool take = (a < PIXEL_ERROR_MIN) & (a > best);
    best = take ? a : best;
    choice = take ? k : choice;
}

template <size_t N>
KOVA_SIMD_CLONES void hdrSelect(Pixels __restrict a, Pixels __restrict b, Pixels __restrict c, Pixels __restrict d,
                                unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned short a0 = a[i];
        unsigned short best = ((a0 >= 1) & (a0 < PIXEL_ERROR_MIN)) ? a0 : 0;
        unsigned short choice = 0;
        challenge(b[i], 1, best, choice);
        if constexpr (N > 2) challenge(c[i], 2, best, choice);
        if constexpr (N > 3) challenge(d[i], 3, best, choice);
        out[i] = choice;
    }
}

// Masks rather than ternaries: the compiler would turn a ternary back into a
// conditional load, which it cannot vectorise.
template <typename T>
inline T pick(unsigned short s, unsigned short k, T candidate, T v) {
    const T m = static_cast<T>(-static_cast<int>(s == k));
    return static_cast<T>((candidate & m) | (v & ~m));
}

template <size_t N, typename T>
KOVA_SIMD_CLONES void stitch(Pixels __restrict sel, const T* __restrict a, const T* __restrict b,
                             const T* __restrict c, const T* __restrict d, T* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned short s = sel[i];
        T v = pick<T>(s, 1, b[i], a[i]);
        if constexpr (N > 2) v = pick<T>(s, 2, c[i], v);
        if constexpr (N > 3) v = pick<T>(s, 3, d[i], v);
        out[i] = v;
    }
}

template <typename T, size_t N>
std::array<const T*, N> pixelsOf(const std::array<std::shared_ptr<Image<T>>, N>& images) {
    std::array<const T*, N> p;
    for (size_t k = 0; k < N; ++k) p[k] = images[k]->data;
    return p;
}

}  // namespace

template <size_t N>
SaturationMask<N>::SaturationMask() : Stage<Image<unsigned short>>("Saturation Mask") {
    for (auto& in : input) registerInput(&in);
}

template <size_t N>
SaturationMask<N>::~SaturationMask() = default;

template <size_t N>
int SaturationMask<N>::action() {
    auto images = takeAll(input);
    if (anyEmpty(images)) return missingInput(*this);
    if (!guard.accept(*this, allSameSize(images))) return -1;
    auto out = Image<unsigned short>::create(images[0]->width, images[0]->height);
    const Four<unsigned short, N> in(pixelsOf(images));
    saturation<N>(in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

template <size_t N>
MergeErrorMasks<N>::MergeErrorMasks() : Stage<Image<unsigned short>>("Merge Error Masks") {
    for (auto& in : input) registerInput(&in);
}

template <size_t N>
MergeErrorMasks<N>::~MergeErrorMasks() = default;

template <size_t N>
int MergeErrorMasks<N>::action() {
    auto images = takeAll(input);
    if (anyEmpty(images)) return missingInput(*this);
    if (!guard.accept(*this, allSameSize(images))) return -1;
    auto out = Image<unsigned short>::create(images[0]->width, images[0]->height);
    const Four<unsigned short, N> in(pixelsOf(images));
    mergeMax<N>(in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

ApplyErrorMask::ApplyErrorMask() : Stage<Image<unsigned short>>("Apply Error Mask") {
    registerInput(&image);
    registerInput(&mask);
}

ApplyErrorMask::~ApplyErrorMask() = default;

int ApplyErrorMask::action() {
    auto img = image.value();
    auto m = mask.value();
    if (!img || !m) return missingInput(*this);
    if (!guard.accept(*this, sameSize(*img, *m))) return -1;
    auto out = Image<unsigned short>::create(img->width, img->height);
    applyMask(img->data, m->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

ErrorToZero::ErrorToZero() : Stage<Image<unsigned short>>("Insert Errors") { registerInput(&input); }

ErrorToZero::~ErrorToZero() = default;

int ErrorToZero::action() {
    auto in = input.value();
    if (!in) return missingInput(*this);
    auto out = Image<unsigned short>::create(in->width, in->height);
    errorToZero(in->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

template <size_t N>
HDRSelectionMask<N>::HDRSelectionMask() : Stage<Image<unsigned short>>("HDRSelectionMask") {
    for (auto& in : input) registerInput(&in);
}

template <size_t N>
HDRSelectionMask<N>::~HDRSelectionMask() = default;

template <size_t N>
int HDRSelectionMask<N>::action() {
    auto images = takeAll(input);
    if (anyEmpty(images)) return missingInput(*this);
    if (!guard.accept(*this, allSameSize(images))) return -1;
    auto out = Image<unsigned short>::create(images[0]->width, images[0]->height);
    const Four<unsigned short, N> in(pixelsOf(images));
    hdrSelect<N>(in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

template <size_t N, typename T>
Stitch<N, T>::Stitch() : Stage<Image<T>>("Stitch") {
    this->registerInput(&selection);
    for (auto& in : candidate) this->registerInput(&in);
}

template <size_t N, typename T>
Stitch<N, T>::~Stitch() = default;

template <size_t N, typename T>
int Stitch<N, T>::action() {
    auto sel = selection.value();
    std::array<std::shared_ptr<Image<T>>, N> images;
    for (size_t k = 0; k < N; ++k) images[k] = candidate[k].value();
    if (!sel || anyEmpty(images)) return missingInput(*this);
    bool same = true;
    for (const auto& img : images) same = same && sameSize(*sel, *img);
    if (!guard.accept(*this, same)) return -1;
    auto out = Image<T>::create(sel->width, sel->height);
    const Four<T, N> in(pixelsOf(images));
    stitch<N, T>(sel->data, in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
    this->output = std::move(out);
    return 0;
}

template class SaturationMask<1>;
template class SaturationMask<4>;
template class MergeErrorMasks<2>;
template class MergeErrorMasks<3>;
template class MergeErrorMasks<4>;
template class HDRSelectionMask<2>;
template class HDRSelectionMask<3>;
template class HDRSelectionMask<4>;
template class Stitch<2, unsigned short>;
template class Stitch<3, unsigned short>;
template class Stitch<4, unsigned short>;
template class Stitch<3, short>;
