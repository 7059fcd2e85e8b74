#pragma once
#include <array>
#include <memory>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "stages/MultiInput.h"

// Flags pixels hit by other modulated light: the sums DCS0 + DCS2 and DCS1 + DCS3 of
// a clean pixel sit at twice its dark level. A sum outside the band of +-threshold
// around that reference, bounds excluded, makes the pixel 64005 in the mask. The
// dark level comes from the DSNU calibration, or is 2048 everywhere without one.
class InterferenceMask : public Stage<Image<unsigned short>> {
public:
    InterferenceMask();
    ~InterferenceMask() override;
    int action() override;

    std::array<Input<Image<unsigned short>>, 4> dcs = makeInputs<Image<unsigned short>, 4>(this);
    std::shared_ptr<Image<unsigned short>> offsetImage;
    bool enabled = false;
    unsigned short threshold = 500;

private:
    SizeGuard guard;
    // While disabled every frame's mask is the same all-zero image: made once per size
    // and shared, never written after it is filled.
    std::shared_ptr<Image<unsigned short>> zeroMask;
};

// Where the mask flags a pixel, repeats the value the pixel had in the last output,
// so a pixel flagged for several frames keeps its last good value. While off it
// passes the values on and follows them, so switching on latches against the last
// frame seen.
template <typename T>
class Latch : public Stage<Image<T>> {
public:
    explicit Latch(bool enabled);
    ~Latch() override;
    int action() override;

    // Switching off drops the history.
    void setEnabled(bool on);
    bool getEnabled() const { return enabled; }

    Input<Image<T>> values{this};
    Input<Image<unsigned short>> mask{this};

private:
    bool enabled = false;
    std::shared_ptr<Image<T>> lastOutput;
    SizeGuard guard;
};

extern template class Latch<unsigned short>;
extern template class Latch<short>;

// 64001 where the amplitude is below `minAmplitude`, else 0. A threshold of 0 flags
// nothing.
class MinAmplitudeMask : public Stage<Image<unsigned short>> {
public:
    explicit MinAmplitudeMask(unsigned short minAmplitude);
    ~MinAmplitudeMask() override;
    int action() override;

    Input<Image<unsigned short>> amplitude{this};
    unsigned short minAmplitude;
};

// Interference test and latch in one stage, on the values it passes on. A threshold
// of 0 switches it off. Flagged pixels get 64005, or with `latching` the value of the
// pixel's last good frame (0 before there was one).
class InterferenceDetection : public Stage<Image<unsigned short>> {
public:
    InterferenceDetection();
    ~InterferenceDetection() override;
    int action() override;

    std::array<Input<Image<unsigned short>>, 4> dcs = makeInputs<Image<unsigned short>, 4>(this);
    Input<Image<unsigned short>> values{this};
    std::shared_ptr<Image<unsigned short>> lastOutput;
    std::shared_ptr<Image<unsigned short>> offsetImage;
    unsigned short threshold = 0;
    bool latching = false;

private:
    SizeGuard guard;
};

// 64001 where the amplitude is below `minAmplitude`, else the value image's pixel.
class MinAmplitude : public Stage<Image<unsigned short>> {
public:
    explicit MinAmplitude(unsigned short minAmplitude);
    ~MinAmplitude() override;
    int action() override;

    Input<Image<unsigned short>> amplitude{this};
    Input<Image<unsigned short>> values{this};
    unsigned short minAmplitude;

private:
    SizeGuard guard;
};
