#include "sensor/Pipeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <system_error>

#include "controls/ControlRows.h"
#include "framework/Guarded.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace status = kova::status;

using kova_detail::guarded;

Pipeline::~Pipeline() { stopStream(true); }

int Pipeline::startStream(unsigned long count) {
    if (streaming_.load()) return status::kBusy;
    // A thread that ended by itself (after an error or a bounded stream) is
    // still joinable; starting over it would end the process.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(setupMutex_);
        setupPending_ = true;
        streamSetupResult_ = 0;
    }
    streamResult_.store(0);
    streaming_.store(true);
    try {
        thread_ = std::thread([this, count] {
            streamingThread_cb(count);
            // A loop that never said how its set-up went has ended: nobody may wait on.
            reportSetup(0);
        });
    } catch (const std::system_error& e) {
        streaming_.store(false);
        reportSetup(-11);
        KOVA_LOGE("Failed to start streaming thread: %s", e.what());
        return status::kAgain;
    }
    return 0;
}

int Pipeline::stopStream(bool clearFlag) {
    if (streaming_.load()) {
        if (clearFlag) streaming_.store(false);
        if (!thread_.joinable()) {
            KOVA_LOGE("Streaming thread not joinable while streaming was active");
            return status::kAgain;
        }
    } else if (!thread_.joinable()) {
        return 0;
    }
    thread_.join();
    return 0;
}

int Pipeline::singleCapture() {
    int r = startStream(1);
    if (r != 0) {
        KOVA_LOGE("Failed to start stream for single frame capture: %d", r);
        return status::kAgain;
    }
    r = stopStream(false);
    if (r != 0) {
        KOVA_LOGE("Failed to stop stream after single frame capture: %d", r);
        return status::kAgain;
    }
    return 0;
}

int Pipeline::awaitSetup() {
    std::unique_lock<std::mutex> lock(setupMutex_);
    setupChanged_.wait(lock, [this] { return !setupPending_; });
    return streamSetupResult_;
}

void Pipeline::reportSetup(int result) {
    std::lock_guard<std::mutex> lock(setupMutex_);
    if (!setupPending_) return;
    setupPending_ = false;
    streamSetupResult_ = result;
    setupChanged_.notify_all();
}

void Pipeline::reportEnd(int result) {
    // The result first: whoever sees the stream ended also sees how.
    streamResult_.store(result);
    streaming_.store(false);
    if (result != 0 && failureListener_) failureListener_(result);
}

bool Pipeline::pauseUnlessStopped(unsigned ms) {
    // Short slices: a stop request is answered within a few milliseconds.
    constexpr unsigned kSliceMs = 5;
    for (unsigned waited = 0; waited < ms; waited += kSliceMs) {
        if (!streaming_.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(kSliceMs, ms - waited)));
    }
    return streaming_.load();
}

KOVASensorPipeline::~KOVASensorPipeline() { stopStream(true); }

int KOVASensorPipeline::setFormat(const VideoFormat& format) { return source_ ? source_->setFormat(format) : -22; }

int KOVASensorPipeline::getFormat(VideoFormat& format) { return source_ ? source_->getFormat(format) : -22; }

namespace {

// Driver stream on and the first exposure triggered; 0 or the failing step's code,
// with the driver stream left off.
int startDriverStream(KOVASensorSourceIF& source) {
    int r = guarded("setupStreaming", [&] { return source.setupStreaming(); });
    if (r < 0) {
        KOVA_LOGE("Error setting up streaming: %d", -r);
        return r;
    }
    r = guarded("fetchNext", [&] { return source.fetchNext(); });
    if (r < 0) {
        KOVA_LOGE("Error fetching next frame: %d", -r);
        // The driver stream is already on; leave it off so the next start can
        // queue its buffers again.
        const int s = guarded("stopStreaming", [&] { return source.stopStreaming(); });
        if (s < 0) KOVA_LOGE("Error stopping streaming: %d", -s);
        return r;
    }
    return 0;
}

constexpr int kStopRequested = 1;

}  // namespace

