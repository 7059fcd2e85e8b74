/*
 * Selects one of three routes for the distance chain and rewires Relay stages to match. Graph lets
 * the DCS images through chainGate into the DCS2DistAmpGraph. FusedThenFilters runs the one-pass
 * FusedDistAmp and feeds its distance and amplitude to the filter graph. Fused lets the pass apply
 * the mask itself and hands its distance to the filters as final. chooseRoute runs after connect
 * and after every control that may change the route. The one pass splits its pixels through
 * runSplit onto a WorkerPool created on first need.
 */
#include "graphs/DistanceGraph.h"

#include <algorithm>
#include <thread>

#include "framework/Status.h"
#include "framework/WorkerPool.h"
#include "framework/platform/logging.h"

namespace status = kova::status;

namespace {

constexpr int kMaxThreads = 8;
// Used when PROCESSING_THREADS is 0: one thread per core, but at most four.
constexpr unsigned kDefaultThreadLimit = 4;
// Parts per thread: a slow thread (the machine is shared) leaves less behind.
constexpr size_t kPartsPerThread = 4;
// Parts start at multiples of this many pixels.
constexpr size_t kPartAlign = 1024;

}  // namespace

DistanceGraph::DistanceGraph()
    : fused(chain.errorLUTStage(), chain.offsetStage(), chain.temperatureStage(), chain.distanceStage()) {
    // The fused pass hands its pixel range to runSplit, which decides how to share it between
    // threads.
    fused.setSplitter([this](size_t count, const std::function<void(size_t, size_t)>& work) { runSplit(count, work); });
}

DistanceGraph::~DistanceGraph() = default;

void DistanceGraph::connect(U16Source** dcs, Source<float>* temperature) {
    // Any missing DCS source leaves the graph unconnected, and chooseRoute then changes nothing.
    if (!dcs || !dcs[0] || !dcs[1] || !dcs[2] || !dcs[3]) {
        KOVA_LOGE("DistanceGraph: connect needs four DCS sources");
        return;
    }
    // Each DCS source feeds the graph's chain, its saturation mask, the one pass and the
    // interference test, in this order, the order the stage graph alone had.
    U16Source* toChain[4];
    U16Source* toSaturation[4];
    for (size_t j = 0; j < 4; ++j) {
        chainGate[j].input.registerDependency(dcs[j]);
        saturationGate[j].input.registerDependency(dcs[j]);
        fused.dcs[j].registerDependency(dcs[j]);
        toChain[j] = &chainGate[j];
        toSaturation[j] = &saturationGate[j];
    }
    fused.temperature.registerDependency(temperature);
    // The chain reads through the gates rather than the raw sources, so closing the gates stops
    // the stage graph.
    chain.connect(toChain, temperature);
    filters.connect(&distanceIn, &amplitudeIn, dcs, toSaturation);
    connected = true;
    // Forced because route already equals its default, Graph, which would otherwise skip the
    // wiring.
    chooseRoute(true);
}

void DistanceGraph::chooseRoute(bool force) {
    // Copied on every call, so a filter control that changes the minimum amplitude reaches the
    // pass.
    fused.minAmplitude = filters.minAmplitude();
    // With the pass disabled the route is Graph; otherwise active filters choose FusedThenFilters
    // and none choose Fused.
    const Route next =
        !fusedEnabled ? Route::Graph : (filters.filtersActive() ? Route::FusedThenFilters : Route::Fused);
    // Before connect, or when the route is unchanged and not forced, nothing is rewired.
    if (!connected || (next == route && !force)) return;
    route = next;
    const bool graph = next == Route::Graph;
    for (auto& g : chainGate) g.open = graph;
    // In Fused the pass writes the error codes itself, so the saturation mask is not fed.
    for (auto& g : saturationGate) g.open = next != Route::Fused;
    fused.masked = next == Route::Fused;
    fused.enabled = !graph;
    // The filter inputs follow the chain in Graph and the pass in FusedThenFilters; in Fused they
    // follow nothing.
    distanceIn.follow(graph ? chain.getDistanceSource() : (next == Route::Fused ? nullptr : &fused.distance));
    amplitudeIn.follow(graph ? chain.getAmplitudeSource() : (next == Route::Fused ? nullptr : &fused.amplitude));
    filters.takeFinalDistance(next == Route::Fused ? &fused.distance : nullptr);
    amplitudeOut.follow(next == Route::Fused ? static_cast<SourceBase*>(&fused.amplitude)
                                             : static_cast<SourceBase*>(filters.getAmplitudeSource()));
    phaseOut.follow(graph ? static_cast<SourceBase*>(chain.getPhaseSource()) : static_cast<SourceBase*>(&fused));
    // Images kept by stages that the last frames did not reach are stale now.
    fused.clearInputs();
    filters.dropHeldImages();
    // Turning rolling mode off and on again clears the chain's kept images but keeps the mode.
    if (chain.getRollingMode()) {
        chain.setRollingMode(false);
        chain.setRollingMode(true);
    }
    KOVA_LOGD("Distance pipeline: %s", next == Route::Graph              ? "stage graph"
                                       : next == Route::FusedThenFilters ? "one pass, then the filter graph"
                                                                         : "one pass");
}

