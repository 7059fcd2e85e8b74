/*
 * Wires a fixed graph of filter and mask stages that cleans a distance image and an amplitude
 * image. The constructor links the internal stages: the distance runs median, average, temporal,
 * Kalman, then edge; the saturation, minimum-amplitude and interference masks merge into one error
 * mask for the distance, while the amplitude takes the saturation mask alone. connect() then
 * attaches the outside sources and must follow construction. Controls go through a static table of
 * setter and getter pairs that reads and writes the stages' settings directly.
 */
#include "graphs/FilterGraph.h"

#include "framework/platform/logging.h"

FilterGraph::FilterGraph() {
    // Each registration makes one stage read the previous stage's output, so these lines fix the
    // order of the distance chain.
    average.input.registerDependency(&median);
    temporal.input.registerDependency(&average);
    kalman.distance.registerDependency(&temporal);
    edge.input.registerDependency(&kalman);
    // The merged mask's three inputs come from the three error masks.
    mergeErrors.input[0].registerDependency(&saturation);
    mergeErrors.input[1].registerDependency(&minAmplitudeMask);
    mergeErrors.input[2].registerDependency(&interference);
    applyDistanceErrors.mask.registerDependency(&mergeErrors);
    applyAmplitudeErrors.mask.registerDependency(&saturation);
    latch.values.registerDependency(&applyDistanceErrors);
    // The latch's mask is the interference mask alone, not the merged one.
    latch.mask.registerDependency(&interference);
}

FilterGraph::~FilterGraph() = default;

void FilterGraph::connect(U16Source* distance, U16Source* amplitude, U16Source** dcs, U16Source** saturationDcs) {
    // On any missing source the function logs and returns before wiring anything, leaving the
    // graph unconnected.
    if (!distance || !amplitude || !dcs || !dcs[0] || !dcs[1] || !dcs[2] || !dcs[3]) {
        KOVA_LOGE("FilterGraph: connect needs a distance, an amplitude and four DCS sources");
        return;
    }
    // Without separate saturation sources, the saturation and interference masks read the same
    // four DCS images.
    if (!saturationDcs) saturationDcs = dcs;
    for (size_t j = 0; j < 4; ++j) {
        saturation.input[j].registerDependency(saturationDcs[j]);
        interference.dcs[j].registerDependency(dcs[j]);
    }
    minAmplitudeMask.amplitude.registerDependency(amplitude);
    median.input.registerDependency(distance);
    kalman.amplitude.registerDependency(amplitude);
    // This joins the end of the distance chain to the error mask.
    applyDistanceErrors.image.registerDependency(&edge);
    applyAmplitudeErrors.image.registerDependency(amplitude);
}

void FilterGraph::takeFinalDistance(U16Source* distance) {
    // Null points the latch back at applyDistanceErrors, the constructor's wiring.
    latch.values.registerDependency(distance ? distance : &applyDistanceErrors);
}

void FilterGraph::dropHeldImages() {
    StageBase* stages[] = {&median,
                           &average,
                           &temporal,
                           &kalman,
                           &edge,
                           &saturation,
                           &minAmplitudeMask,
                           &mergeErrors,
                           &applyAmplitudeErrors,
                           &applyDistanceErrors,
                           &latch};
    for (StageBase* s : stages) {
        for (size_t i = 0; i < s->inputCount; ++i) {
            // Clearing the value and the complete flag makes each stage wait for fresh inputs
            // before it runs again.
            s->inputs[i]->value.reset();
            s->inputs[i]->complete = false;
        }
    }
}

bool FilterGraph::filtersActive() const {
    // Interference counts through its enabled field; the latch and the saturation and
    // minimum-amplitude masks do not count.
    return median.getEnabled() || average.getEnabled() || temporal.getEnabled() || kalman.getEnabled() ||
           edge.getEnabled() || interference.enabled;
}

void FilterGraph::setRollingMode(bool on) {
    // With rolling mode each new DCS image recomputes both masks with the other three
    // kept from before.
    for (size_t j = 0; j < 4; ++j) {
        // The saturation mask and the interference mask get the same setting for each DCS slot.
        for (Input<Image<unsigned short>>* in : {&saturation.input[j], &interference.dcs[j]}) {
            if (on) {
                in->persistent = true;
            } else {
                // The held image is cleared before persistence is turned off, so no image from
                // before the switch is paired with new ones.
                in->clear();
                in->persistent = false;
            }
        }
    }
}

