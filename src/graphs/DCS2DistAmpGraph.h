#pragma once
#include "framework/Image.h"
#include "framework/Stage.h"
#include "graphs/GraphIF.h"
#include "stages/DcsArithmetic.h"
#include "stages/PhaseCompensation.h"

// Four DCS images and the chip temperature to amplitude, phase and distance.
class DCS2DistAmpGraph : public GraphIF {
public:
    explicit DCS2DistAmpGraph(unsigned int modulationFrequency);
    ~DCS2DistAmpGraph() override = default;
    DCS2DistAmpGraph(const DCS2DistAmpGraph&) = delete;
    DCS2DistAmpGraph& operator=(const DCS2DistAmpGraph&) = delete;

    // dcs points to the four DCS sources indexed by DCS number; temperature is in
    // degrees Celsius.
    void connect(Source<Image<unsigned short>>** dcs, Source<float>* temperature);

    Source<Image<unsigned short>>* getAmplitudeSource() { return &amplitude; }
    Source<Image<unsigned short>>* getDistanceSource() { return &phaseToDistance; }
    // Phase after the error table and offset, before the temperature correction.
    Source<PhaseImage>* getPhaseSource() { return &phaseOffset; }

    // On: one output per DCS image, reusing the latest partners. Off: one per set.
    void setRollingMode(bool on);
    bool getRollingMode() const { return rollingMode; }

    // The calibrated stages, for a pass that computes the same chain its own way.
    PhaseErrorLUTCompensation& errorLUTStage() { return phaseErrorLUT; }
    PhaseOffsetCompensation& offsetStage() { return phaseOffset; }
    LinearTempCompensation& temperatureStage() { return linearTemp; }
    PhaseToDistance& distanceStage() { return phaseToDistance; }

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

private:
    using Control = GraphControl<DCS2DistAmpGraph>;
    static const Control kControls[];
    void setModulationFrequency(unsigned int f);

    unsigned int modulationFrequency;
    Subtract subtract[2];
    Amplitude amplitude;
    Atan2CORDIC<short> atan2;
    PhaseOffsetCompensation phaseOffset;
    PhaseErrorLUTCompensation phaseErrorLUT;
    LinearTempCompensation linearTemp;
    PhaseToDistance phaseToDistance;
    bool rollingMode = false;
};
