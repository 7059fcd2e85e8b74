#pragma once
#include <cstddef>
#include <memory>

#include "calibration/CalibrationData.h"
#include "framework/Image.h"
#include "framework/Stage.h"
#include "stages/DcsArithmetic.h"

// Removes the phase-dependent error with a table covering one turn in equal steps.
class PhaseErrorLUTCompensation : public Stage<PhaseImage> {
public:
    explicit PhaseErrorLUTCompensation(unsigned int modulationFrequency);
    ~PhaseErrorLUTCompensation() override = default;
    int action() override;

    // Fetches the table for this frequency.
    void setModulationFrequency(unsigned int modulationFrequency);
    void setEnabled(bool on) { enabled = on; }
    bool getEnabled() const { return enabled; }
    bool hasTable() const { return lut != nullptr; }
    // True when the correction depends on the top byte of the phase only.
    bool correctsByTopByte() const { return topByteCorrection != nullptr; }
    // The table as this stage applies it to in[0, n): false (out untouched) when it
    // applies none.
    bool correct(const unsigned short* in, unsigned short* out, size_t n) const;

    Input<PhaseImage> phase{this};
    bool enabled = true;

private:
    std::unique_ptr<unsigned short[]> lut;
    size_t lutSize = 0;
    // The corrected phase for every possible input phase, built once per table.
    std::unique_ptr<unsigned short[]> corrected;
    // The correction for each top byte of the phase, when it depends on nothing else
    // (tables of 256 entries or a power of two below): small enough for vector registers.
    std::unique_ptr<unsigned short[]> topByteCorrection;
};

// Removes a fixed phase offset per pixel.
class PhaseOffsetCompensation : public Stage<PhaseImage> {
public:
    explicit PhaseOffsetCompensation(unsigned int modulationFrequency);
    ~PhaseOffsetCompensation() override = default;
    int action() override;

    // Fetches the offset image for this frequency.
    void setModulationFrequency(unsigned int modulationFrequency);
    void setEnabled(bool on) { enabled = on; }
    bool getEnabled() const { return enabled; }
    const std::shared_ptr<PhaseImage>& getOffsetImage() const { return offsetImage; }
    // The offsets this stage subtracts from a width x height phase image, or null when it
    // subtracts none (off, or an offset image of another size: logged once).
    const unsigned short* offsetsFor(size_t width, size_t height);

    Input<PhaseImage> phase{this};
    bool enabled = true;

private:
    std::shared_ptr<PhaseImage> offsetImage;
    bool mismatchWarned = false;
};

// Removes the drift of the whole image with the chip temperature.
class LinearTempCompensation : public Stage<PhaseImage> {
public:
    explicit LinearTempCompensation(unsigned int modulationFrequency);
    ~LinearTempCompensation() override = default;
    int action() override;

    // Fetches the temperature calibration for this frequency.
    void setModulationFrequency(unsigned int modulationFrequency);
    void setEnabled(bool on) { enabled = on; }
    bool getEnabled() const { return enabled; }
    const PhaseOffsetData& getCalibration() const { return calibration; }
    // The phase counts this stage subtracts at `celsius`: 0 when off or not finite (logged).
    unsigned short correctionAt(float celsius);

    Input<PhaseImage> phase{this};
    Input<float> temperature{this};  // degrees Celsius
    bool enabled = true;

private:
    PhaseOffsetData calibration;
    bool nonFiniteWarned = false;
};
