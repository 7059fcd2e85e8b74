/*
 * Builds the pipeline for each acquisition mode on the source, checks that the sensor accepted the
 * setup and that every output its sink needs exists, and only then registers the sink inputs and
 * hands the pipeline over. Any failure returns before a dependency is registered, so the sinks
 * stay as they were and the local pipeline is destroyed on return.
 */
#include "camera/PipelineFactory.h"

#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace status = kova::status;

namespace {

// Each missing-output case returns kInvalid, with the failing mode named in the log.
int missingOutputs(const char* name) {
    KOVA_LOGE("%s pipeline has no outputs for its sink", name);
    return status::kInvalid;
}

// A source that refused the mode or its frequency would make the pipeline lie about
// what it delivers.
template <typename P>
int setupFailed(const P& pipeline, const char* name) {
    // Zero means the source took the mode and its modulation frequency; anything else is passed
    // back unchanged.
    if (pipeline.setupResult() == 0) return 0;
    KOVA_LOGE("%s pipeline could not set up the sensor: %d", name, pipeline.setupResult());
    return pipeline.setupResult();
}

}  // namespace

int createPipeline(uint8_t mode, KOVASensorSourceIF& source, const CameraSinks& sinks,
                   std::unique_ptr<Pipeline>& pipeline) {
    // Reset first, so a failing call never leaves an earlier pipeline in the caller's pointer.
    pipeline.reset();
    switch (static_cast<AcquisitionMode>(mode)) {
        case AcquisitionMode::DCS4: {
            auto p = std::make_unique<DCS4Pipeline>(source);
            if (const int r = setupFailed(*p, "DCS4")) return r;
            // All four outputs are checked before any is connected, so a partial failure leaves
            // the DCS sink untouched.
            for (size_t i = 0; i < 4; ++i) {
                if (!p->getDCSOutput(i)) return missingOutputs("DCS4");
            }
            for (size_t i = 0; i < 4; ++i) sinks.dcs.dcsInputs[i].registerDependency(p->getDCSOutput(i));
            pipeline = std::move(p);
            return 0;
        }
        case AcquisitionMode::GRAYSCALE: {
            auto p = std::make_unique<GrayscalePipeline>(source);
            if (const int r = setupFailed(*p, "Grayscale")) return r;
            if (!p->getOutput()) return missingOutputs("Grayscale");
            sinks.grayscale.input.registerDependency(p->getOutput());
            pipeline = std::move(p);
            return 0;
        }
        case AcquisitionMode::DIST_AMP: {
            auto p = std::make_unique<DistAmplitudePipeline>(source);
            if (const int r = setupFailed(*p, "Distance/amplitude")) return r;
            // N is 4 for plain distance and 12 for HDR, matching each sink's count of DCS inputs.
            if (!connectDistanceOutputs<4>(*p, sinks.distAmp)) return missingOutputs("Distance/amplitude");
            pipeline = std::move(p);
            return 0;
        }
        case AcquisitionMode::DIST_AMP_HDR: {
            auto p = std::make_unique<HDRDistAmplitudePipeline>(source);
            if (const int r = setupFailed(*p, "HDR")) return r;
            if (!connectDistanceOutputs<12>(*p, sinks.hdr)) return missingOutputs("HDR");
            pipeline = std::move(p);
            return 0;
        }
        default: KOVA_LOGE("No pipeline for acquisition mode %d", static_cast<int>(mode)); return status::kInvalid;
    }
}