int KOVASensorPipeline::recover(KOVASensorSourceIF& source, int error) {
    // One warning per episode; the layers below log each failed request themselves.
    // A device that is gone is not restarted, and said so below.
    if (!source.deviceGone()) KOVA_LOGW("Frame set failed (%d); restarting the driver stream", -error);
    unsigned backoffMs = 10;
    for (int attempt = 1; attempt <= kMaxRestarts; ++attempt) {
        guarded("stopStreaming", [&] { return source.stopStreaming(); });
        if (source.deviceGone()) {
            KOVA_LOGE("Device disconnected: %s", strerror(ENODEV));
            return status::kNoDevice;
        }
        if (!pauseUnlessStopped(backoffMs)) return kStopRequested;
        backoffMs = std::min(2 * backoffMs, 500u);
        int r = guarded("setupStreaming", [&] { return source.setupStreaming(); });
        if (r >= 0) r = guarded("fetchNext", [&] { return source.fetchNext(); });
        // The first whole frame set proves the stream works again.
        if (r >= 0) r = guarded("captureNext", [&] { return source.captureNext(true); });
        if (r >= 0) {
            KOVA_LOGI("Stream recovered after %d restart(s)", attempt);
            return 0;
        }
        error = r;
    }
    guarded("stopStreaming", [&] { return source.stopStreaming(); });
    if (source.deviceGone()) {
        KOVA_LOGE("Device disconnected: %s", strerror(ENODEV));
        return status::kNoDevice;
    }
    KOVA_LOGE("Stream not recovered after %d restarts: %d", kMaxRestarts, -error);
    return error;
}

void KOVASensorPipeline::streamingThread_cb(unsigned long count) {
    if (!source_) {
        streaming_.store(false);
        return;
    }
    KOVASensorSourceIF& source = *source_;
    int r = startDriverStream(source);
    if (r < 0) {
        reportEnd(r);
        reportSetup(r);
        return;
    }
    reportSetup(0);
    unsigned long n = 0;
    bool failed = false;
    bool driverStopped = false;
    do {
        const bool triggerNext = count == 0 || n != count - 1;
        ++n;
        r = guarded("captureNext", [&] { return source.captureNext(triggerNext); });
        if (r < 0) {
            // An unlimited stream rides out a transient fault; a bounded one reports it.
            if (count == 0 && streaming_.load()) {
                const int recovered = recover(source, r);
                if (recovered == 0) continue;
                driverStopped = true;
                if (recovered == kStopRequested) break;
                r = recovered;
            }
            failed = true;
            break;
        }
    } while (streaming_.load() && (count == 0 || n < count));
    if (failed) KOVA_LOGE("Error capturing frame: %d", -r);
    if (!driverStopped) {
        // A stop was requested: collect the set the last capture already triggered.
        if (!streaming_.load()) guarded("captureNext", [&] { return source.captureNext(false); });
        const int s = guarded("stopStreaming", [&] { return source.stopStreaming(); });
        if (s < 0) KOVA_LOGE("Error stopping streaming: %d", -s);
    }
    reportEnd(failed ? r : 0);
}

DCS4Pipeline::DCS4Pipeline(KOVASensorSourceIF& source) : KOVASensorPipeline(&source) {
    setupResult_ = source.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::DCS4));
    for (size_t i = 0; i < 4; ++i) dcs_[i] = source.getDCSSource(i);
}

DCS4Pipeline::~DCS4Pipeline() { stopStream(true); }

int DCS4Pipeline::setControl(ControlID id, int value) {
    if (id == ControlID::ACQUISITION_MODE && value != static_cast<int>(AcquisitionMode::DCS4))
        return status::kNotHandled;
    const int r = source_->setControl(id, value);
    // -22 from the source means no layer of this mode owns the control.
    if (r == -22) KOVA_LOGE("DCS4 pipeline: control %d (value %d) not accepted", static_cast<int>(id), value);
    return r;
}

int DCS4Pipeline::getControl(ControlID id, int& value) { return source_->getControl(id, value); }

