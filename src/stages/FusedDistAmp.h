#pragma once
#include <array>
#include <cstddef>
#include <functional>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "stages/DcsArithmetic.h"
#include "stages/MultiInput.h"
#include "stages/PhaseCompensation.h"

// The distance chain of DCS2DistAmpGraph (differences, amplitude, arctangent, phase
// table, phase offset, temperature, distance) and the saturation and minimum-amplitude
// codes, in one pass over the pixels: each run of pixels is read once and its
// intermediate values stay in the first-level cache. Calibration and switches are
// those of the graph's own stages, so both give the same bits.
//
// Outputs: this stage's own is the phase after table and offset (the graph's phase
// output); `distance` and `amplitude` are published before it. With `masked` the
// distance carries the saturation and low-amplitude codes and the amplitude the
// saturation code; without, both are raw for the filters to work on.
class FusedDistAmp : public Stage<PhaseImage> {
public:
    using U16Image = Image<unsigned short>;
    // Runs work(begin, end) over [0, count) split in parts, and returns when all are done.
    using Splitter = std::function<void(size_t count, const std::function<void(size_t, size_t)>& work)>;

    FusedDistAmp(PhaseErrorLUTCompensation& lut, PhaseOffsetCompensation& offset, LinearTempCompensation& temperature,
                 PhaseToDistance& toDistance);
    ~FusedDistAmp() override;
    int action() override;

    // Rolling mode keeps each DCS image until a newer one replaces it.
    void setRollingMode(bool on);
    // Drops the kept images, so the next output needs a full set.
    void clearInputs();
    void setSplitter(Splitter s) { splitter = std::move(s); }

    // Kept until the next. Only the first one starts a run that waited for it: in the
    // graph the temperature alone never starts one, however the DCS images are kept.
    class TemperatureInput : public Input<float> {
    public:
        using Input<float>::Input;
        int run() override {
            const bool had = complete;
            const int r = SinkBase::run();
            if (r != 0 || had || !stage) return r;
            stage->notify();
            return 0;
        }
    };

    std::array<Input<U16Image>, 4> dcs = makeInputs<U16Image, 4>(this);
    TemperatureInput temperature{this};  // degrees Celsius
    Source<U16Image> distance;
    Source<U16Image> amplitude;
    bool masked = true;
    unsigned short minAmplitude = 100;
    // Off, the stage takes its inputs and publishes nothing.
    bool enabled = true;

private:
    struct Job;
    void process(const Job& job, size_t begin, size_t end) const;

    PhaseErrorLUTCompensation& lut;
    PhaseOffsetCompensation& offset;
    LinearTempCompensation& temperatureCompensation;
    PhaseToDistance& toDistance;
    Splitter splitter;
    SizeGuard guard;
};