// ENABLE_DCS_ROLLING_MODE has no getter, so getControl reports it as not handled. Values go
// through u16, so 70000 is stored as 4464.
const FilterGraph::Control FilterGraph::kControls[] = {
    {ControlID::ENABLE_DCS_ROLLING_MODE, [](FilterGraph& g, int v) { g.setRollingMode(v != 0); }, nullptr},
    {ControlID::MIN_AMPLITUDE, [](FilterGraph& g, int v) { g.minAmplitudeMask.minAmplitude = u16(v); },
     [](const FilterGraph& g) { return int{g.minAmplitudeMask.minAmplitude}; }},
    {ControlID::INTERFERENCE_DETECTION_ENABLE, [](FilterGraph& g, int v) { g.interference.enabled = v != 0; },
     [](const FilterGraph& g) { return g.interference.enabled ? 1 : 0; }},
    {ControlID::INTERFERENCE_DETECTION_THRESHOLD, [](FilterGraph& g, int v) { g.interference.threshold = u16(v); },
     [](const FilterGraph& g) { return int{g.interference.threshold}; }},
    {ControlID::INTERFERENCE_ENABLE_LATCHING, [](FilterGraph& g, int v) { g.latch.setEnabled(v != 0); },
     [](const FilterGraph& g) { return g.latch.getEnabled() ? 1 : 0; }},
    {ControlID::AVERAGE_FILTER_ENABLE, [](FilterGraph& g, int v) { g.average.setEnabled(v != 0); },
     [](const FilterGraph& g) { return g.average.getEnabled() ? 1 : 0; }},
    {ControlID::MEDIAN_FILTER_ENABLE, [](FilterGraph& g, int v) { g.median.setEnabled(v != 0); },
     [](const FilterGraph& g) { return g.median.getEnabled() ? 1 : 0; }},
    {ControlID::TEMPORAL_FILTER_ENABLE, [](FilterGraph& g, int v) { g.temporal.setEnabled(v != 0); },
     [](const FilterGraph& g) { return g.temporal.getEnabled() ? 1 : 0; }},
    // Percent to fraction in single precision; read back truncated, so 53 and 59 read
    // back as 52 and 58.
    {ControlID::TEMPORAL_FILTER_ALPHA,
     [](FilterGraph& g, int v) { g.temporal.setAlpha(static_cast<float>(v) / 100.0f); },
     [](const FilterGraph& g) { return static_cast<int>(g.temporal.getAlpha() * 100.0f); }},
    {ControlID::TEMPORAL_FILTER_THRESHOLD, [](FilterGraph& g, int v) { g.temporal.setThreshold(u16(v)); },
     [](const FilterGraph& g) { return int{g.temporal.getThreshold()}; }},
    {ControlID::KALMAN_FILTER_ENABLE, [](FilterGraph& g, int v) { g.kalman.setEnabled(v != 0); },
     [](const FilterGraph& g) { return g.kalman.getEnabled() ? 1 : 0; }},
    {ControlID::KALMAN_FILTER_THRESHOLD, [](FilterGraph& g, int v) { g.kalman.setUncertaintyThreshold(u16(v)); },
     [](const FilterGraph& g) { return int{g.kalman.getUncertaintyThreshold()}; }},
    {ControlID::KALMAN_FILTER_PROCESS_NOISE, [](FilterGraph& g, int v) { g.kalman.setProcessNoise(u16(v)); },
     [](const FilterGraph& g) { return int{g.kalman.getProcessNoise()}; }},
    {ControlID::EDGE_FILTER_ENABLE, [](FilterGraph& g, int v) { g.edge.setEnabled(v != 0); },
     [](const FilterGraph& g) { return g.edge.getEnabled() ? 1 : 0; }},
    {ControlID::EDGE_FILTER_THRESHOLD, [](FilterGraph& g, int v) { g.edge.kernel.threshold = u16(v); },
     [](const FilterGraph& g) { return int{g.edge.kernel.threshold}; }},
};

// Returns 0 when the id is in kControls, else kNotHandled.
int FilterGraph::setControl(ControlID id, int value) { return setGraphControl(kControls, *this, id, value); }

int FilterGraph::getControl(ControlID id, int& value) { return getGraphControl(kControls, *this, id, value); }