GrayscalePipeline::GrayscalePipeline(KOVASensorSourceIF& source) : KOVASensorPipeline(&source) {
    setupResult_ = source.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::GRAYSCALE));
    Source<Image<unsigned short>>* gray = source.getGrayscaleSource();
    if (!gray) return;  // no output: the factory refuses this pipeline
    dsnu_.in.registerDependency(gray);
    prnu_.in.registerDependency(&dsnu_);
    output_ = &prnu_;
}

GrayscalePipeline::~GrayscalePipeline() { stopStream(true); }

int GrayscalePipeline::setControl(ControlID id, int value) {
    switch (id) {
        case ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION: dsnu_.enabled = value != 0; return 0;
        case ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION: prnu_.enabled = value != 0; return 0;
        case ControlID::ACQUISITION_MODE:
            if (value != static_cast<int>(AcquisitionMode::GRAYSCALE)) return status::kInvalid;
            return source_->setControl(id, value);
        default: {
            const int r = source_->setControl(id, value);
            if (r == -22)
                KOVA_LOGE("Grayscale pipeline: control %d (value %d) not accepted", static_cast<int>(id), value);
            return r;
        }
    }
}

int GrayscalePipeline::getControl(ControlID id, int& value) {
    switch (id) {
        case ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION: value = dsnu_.enabled ? 1 : 0; return 0;
        case ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION: value = prnu_.enabled ? 1 : 0; return 0;
        default: return source_->getControl(id, value);
    }
}

namespace {

using kova_detail::ownedBy;
namespace bits = kova::control_bits;

constexpr uint8_t kHeldBySource = bits::kDriver | bits::kSource;

// The frequency the driver reports after it was set is the one the graphs use.
int routeModulationFrequency(KOVASensorSourceIF& source, std::span<const OwnedGraph> graphs, int value) {
    int r = source.setControl(ControlID::MODULATION_FREQUENCY_HZ, value);
    if (r != 0) return r;
    int actual = 0;
    r = source.getControl(ControlID::MODULATION_FREQUENCY_HZ, actual);
    if (r != 0) return r;
    bool accepted = false;
    for (const OwnedGraph& g : graphs) {
        if (ownedBy(ControlID::MODULATION_FREQUENCY_HZ, g.owner))
            accepted |= g.graph->setControl(ControlID::MODULATION_FREQUENCY_HZ, actual) == 0;
    }
    // Written back, so the driver holds exactly the value the graphs compute with.
    accepted |= source.setControl(ControlID::MODULATION_FREQUENCY_HZ, actual) == 0;
    return accepted ? 0 : status::kNotHandled;
}

// The device refuses controls it does not own without a word; only here is it known
// that nobody took one.
int notAccepted(const char* pipeline, ControlID id, int value) {
    KOVA_LOGE("%s pipeline: control %d (value %d) not accepted", pipeline, static_cast<int>(id), value);
    return status::kNotHandled;
}

// A distance pipeline hands a control to the layers the table names as its owners;
// one its mode does not accept goes nowhere.
int routeControl(const char* pipeline, AcquisitionMode mode, KOVASensorSourceIF& source,
                 std::span<const OwnedGraph> graphs, ControlID id, int value) {
    if (!kova_detail::actsIn(id, mode)) return notAccepted(pipeline, id, value);
    if (id == ControlID::MODULATION_FREQUENCY_HZ) return routeModulationFrequency(source, graphs, value);
    bool accepted = false;
    for (const OwnedGraph& g : graphs) {
        if (ownedBy(id, g.owner)) accepted |= g.graph->setControl(id, value) == 0;
    }
    if (ownedBy(id, kHeldBySource)) accepted |= source.setControl(id, value) == 0;
    return accepted ? 0 : notAccepted(pipeline, id, value);
}

// The first owning graph that keeps the value answers; everything else is the source's
// to answer or refuse.
int readControl(KOVASensorSourceIF& source, std::span<const OwnedGraph> graphs, ControlID id, int& value) {
    for (const OwnedGraph& g : graphs) {
        if (ownedBy(id, g.owner) && g.graph->getControl(id, value) == 0) return 0;
    }
    return source.getControl(id, value) == 0 ? 0 : status::kNotHandled;
}

// 0, or the code of the failed read: the graph then keeps a frequency the driver may
// not be using.
int useSourceFrequency(KOVASensorSourceIF& source, GraphIF& graph) {
    int frequency = 0;
    const int r = source.getControl(ControlID::MODULATION_FREQUENCY_HZ, frequency);
    if (r == 0) graph.setControl(ControlID::MODULATION_FREQUENCY_HZ, frequency);
    return r;
}

}  // namespace

