#pragma once
#include <cstdint>
#include <memory>

#include "camera/AppSinks.h"
#include "sensor/KOVASensorSourceIF.h"
#include "sensor/Pipeline.h"

// The four application sinks of a camera, one per acquisition mode.
struct CameraSinks {
    DistAmpSink<4>& distAmp;
    DistAmpSink<12>& hdr;
    GrayscaleSink& grayscale;
    DcsSink<4>& dcs;
};

// The one place where a mode becomes a pipeline: builds the pipeline of `mode`
// (low 8 bits of an AcquisitionMode) on `source` and connects its outputs to the
// sink of that mode. 0 with `pipeline` set; otherwise a negative code (logged) and
// `pipeline` left empty: the source's code when it could not be put into the mode
// or its modulation frequency not be read, -22 for an unknown mode, a mode whose
// pipeline this build lacks, or a pipeline whose outputs the source could not provide.
int createPipeline(uint8_t mode, KOVASensorSourceIF& source, const CameraSinks& sinks,
                   std::unique_ptr<Pipeline>& pipeline);

// Distance pipelines provide getAmplitudeOutput(), getDistanceOutput(),
// getDCSOutput(i) and getPhaseOutput(); this wires them to a distance sink.
template <size_t N, typename P>
bool connectDistanceOutputs(P& pipeline, DistAmpSink<N>& sink) {
    if (!pipeline.getAmplitudeOutput() || !pipeline.getDistanceOutput() || !pipeline.getPhaseOutput()) return false;
    for (size_t i = 0; i < N; ++i) {
        if (!pipeline.getDCSOutput(i)) return false;
    }
    sink.amplitudeInput.registerDependency(pipeline.getAmplitudeOutput());
    sink.distanceInput.registerDependency(pipeline.getDistanceOutput());
    for (size_t i = 0; i < N; ++i) sink.dcsInputs[i].registerDependency(pipeline.getDCSOutput(i));
    sink.phaseInput.registerDependency(pipeline.getPhaseOutput());
    return true;
}
