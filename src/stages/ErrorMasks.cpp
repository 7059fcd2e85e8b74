/*
 * Builds and combines per-pixel error masks for 16-bit images: saturation codes from raw DCS
 * samples, merged masks, a mask written into an image, codes cleared back to zero, a per-pixel HDR
 * exposure choice and an image stitched together by that choice. Every action runs the same steps.
 * It reads all inputs and returns missingInput if any is empty, then rejects differing sizes
 * through the stage's SizeGuard. Only then does it allocate an output of the first (or selection)
 * image's size and pass raw pixel pointers to a PixelKernels routine.
 */
#include "stages/ErrorMasks.h"

#include <array>

#include "framework/Status.h"
#include "kernels/PixelKernels.h"
#include "stages/MultiInput.h"

namespace kernels = kova::kernels;

namespace {

// Copies each input's current image, which may be empty, so the presence check, the size check and
// the kernel all see the same images.
template <size_t N>
std::array<std::shared_ptr<Image<unsigned short>>, N> takeAll(std::array<Input<Image<unsigned short>>, N>& inputs) {
    std::array<std::shared_ptr<Image<unsigned short>>, N> images;
    for (size_t k = 0; k < N; ++k) images[k] = inputs[k].value();
    return images;
}

// Compares every image with the first, the first with itself included; it dereferences each
// pointer, so it may only run after allPresent has passed.
template <typename P, size_t N>
bool allSameSize(const std::array<P, N>& images) {
    for (const auto& img : images)
        if (!sameSize(*images[0], *img)) return false;
    return true;
}

// An input array of one to four images goes to a kernel as four pointers, the unused
// ones null and never read.
template <typename T, size_t N>
struct Four {
    // The kernels take exactly four pointers, so N must be at most 4, as in every instantiation
    // below; slots N to 3 stay null.
    const T* p[4] = {};
    explicit Four(const std::array<const T*, N>& in) {
        for (size_t k = 0; k < N; ++k) p[k] = in[k];
    }
};

// Reads each image's data pointer, so like allSameSize it needs every image present.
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
    if (!allPresent(images)) return missingInput(*this);
    // A false from the guard returns kSizeMismatch before any output is allocated, so images[0]
    // decides the output size only once all sizes agree.
    if (!guard.accept(*this, allSameSize(images))) return kova::status::kSizeMismatch;
    auto out = Image<unsigned short>::create(images[0]->width, images[0]->height);
    // With N = 1 the kernel gets one pixel pointer and three nulls.
    const Four<unsigned short, N> in(pixelsOf(images));
    kernels::saturation<N>(in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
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
    if (!allPresent(images)) return missingInput(*this);
    if (!guard.accept(*this, allSameSize(images))) return kova::status::kSizeMismatch;
    auto out = Image<unsigned short>::create(images[0]->width, images[0]->height);
    const Four<unsigned short, N> in(pixelsOf(images));
    kernels::mergeMax<N>(in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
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
    if (!allPresent(img, m)) return missingInput(*this);
    // The mask must match the image exactly, since the kernel walks both for the output's pixel
    // count.
    if (!guard.accept(*this, sameSize(*img, *m))) return kova::status::kSizeMismatch;
    auto out = Image<unsigned short>::create(img->width, img->height);
    kernels::applyMask(img->data, m->data, out->data, out->pixelCount());
    output = std::move(out);
    return 0;
}

ErrorToZero::ErrorToZero() : Stage<Image<unsigned short>>("Insert Errors") { registerInput(&input); }

ErrorToZero::~ErrorToZero() = default;

int ErrorToZero::action() {
    auto in = input.value();
    // There is only one input, so no size guard is needed and the output simply takes the input's
    // size.
    if (!allPresent(in)) return missingInput(*this);
    auto out = Image<unsigned short>::create(in->width, in->height);
    kernels::errorToZero(in->data, out->data, out->pixelCount());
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
    if (!allPresent(images)) return missingInput(*this);
    if (!guard.accept(*this, allSameSize(images))) return kova::status::kSizeMismatch;
    auto out = Image<unsigned short>::create(images[0]->width, images[0]->height);
    const Four<unsigned short, N> in(pixelsOf(images));
    kernels::hdrSelect<N>(in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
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
    // Candidates are gathered here instead of with takeAll, because takeAll only accepts unsigned
    // short inputs and T may be short.
    std::array<std::shared_ptr<Image<T>>, N> images;
    for (size_t k = 0; k < N; ++k) images[k] = candidate[k].value();
    if (!allPresent(sel) || !allPresent(images)) return missingInput(*this);
    bool same = true;
    // Each candidate is checked against the selection image, which also fixes the output size.
    for (const auto& img : images) same = same && sameSize(*sel, *img);
    if (!guard.accept(*this, same)) return kova::status::kSizeMismatch;
    auto out = Image<T>::create(sel->width, sel->height);
    const Four<T, N> in(pixelsOf(images));
    // The selection pixels go in separately from the four candidate slots; with N = 2, slots 2 and
    // 3 are null.
    kernels::stitch<N>(sel->data, in.p[0], in.p[1], in.p[2], in.p[3], out->data, out->pixelCount());
    this->output = std::move(out);
    return 0;
}

// Only these sizes and pixel types are compiled, and the header declares them extern, so any other
// combination finds no definition at link time.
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
