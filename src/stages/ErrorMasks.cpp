#include "stages/ErrorMasks.h"

#include <array>
#include <type_traits>
#include <utility>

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

// Calls f(k) for k = From ... N-1 as straight-line code, so that a loop over the
// inputs inside a pixel loop leaves nothing for the vectoriser to trip on.
template <size_t From, size_t N, typename F>
inline void unrolled(F&& f) {
    [&]<size_t... K>(std::index_sequence<K...>) {
        (f(std::integral_constant<size_t, From + K>{}), ...);
    }(std::make_index_sequence<N - From>{});
}

// The loops below are branch-free so that they vectorise; each input array is read
// at the same index as the output.

template <size_t N>
void saturation(const std::array<Pixels, N>& in, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        bool zero = false;
        bool full = false;
        unrolled<0, N>([&](size_t k) {
            zero |= in[k][i] == 0;
            full |= in[k][i] == DCS_FULL_SCALE;
        });
        out[i] = zero ? PIXEL_ERROR_ZERO_DCS : (full ? PIXEL_ERROR_SATURATED : 0);
    }
}

template <size_t N>
void mergeMax(const std::array<Pixels, N>& in, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned short m = in[0][i];
        unrolled<1, N>([&](size_t k) {
            const unsigned short v = in[k][i];
            m = v > m ? v : m;
        });
        out[i] = m;
    }
}

void applyMask(Pixels __restrict image, Pixels __restrict mask, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = mask[i] > image[i] ? mask[i] : image[i];
}

void errorToZero(Pixels __restrict in, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = in[i] >= PIXEL_ERROR_MIN ? 0 : in[i];
}

template <size_t N>
void hdrSelect(const std::array<Pixels, N>& in, unsigned short* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned short a0 = in[0][i];
        unsigned short best = (a0 >= 1 && a0 < PIXEL_ERROR_MIN) ? a0 : 0;
        unsigned short choice = 0;
        unrolled<1, N>([&](size_t k) {
            const unsigned short a = in[k][i];
            const bool take = a < PIXEL_ERROR_MIN && a > best;
            best = take ? a : best;
            choice = take ? static_cast<unsigned short>(k) : choice;
        });
        out[i] = choice;
    }
}

template <size_t N, typename T>
void stitch(Pixels __restrict sel, const std::array<const T*, N>& cand, T* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned short s = sel[i];
        T v = cand[0][i];
        unrolled<1, N>([&](size_t k) {
            // A mask rather than a ternary: the compiler would turn the ternary back
            // into a conditional load, which it cannot vectorise.
            const T c = cand[k][i];
            const T m = static_cast<T>(-static_cast<int>(s == k));
            v = static_cast<T>((c & m) | (v & ~m));
        });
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
    saturation<N>(pixelsOf(images), out->data, out->pixelCount());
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
    mergeMax<N>(pixelsOf(images), out->data, out->pixelCount());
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
    hdrSelect<N>(pixelsOf(images), out->data, out->pixelCount());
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
    stitch<N, T>(sel->data, pixelsOf(images), out->data, out->pixelCount());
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
