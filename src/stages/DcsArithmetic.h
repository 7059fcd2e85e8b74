#pragma once
#include "framework/Image.h"
#include "framework/Stage.h"

using PhaseImage = Image<PhaseType<unsigned short>>;

// The pixels of a phase image as plain 16-bit words, for loops that vectorise.
inline unsigned short* phaseWords(PhaseImage& img) { return reinterpret_cast<unsigned short*>(img.data); }
inline const unsigned short* phaseWords(const PhaseImage& img) {
    return reinterpret_cast<const unsigned short*>(img.data);
}

// Difference of two DCS images, minuend minus subtrahend, wrapping in 16 bits.
class Subtract : public Stage<Image<short>> {
public:
    Subtract();
    ~Subtract() override = default;
    int action() override;

    Input<Image<unsigned short>> minuend{this};
    Input<Image<unsigned short>> subtrahend{this};
};

// Half the length of the vector formed by two difference images.
class Amplitude : public Stage<Image<unsigned short>> {
public:
    Amplitude();
    ~Amplitude() override = default;
    int action() override;

    Input<Image<short>> in0{this};
    Input<Image<short>> in1{this};
};

// atan2(y, x) as a phase of 65536 counts per turn, by a 15-step fixed-point CORDIC.
// Implemented for short and float pixels.
template <typename T>
class Atan2CORDIC : public Stage<PhaseImage> {
public:
    Atan2CORDIC();
    ~Atan2CORDIC() override = default;
    int action() override;

    Input<Image<T>> y{this};
    Input<Image<T>> x{this};
};

extern template class Atan2CORDIC<short>;
extern template class Atan2CORDIC<float>;

// Phase counts to millimetres for the current modulation frequency.
class PhaseToDistance : public Stage<Image<unsigned short>> {
public:
    explicit PhaseToDistance(unsigned int modulationFrequency);
    ~PhaseToDistance() override = default;
    int action() override;

    void setModulationFrequency(unsigned int modulationFrequency);
    float getScale() const { return scale; }

    Input<PhaseImage> phase{this};

private:
    float scale;  // millimetres per radian
};