DistAmplitudePipeline::DistAmplitudePipeline(KOVASensorSourceIF& source) : KOVASensorPipeline(&source) {
    setupResult_ = source.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::DIST_AMP));
    for (size_t i = 0; i < 4; ++i) dcs_[i] = source.getDCSSource(i);
    Source<float>* temperature = source.getTemperatureSource();
    const int frequencyResult = useSourceFrequency(source, distanceGraph_);
    if (setupResult_ == 0) setupResult_ = frequencyResult;
    for (auto* d : dcs_) {
        if (!d) return;  // no outputs: the factory refuses this pipeline
    }
    distanceGraph_.connect(dcs_, temperature);
    amplitude_ = distanceGraph_.getAmplitudeSource();
    distance_ = distanceGraph_.getDistanceSource();
    phase_ = distanceGraph_.getPhaseSource();
}

DistAmplitudePipeline::~DistAmplitudePipeline() { stopStream(true); }

namespace {
constexpr const char* kDistAmpName = "Distance/amplitude";

// Controls of the library alone: the driver never sees them, and a refused value keeps
// the graph's own code.
bool isLibraryControl(ControlID id) {
    return id == ControlID::FUSED_PROCESSING_ENABLE || id == ControlID::PROCESSING_THREADS;
}
constexpr const char* kHdrName = "HDR";
}  // namespace

int DistAmplitudePipeline::setControl(ControlID id, int value) {
    if (id == ControlID::ACQUISITION_MODE && value != static_cast<int>(AcquisitionMode::DIST_AMP))
        return notAccepted(kDistAmpName, id, value);
    if (isLibraryControl(id)) return distanceGraph_.setControl(id, value);
    return routeControl(kDistAmpName, AcquisitionMode::DIST_AMP, *source_, graphs(), id, value);
}

int DistAmplitudePipeline::getControl(ControlID id, int& value) { return readControl(*source_, graphs(), id, value); }

HDRDistAmplitudePipeline::HDRDistAmplitudePipeline(KOVASensorSourceIF& source) : KOVASensorPipeline(&source) {
    setupResult_ = source.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::DIST_AMP_HDR));
    const int frequencyResult = useSourceFrequency(source, distanceGraph_);
    if (setupResult_ == 0) setupResult_ = frequencyResult;
    for (size_t i = 0; i < 12; ++i) dcs_[i] = source.getDCSSource(i);
    for (auto* d : dcs_) {
        if (!d) return;
    }
    hdrGraph_.connect(dcs_);
    Source<Image<unsigned short>>* stitched[4];
    for (size_t d = 0; d < 4; ++d) stitched[d] = hdrGraph_.getDCSSource(d);
    distanceGraph_.connect(stitched, source.getTemperatureSource());
    amplitude_ = distanceGraph_.getAmplitudeSource();
    distance_ = distanceGraph_.getDistanceSource();
    phase_ = distanceGraph_.getPhaseSource();
}

HDRDistAmplitudePipeline::~HDRDistAmplitudePipeline() { stopStream(true); }

int HDRDistAmplitudePipeline::setControl(ControlID id, int value) {
    if (id == ControlID::ACQUISITION_MODE && value != static_cast<int>(AcquisitionMode::DIST_AMP_HDR))
        return notAccepted(kHdrName, id, value);
    if (isLibraryControl(id)) return distanceGraph_.setControl(id, value);
    return routeControl(kHdrName, AcquisitionMode::DIST_AMP_HDR, *source_, graphs(), id, value);
}

int HDRDistAmplitudePipeline::getControl(ControlID id, int& value) {
    return readControl(*source_, graphs(), id, value);
}
