/*
 * Builds the HDR stage graph. The constructor wires the fixed links and names the stages. Per
 * exposure, two DCS differences feed the amplitude, which the saturation mask then marks through
 * ApplyErrorMask. The selection compares the three exposures and drives four stitch stages.
 * connect then attaches the twelve raw DCS sources to the subtractions, the masks and the stitch
 * candidates.
 */
#include "graphs/DCS12To4HDRGraph.h"

#include <cstdio>

#include "framework/platform/logging.h"

DCS12To4HDRGraph::DCS12To4HDRGraph() {
    // Registration order is also each source's notification order.
    for (int e = 0; e < 3; ++e) {
        // For exposure e, in0 takes DCS(4e+3) minus DCS(4e+1) and in1 takes DCS(4e+2) minus
        // DCS(4e); for e = 0 these are DCS3-1 and DCS2-0.
        amplitude[e].in0.registerDependency(&subtract[2 * e + 1]);
        amplitude[e].in1.registerDependency(&subtract[2 * e]);
    }
    for (int e = 0; e < 3; ++e) {
        applyErrors[e].image.registerDependency(&amplitude[e]);
        applyErrors[e].mask.registerDependency(&saturation[e]);
        selection.input[e].registerDependency(&applyErrors[e]);
    }
    // Every stitch stage reads the same selection mask.
    for (auto& s : stitch) s.selection.registerDependency(&selection);

    static const char* const kSubtractNames[6] = {"Subtract (DCS2-0)", "Subtract (DCS3-1)",  "Subtract (DCS6-4)",
                                                  "Subtract (DCS7-5)", "Subtract (DCS10-8)", "Subtract (DCS11-9)"};
    char name[StageBase::kNameSize];
    for (int i = 0; i < 6; ++i) subtract[i].setName(kSubtractNames[i]);
    for (int e = 0; e < 3; ++e) {
        std::snprintf(name, sizeof name, "Amplitude (HDR%d)", e + 1);
        amplitude[e].setName(name);
        std::snprintf(name, sizeof name, "Sat. Mask (HDR%d)", e + 1);
        saturation[e].setName(name);
        std::snprintf(name, sizeof name, "Apply Errors (HDR%d)", e + 1);
        applyErrors[e].setName(name);
    }
    for (int d = 0; d < 4; ++d) {
        std::snprintf(name, sizeof name, "Stitch (sDCS%d)", d);
        stitch[d].setName(name);
    }
}

void DCS12To4HDRGraph::connect(Source<Image<unsigned short>>** dcs) {
    if (!dcs) {
        KOVA_LOGE("HDR graph: no DCS sources to connect");
        return;
    }
    for (int e = 0; e < 3; ++e) {
        // For e = 1: subtract[2] is DCS6 minus DCS4 and subtract[3] is DCS7 minus DCS5, as the
        // stage names say.
        subtract[2 * e].minuend.registerDependency(dcs[4 * e + 2]);
        subtract[2 * e].subtrahend.registerDependency(dcs[4 * e]);
        subtract[2 * e + 1].minuend.registerDependency(dcs[4 * e + 3]);
        subtract[2 * e + 1].subtrahend.registerDependency(dcs[4 * e + 1]);
    }
    for (int j = 0; j < 4; ++j) {
        // saturation[e] reads the four DCS images of its own exposure; saturation[2] reads DCS8 to
        // DCS11.
        for (int e = 0; e < 3; ++e) saturation[e].input[j].registerDependency(dcs[j + 4 * e]);
    }
    for (int d = 0; d < 4; ++d) {
        // stitch[d] chooses among DCS d of each exposure; stitch[1] has candidates DCS1, DCS5 and
        // DCS9.
        for (int e = 0; e < 3; ++e) stitch[d].candidate[e].registerDependency(dcs[d + 4 * e]);
    }
}

Source<Image<unsigned short>>* DCS12To4HDRGraph::getDCSSource(unsigned long index) {
    // Indices 4 and above return null.
    return index < 4 ? &stitch[index] : nullptr;
}

void DCS12To4HDRGraph::setRollingMode(bool on) {
    // Only the selection inputs and the stitch candidates change; the subtraction and amplitude
    // inputs keep their setting.
    for (auto& in : selection.input) {
        in.persistent = on;
        // Switching off clears the kept images, so the next output waits for a full new set.
        if (!on) in.clear();
    }
    for (auto& s : stitch) {
        for (auto& in : s.candidate) {
            in.persistent = on;
            if (!on) in.clear();
        }
    }
    rollingMode = on;
}

// One entry: rolling mode, where any non-zero value means on and the getter reports 1 or 0.
const DCS12To4HDRGraph::Control DCS12To4HDRGraph::kControls[] = {
    {ControlID::ENABLE_HDR_ROLLING_MODE, [](DCS12To4HDRGraph& g, int v) { g.setRollingMode(v != 0); },
     [](const DCS12To4HDRGraph& g) { return g.rollingMode ? 1 : 0; }},
};

int DCS12To4HDRGraph::setControl(ControlID id, int value) { return setGraphControl(kControls, *this, id, value); }

int DCS12To4HDRGraph::getControl(ControlID id, int& value) { return getGraphControl(kControls, *this, id, value); }
