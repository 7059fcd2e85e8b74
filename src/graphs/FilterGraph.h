#pragma once
#include "filters/Interference.h"
#include "filters/KalmanFilter.h"
#include "filters/KernelFilter.h"
#include "filters/TemporalFilter.h"
#include "framework/Image.h"
#include "framework/Stage.h"
#include "graphs/GraphIF.h"
#include "stages/ErrorMasks.h"

// Cleans the distance and amplitude of a distance/amplitude graph: spatial, temporal
// and Kalman filters and edge masking on the distance, then the merged saturation,
// minimum-amplitude and interference mask and the latch; the amplitude gets the
// saturation mask only. Every stage is always wired; switched-off filters pass their
// input on and the switched-off interference mask flags nothing.
class FilterGraph : public GraphIF {
public:
    using U16Source = Source<Image<unsigned short>>;

    FilterGraph();
    ~FilterGraph() override;
    FilterGraph(const FilterGraph&) = delete;
    FilterGraph& operator=(const FilterGraph&) = delete;

    // dcs points to four sources, DCS0 to DCS3; saturationDcs, when given, four others
    // that deliver the same images to the saturation mask alone. Called once, after
    // construction.
    void connect(U16Source* distance, U16Source* amplitude, U16Source** dcs, U16Source** saturationDcs = nullptr);
    // The latch takes `distance` (already filtered and masked) instead of this graph's
    // masked distance; null goes back.
    void takeFinalDistance(U16Source* distance);
    // True when a filter or the interference test changes the distance beyond the
    // saturation and minimum-amplitude codes.
    bool filtersActive() const;
    unsigned short minAmplitude() const { return minAmplitudeMask.minAmplitude; }
    // Drops every image held for a run that has not come yet, but the interference
    // test's: after its inputs were rewired, those would pair with the wrong frame.
    void dropHeldImages();
    U16Source* getAmplitudeSource() { return &applyAmplitudeErrors; }
    U16Source* getDistanceSource() { return &latch; }

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

private:
    using Control = GraphControl<FilterGraph>;
    static const Control kControls[];
    // Thresholds are 16-bit: a larger value keeps its low bits, as the driver's would.
    static unsigned short u16(int value) { return static_cast<unsigned short>(value); }

    void setRollingMode(bool on);

    KernelFilter<tpx::kernels::MedianKernel<unsigned short, 3>> median;
    KernelFilter<tpx::kernels::AverageKernel<unsigned short, 3>> average;
    TemporalFilter temporal;
    KalmanFilter kalman;
    EdgeFilter edge;
    SaturationMask<4> saturation;
    InterferenceMask interference;
    MinAmplitudeMask minAmplitudeMask{100};
    MergeErrorMasks<3> mergeErrors;
    ApplyErrorMask applyAmplitudeErrors;
    ApplyErrorMask applyDistanceErrors;
    Latch<unsigned short> latch{false};
};
