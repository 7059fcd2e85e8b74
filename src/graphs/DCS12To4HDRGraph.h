#pragma once
#include "framework/Image.h"
#include "framework/Stage.h"
#include "graphs/GraphIF.h"
#include "stages/DcsArithmetic.h"
#include "stages/ErrorMasks.h"

// Merges three exposures (twelve DCS images, exposure-major) into one set of four DCS
// images: per pixel, the four samples of the exposure with the largest valid amplitude.
class DCS12To4HDRGraph : public GraphIF {
public:
    DCS12To4HDRGraph();
    ~DCS12To4HDRGraph() override = default;
    DCS12To4HDRGraph(const DCS12To4HDRGraph&) = delete;
    DCS12To4HDRGraph& operator=(const DCS12To4HDRGraph&) = delete;

    // Twelve DCS sources, indexed by DCS number.
    void connect(Source<Image<unsigned short>>** dcs);
    // Stitched DCS 0 to 3; null for other indices.
    Source<Image<unsigned short>>* getDCSSource(unsigned long index);

    void setRollingMode(bool on);
    bool getRollingMode() const { return rollingMode; }

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

private:
    using Control = GraphControl<DCS12To4HDRGraph>;
    static const Control kControls[];
    Subtract subtract[6];
    Amplitude amplitude[3];
    SaturationMask<4> saturation[3];
    ApplyErrorMask applyErrors[3];
    HDRSelectionMask<3> selection;
    Stitch<3, unsigned short> stitch[4];
    bool rollingMode = false;
};
