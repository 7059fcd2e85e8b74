#pragma once
#include <array>
#include <cstddef>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "stages/MultiInput.h"

// A 16-bit distance, amplitude or mask pixel of PIXEL_ERROR_MIN or more is an error
// code, not a measurement. Where codes meet the larger one wins.
constexpr unsigned short PIXEL_ERROR_MIN = 64000;
constexpr unsigned short PIXEL_ERROR_LOW_AMPLITUDE = 64001;
constexpr unsigned short PIXEL_ERROR_SATURATED = 64002;
constexpr unsigned short PIXEL_ERROR_ZERO_DCS = 64003;
constexpr unsigned short PIXEL_ERROR_INTERFERENCE = 64005;
constexpr unsigned short PIXEL_ERROR_EDGE = 64006;

// Full scale of a 12-bit DCS sample.
constexpr unsigned short DCS_FULL_SCALE = 4095;

// Marks pixels with a raw sample of 0 (64003) or at full scale (64002) in any of
// the N DCS images; a zero sample wins.
template <size_t N>
class SaturationMask : public Stage<Image<unsigned short>> {
public:
    SaturationMask();
    ~SaturationMask() override;
    int action() override;

    std::array<Input<Image<unsigned short>>, N> input = makeInputs<Image<unsigned short>, N>(this);

private:
    SizeGuard guard;
};

// The largest code of N masks per pixel.
template <size_t N>
class MergeErrorMasks : public Stage<Image<unsigned short>> {
public:
    MergeErrorMasks();
    ~MergeErrorMasks() override;
    int action() override;

    std::array<Input<Image<unsigned short>>, N> input = makeInputs<Image<unsigned short>, N>(this);

private:
    SizeGuard guard;
};

// Writes a mask into an image: a code replaces any valid value.
class ApplyErrorMask : public Stage<Image<unsigned short>> {
public:
    ApplyErrorMask();
    ~ApplyErrorMask() override;
    int action() override;

    Input<Image<unsigned short>> image{this};
    Input<Image<unsigned short>> mask{this};

private:
    SizeGuard guard;
};

// Turns every error code back into 0.
class ErrorToZero : public Stage<Image<unsigned short>> {
public:
    ErrorToZero();
    ~ErrorToZero() override;
    int action() override;

    Input<Image<unsigned short>> input{this};
};

// Per pixel the index of the exposure with the largest valid amplitude; ties keep
// the lower index, and 0 when no exposure is usable.
template <size_t N>
class HDRSelectionMask : public Stage<Image<unsigned short>> {
public:
    HDRSelectionMask();
    ~HDRSelectionMask() override;
    int action() override;

    std::array<Input<Image<unsigned short>>, N> input = makeInputs<Image<unsigned short>, N>(this);

private:
    SizeGuard guard;
};

// Assembles an image from N candidates by a selection image. A selection of N or
// more (not made by HDRSelectionMask) takes candidate 0.
template <size_t N, typename T>
class Stitch : public Stage<Image<T>> {
public:
    Stitch();
    ~Stitch() override;
    int action() override;

    Input<Image<unsigned short>> selection{this};
    std::array<Input<Image<T>>, N> candidate = makeInputs<Image<T>, N>(this);

private:
    SizeGuard guard;
};

extern template class SaturationMask<1>;
extern template class SaturationMask<4>;
extern template class MergeErrorMasks<2>;
extern template class MergeErrorMasks<3>;
extern template class MergeErrorMasks<4>;
extern template class HDRSelectionMask<2>;
extern template class HDRSelectionMask<3>;
extern template class HDRSelectionMask<4>;
extern template class Stitch<2, unsigned short>;
extern template class Stitch<3, unsigned short>;
extern template class Stitch<4, unsigned short>;
extern template class Stitch<3, short>;
