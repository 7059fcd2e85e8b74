#include "graphs/FilterGraph.h"

#include "framework/platform/logging.h"

FilterGraph::FilterGraph() {
    average.input.registerDependency(&median);
    temporal.input.registerDependency(&average);
    kalman.distance.registerDependency(&temporal);
    edge.input.registerDependency(&kalman);
    mergeErrors.input[0].registerDependency(&saturation);
    mergeErrors.input[1].registerDependency(&minAmplitudeMask);
    mergeErrors.input[2].registerDependency(&interference);
    applyDistanceErrors.mask.registerDependency(&mergeErrors);
    applyAmplitudeErrors.mask.registerDependency(&saturation);
    latch.values.registerDependency(&applyDistanceErrors);
    latch.mask.registerDependency(&interference);
}

FilterGraph::~FilterGraph() = default;

void FilterGraph::connect(U16Source* distance, U16Source* amplitude, U16Source** dcs) {
    if (!distance || !amplitude || !dcs || !dcs[0] || !dcs[1] || !dcs[2] || !dcs[3]) {
        KOVA_LOGE("FilterGraph: connect needs a distance, an amplitude and four DCS sources");
        return;
    }
    for (size_t j = 0; j < 4; ++j) {
        saturation.input[j].registerDependency(dcs[j]);
        interference.dcs[j].registerDependency(dcs[j]);
    }
    minAmplitudeMask.amplitude.registerDependency(amplitude);
    median.input.registerDependency(distance);
    kalman.amplitude.registerDependency(amplitude);
    applyDistanceErrors.image.registerDependency(&edge);
    applyAmplitudeErrors.image.registerDependency(amplitude);
}

void FilterGraph::setRollingMode(bool on) {
    // With rolling mode each new DCS image recomputes both masks with the other three
    // kept from before.
    for (size_t j = 0; j < 4; ++j) {
        for (Input<Image<unsigned short>>* in : {&saturation.input[j], &interference.dcs[j]}) {
            if (on) {
                in->persistent = true;
            } else {
                in->clear();
                in->persistent = false;
            }
        }
    }
}

int FilterGraph::setControl(ControlID id, int value) {
    const bool on = value != 0;
    const auto u16 = static_cast<unsigned short>(value);
    switch (id) {
        case ControlID::ENABLE_DCS_ROLLING_MODE:
            setRollingMode(on);
            return 0;
        case ControlID::MIN_AMPLITUDE:
            minAmplitudeMask.minAmplitude = u16;
            return 0;
        case ControlID::INTERFERENCE_DETECTION_ENABLE:
            interference.enabled = on;
            return 0;
        case ControlID::INTERFERENCE_DETECTION_THRESHOLD:
            interference.threshold = u16;
            return 0;
        case ControlID::INTERFERENCE_ENABLE_LATCHING:
            latch.setEnabled(on);
            return 0;
        case ControlID::AVERAGE_FILTER_ENABLE:
            average.setEnabled(on);
            return 0;
        case ControlID::MEDIAN_FILTER_ENABLE:
            median.setEnabled(on);
            return 0;
        case ControlID::TEMPORAL_FILTER_ENABLE:
            temporal.setEnabled(on);
            return 0;
        case ControlID::TEMPORAL_FILTER_ALPHA:
            // Percent to fraction in single precision, as the read-back below.
            temporal.setAlpha(static_cast<float>(value) / 100.0f);
            return 0;
        case ControlID::TEMPORAL_FILTER_THRESHOLD:
            temporal.setThreshold(u16);
            return 0;
        case ControlID::KALMAN_FILTER_ENABLE:
            kalman.setEnabled(on);
            return 0;
        case ControlID::KALMAN_FILTER_THRESHOLD:
            kalman.setUncertaintyThreshold(u16);
            return 0;
        case ControlID::KALMAN_FILTER_PROCESS_NOISE:
            kalman.setProcessNoise(u16);
            return 0;
        case ControlID::EDGE_FILTER_ENABLE:
            edge.setEnabled(on);
            return 0;
        case ControlID::EDGE_FILTER_THRESHOLD:
            edge.kernel.threshold = u16;
            return 0;
        default:
            return -1;
    }
}

int FilterGraph::getControl(ControlID id, int& value) {
    switch (id) {
        case ControlID::MIN_AMPLITUDE:
            value = minAmplitudeMask.minAmplitude;
            return 0;
        case ControlID::INTERFERENCE_DETECTION_ENABLE:
            value = interference.enabled ? 1 : 0;
            return 0;
        case ControlID::INTERFERENCE_DETECTION_THRESHOLD:
            value = interference.threshold;
            return 0;
        case ControlID::INTERFERENCE_ENABLE_LATCHING:
            value = latch.getEnabled() ? 1 : 0;
            return 0;
        case ControlID::AVERAGE_FILTER_ENABLE:
            value = average.getEnabled() ? 1 : 0;
            return 0;
        case ControlID::MEDIAN_FILTER_ENABLE:
            value = median.getEnabled() ? 1 : 0;
            return 0;
        case ControlID::TEMPORAL_FILTER_ENABLE:
            value = temporal.getEnabled() ? 1 : 0;
            return 0;
        case ControlID::TEMPORAL_FILTER_ALPHA:
            // Truncated, so 53 and 59 read back as 52 and 58.
            value = static_cast<int>(temporal.getAlpha() * 100.0f);
            return 0;
        case ControlID::TEMPORAL_FILTER_THRESHOLD:
            value = temporal.getThreshold();
            return 0;
        case ControlID::KALMAN_FILTER_ENABLE:
            value = kalman.getEnabled() ? 1 : 0;
            return 0;
        case ControlID::KALMAN_FILTER_THRESHOLD:
            value = kalman.getUncertaintyThreshold();
            return 0;
        case ControlID::KALMAN_FILTER_PROCESS_NOISE:
            value = kalman.getProcessNoise();
            return 0;
        case ControlID::EDGE_FILTER_ENABLE:
            value = edge.getEnabled() ? 1 : 0;
            return 0;
        case ControlID::EDGE_FILTER_THRESHOLD:
            value = edge.kernel.threshold;
            return 0;
        default:
            return -1;
    }
}
