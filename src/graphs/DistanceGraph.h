#pragma once
#include <cstddef>
#include <functional>
#include <memory>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "framework/WorkerPool.h"
#include "graphs/DCS2DistAmpGraph.h"
#include "graphs/FilterGraph.h"
#include "graphs/GraphIF.h"
#include "stages/FusedDistAmp.h"

// Passes each image on while open; closed, it drops them.
template <typename T>
class Relay : public Stage<T> {
public:
    explicit Relay(const char* name) : Stage<T>(name) { this->registerInput(&input); }
    int action() override {
        auto v = input.value();
        if (!open || !v) return 1;
        this->output = std::move(v);
        return 0;
    }
    // Connects to `source` (null: none), dropping an image not yet passed on.
    void follow(SourceBase* source) {
        input.clear();
        input.registerDependency(source);
    }

    Input<T> input{this};
    bool open = true;
};

// Four DCS images and the chip temperature to the distance, amplitude and phase of a
// distance mode: the distance chain and the filters. The chain runs as one pass over
// the pixels (FusedDistAmp) unless FUSED_PROCESSING_ENABLE is 0; the stage graph then
// computes it, as it always can, with the same bits. Without active filters the pass
// also writes the error codes and the filter graph is left out but for its latch.
class DistanceGraph : public GraphIF {
public:
    using U16Source = Source<Image<unsigned short>>;

    DistanceGraph();
    ~DistanceGraph() override;
    DistanceGraph(const DistanceGraph&) = delete;
    DistanceGraph& operator=(const DistanceGraph&) = delete;

    // dcs points to four sources, DCS0 to DCS3. Called once, after construction.
    void connect(U16Source** dcs, Source<float>* temperature);

    U16Source* getAmplitudeSource() { return &amplitudeOut; }
    U16Source* getDistanceSource() { return filters.getDistanceSource(); }
    Source<PhaseImage>* getPhaseSource() { return &phaseOut; }

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

    bool usesFusedPass() const { return route != Route::Graph; }
    // Threads that share a frame, as PROCESSING_THREADS resolves on this machine.
    unsigned threadCount() const;

private:
    enum class Route { Graph, FusedThenFilters, Fused };
    void chooseRoute(bool force = false);
    void runSplit(size_t count, const std::function<void(size_t, size_t)>& work);

    DCS2DistAmpGraph chain{10000000u};
    FilterGraph filters;
    FusedDistAmp fused;
    Relay<Image<unsigned short>> chainGate[4] = {
        Relay<Image<unsigned short>>("Graph gate"), Relay<Image<unsigned short>>("Graph gate"),
        Relay<Image<unsigned short>>("Graph gate"), Relay<Image<unsigned short>>("Graph gate")};
    Relay<Image<unsigned short>> saturationGate[4] = {
        Relay<Image<unsigned short>>("Saturation gate"), Relay<Image<unsigned short>>("Saturation gate"),
        Relay<Image<unsigned short>>("Saturation gate"), Relay<Image<unsigned short>>("Saturation gate")};
    Relay<Image<unsigned short>> distanceIn{"Filter distance in"};
    Relay<Image<unsigned short>> amplitudeIn{"Filter amplitude in"};
    Relay<Image<unsigned short>> amplitudeOut{"Amplitude out"};
    Relay<PhaseImage> phaseOut{"Phase out"};
    Route route = Route::Graph;
    bool connected = false;
    bool fusedEnabled = true;
    int processingThreads = 0;
    std::unique_ptr<WorkerPool> pool;
};
