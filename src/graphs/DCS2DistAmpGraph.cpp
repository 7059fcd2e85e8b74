/*
 * Wires a single-frequency distance chain. subtract[0] (DCS3 minus DCS1) feeds amplitude in0 and
 * the atan2 y input. subtract[1] (DCS2 minus DCS0) feeds in1 and x. The phase then passes through
 * the error table, the offset, the temperature correction and the phase-to-distance conversion.
 * connect attaches the four DCS sources and the temperature. The control table maps frequency,
 * rolling mode and the three compensation switches onto these stages.
 */
#include "graphs/DCS2DistAmpGraph.h"

#include "framework/platform/logging.h"

// Every calibrated stage starts at the same modulation frequency as the stored value the getter
// reports.
DCS2DistAmpGraph::DCS2DistAmpGraph(unsigned int frequency)
    : modulationFrequency(frequency),
      phaseOffset(frequency),
      phaseErrorLUT(frequency),
      linearTemp(frequency),
      phaseToDistance(frequency) {
    // Registration order is notification order: amplitude runs before the phase.
    amplitude.in0.registerDependency(&subtract[0]);
    amplitude.in1.registerDependency(&subtract[1]);
    // atan2 receives y = DCS3 - DCS1 and x = DCS2 - DCS0.
    atan2.y.registerDependency(&subtract[0]);
    atan2.x.registerDependency(&subtract[1]);
    phaseErrorLUT.phase.registerDependency(&atan2);
    // The offset follows the error table, so getPhaseSource gives the phase with both applied but
    // before the temperature correction.
    phaseOffset.phase.registerDependency(&phaseErrorLUT);
    linearTemp.phase.registerDependency(&phaseOffset);
    phaseToDistance.phase.registerDependency(&linearTemp);
    subtract[0].setName("Subtract (DCS3 - DCS1)");
    subtract[1].setName("Subtract (DCS2 - DCS0)");
}

void DCS2DistAmpGraph::connect(Source<Image<unsigned short>>** dcs, Source<float>* temperature) {
    // With no array, nothing is registered and the graph stays unconnected.
    if (!dcs) {
        KOVA_LOGE("DCS2DistAmpGraph: no DCS sources to connect");
        return;
    }
    subtract[0].minuend.registerDependency(dcs[3]);
    subtract[0].subtrahend.registerDependency(dcs[1]);
    subtract[1].minuend.registerDependency(dcs[2]);
    subtract[1].subtrahend.registerDependency(dcs[0]);
    // The temperature feeds only the linear temperature correction.
    linearTemp.temperature.registerDependency(temperature);
}

void DCS2DistAmpGraph::setRollingMode(bool on) {
    Input<Image<unsigned short>>* dcsInputs[] = {&subtract[0].minuend, &subtract[0].subtrahend, &subtract[1].minuend,
                                                 &subtract[1].subtrahend};
    // The difference images feeding amplitude and atan2 become persistent along with the raw DCS
    // inputs, so each new DCS image can be paired with kept partners.
    Input<Image<short>>* diffInputs[] = {&amplitude.in0, &amplitude.in1, &atan2.y, &atan2.x};
    // Leaving rolling mode drops the kept images, so the next output needs a fresh set.
    for (auto* in : dcsInputs) {
        in->persistent = on;
        if (!on) in->clear();
    }
    for (auto* in : diffInputs) {
        in->persistent = on;
        if (!on) in->clear();
    }
    rollingMode = on;
}

void DCS2DistAmpGraph::setModulationFrequency(unsigned int f) {
    // All four frequency-dependent stages get the new value before the stored copy changes, so
    // they agree with what the getter returns.
    phaseToDistance.setModulationFrequency(f);
    phaseOffset.setModulationFrequency(f);
    phaseErrorLUT.setModulationFrequency(f);
    linearTemp.setModulationFrequency(f);
    modulationFrequency = f;
}

// The three compensation switches set only the stage's enabled flag; the stage stays wired into
// the chain either way.
const DCS2DistAmpGraph::Control DCS2DistAmpGraph::kControls[] = {
    {ControlID::MODULATION_FREQUENCY_HZ,
     [](DCS2DistAmpGraph& g, int v) { g.setModulationFrequency(static_cast<unsigned int>(v)); },
     [](const DCS2DistAmpGraph& g) { return static_cast<int>(g.modulationFrequency); }},
    {ControlID::ENABLE_DCS_ROLLING_MODE, [](DCS2DistAmpGraph& g, int v) { g.setRollingMode(v != 0); },
     [](const DCS2DistAmpGraph& g) { return g.rollingMode ? 1 : 0; }},
    {ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, [](DCS2DistAmpGraph& g, int v) { g.phaseOffset.enabled = v != 0; },
     [](const DCS2DistAmpGraph& g) { return g.phaseOffset.enabled ? 1 : 0; }},
    {ControlID::ENABLE_PHASE_ERROR_COMPENSATION, [](DCS2DistAmpGraph& g, int v) { g.phaseErrorLUT.enabled = v != 0; },
     [](const DCS2DistAmpGraph& g) { return g.phaseErrorLUT.enabled ? 1 : 0; }},
    {ControlID::ENABLE_TEMPERATURE_COMPENSATION, [](DCS2DistAmpGraph& g, int v) { g.linearTemp.enabled = v != 0; },
     [](const DCS2DistAmpGraph& g) { return g.linearTemp.enabled ? 1 : 0; }},
};

int DCS2DistAmpGraph::setControl(ControlID id, int value) { return setGraphControl(kControls, *this, id, value); }

int DCS2DistAmpGraph::getControl(ControlID id, int& value) { return getGraphControl(kControls, *this, id, value); }