unsigned DistanceGraph::threadCount() const {
    if (processingThreads > 0) return static_cast<unsigned>(processingThreads);
    // hardware_concurrency may return 0; the maximum makes that one core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // On 16 cores this gives 4.
    return std::min(cores, kDefaultThreadLimit);
}

void DistanceGraph::runSplit(size_t count, const std::function<void(size_t, size_t)>& work) {
    const unsigned threads = threadCount();
    // Below 2048 pixels, or with one thread, the work runs once over the whole range.
    if (threads <= 1 || count < 2 * kPartAlign) {
        work(0, count);
        return;
    }
    if (!pool) pool = std::make_unique<WorkerPool>();
    pool->setHelpers(threads - 1);
    // Uses the helpers actually started. With 3 helpers, wanted is 16; for 307200 pixels, part is
    // 19200, rounded up to 19456 (19 times 1024), and parts is 16.
    const size_t wanted = (pool->helpers() + 1) * kPartsPerThread;
    size_t part = (count + wanted - 1) / wanted;
    part = (part + kPartAlign - 1) / kPartAlign * kPartAlign;
    const size_t parts = (count + part - 1) / part;
    // The last part is clipped to count; with the numbers above it covers 15360 pixels.
    pool->run(parts, [&](size_t k) { work(k * part, std::min(count, (k + 1) * part)); });
}

int DistanceGraph::setControl(ControlID id, int value) {
    switch (id) {
        case ControlID::FUSED_PROCESSING_ENABLE:
            fusedEnabled = value != 0;
            chooseRoute();
            return 0;
        case ControlID::PROCESSING_THREADS:
            // 0 means the default from threadCount; the upper bound is kMaxThreads.
            if (value < 0 || value > kMaxThreads) {
                KOVA_LOGE("Processing threads must be 0 (one per core up to %u) to %d, not %d", kDefaultThreadLimit,
                          kMaxThreads, value);
                return status::kInvalid;
            }
            processingThreads = value;
            // No rewiring is needed; the next runSplit reads the new count.
            return 0;
        // Also passed on to the chain and the filters below, so both rolling-mode flags stay in
        // step.
        case ControlID::ENABLE_DCS_ROLLING_MODE: fused.setRollingMode(value != 0); break;
        default: break;
    }
    // The bitwise OR sends the control to both the chain and the filters, even when the chain
    // accepts it.
    const bool handled = (chain.setControl(id, value) == 0) | (filters.setControl(id, value) == 0);
    // A filter control may switch the filters on or off, which changes the route.
    chooseRoute();
    return handled ? 0 : status::kNotHandled;
}

int DistanceGraph::getControl(ControlID id, int& value) {
    switch (id) {
        case ControlID::FUSED_PROCESSING_ENABLE: value = fusedEnabled ? 1 : 0; return 0;
        case ControlID::PROCESSING_THREADS: value = processingThreads; return 0;
        default: break;
    }
    // The chain is asked first, and the filters only when the chain does not handle the control.
    if (chain.getControl(id, value) == 0) return 0;
    return filters.getControl(id, value) == 0 ? 0 : status::kNotHandled;
}
