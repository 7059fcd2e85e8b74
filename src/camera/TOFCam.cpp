#include "kova/TOFCam.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "camera/AppSinks.h"
#include "camera/CalibrationRegistration.h"
#include "camera/CameraTap.h"
#include "camera/PipelineFactory.h"
#include "camera/SensorPaths.h"
#include "camera/TOFFrameImpl.h"
#include "controls/ControlRows.h"
#include "framework/Guarded.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "pointcloud/LensModel.h"
#include "replay/ReplayLink.h"
#include "sensor/FrameTap.h"
#include "sensor/HwMonSensor.h"
#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "sensor/V4l2Sensor.h"

namespace kova {
namespace {

constexpr const char* kLibraryVersion = "v0.0.0";
constexpr const char* kMinimumDriverVersion = "1.0.0";

// Presence check only: opened as a plain file and closed at once.
bool probe(const char* path) {
    std::FILE* f = std::fopen(tpx::platform::systemPath(path).c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

TOFSensor detectSensor() {
    KOVA_LOGI("Autodetecting TOF sensor model...");
    if (probe(kKova320Paths.videoDevice)) {
        KOVA_LOGI("Detected kova320 sensor");
        return TOFSensor::kova320;
    }
    if (probe(kKova310Paths.videoDevice)) {
        KOVA_LOGI("Detected kova310 sensor");
        return TOFSensor::kova310;
    }
    KOVA_LOGE("No supported TOF sensor detected in /run/");
    return TOFSensor::autodetect;
}

struct Version {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
};

Version parseVersion(const std::string& text) {
    Version v;
    std::sscanf(text.c_str(), "%u.%u.%u", &v.major, &v.minor, &v.patch);
    return v;
}

// Only logs: an old or missing driver never stops the camera.
void checkDriverVersion(const SensorPaths& paths) {
    std::string line;
    std::ifstream in(tpx::platform::systemPath(paths.driverVersionFile));
    if (in) {
        std::getline(in, line);
        KOVA_LOGI("Driver version: %s", line.c_str());
    } else {
        KOVA_LOGE("Driver not installed or not loaded.");
    }
    if (line.empty()) return;
    const Version have = parseVersion(line);
    const Version need = parseVersion(kMinimumDriverVersion);
    const bool compatible =
        have.major == need.major && (have.minor > need.minor || (have.minor == need.minor && have.patch >= need.patch));
    if (!compatible) {
        KOVA_LOGW(
            "Installed KOVA driver version %s is incompatible with TPX version %s. Consider updating the driver to "
            "version %s or higher.",
            line.c_str(), kLibraryVersion, kMinimumDriverVersion);
    }
}

// -1 is a driver request's raw result; its cause was logged where it failed.
const char* describe(int code) { return code == -1 ? "the driver request failed" : strerror(-code); }

std::shared_ptr<const pc::LensModel> loadLens() {
    LensCalibration calibration;
    if (pc::loadLensCalibration(calibration) != 0) {
        KOVA_LOGI("No lens calibration: point clouds are not available");
        return nullptr;
    }
    return std::make_shared<const pc::LensModel>(calibration);
}

bool isValidMode(uint8_t mode) { return mode <= 2 || mode == static_cast<uint8_t>(AcquisitionMode::DCS4); }

template <typename F>
int guardApi(const char* what, F&& f) noexcept {
    return kova_detail::guarded(what, std::forward<F>(f));
}

uint64_t wallClockMs() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(ns.count()) / 1000000u;
}

}  // namespace

struct TOFCam::Impl {
    static std::shared_ptr<kova_detail::FrameTap> tapOf(TOFCam& camera) {
        return camera.impl_ ? camera.impl_->tap : nullptr;
    }

    Impl() {
        distAmpSink.setName("DistAmpSink 4DCS");
        hdrSink.setName("DistAmpSink HDR");
        grayscaleSink.setName("GrayscaleSink");
        dcsSink.setName("DCS4Sink");
    }
    ~Impl() {
        if (pipeline) pipeline->stopStream(true);
    }

    int open();
    int close();
    int startStream();
    int stopStream();
    int setControl(ControlID id, int value);
    int getControl(ControlID id, int& value);
    int describeControls(std::vector<ControlInfo>& controls);
    int captureFrame(std::unique_ptr<TOFFrame>& frame);

    // What differs between the capture paths: the sink, its messages and which of its
    // images make the frame.
    struct CapturePath {
        AppSink& sink;
        const char* singleFailure;
        const char* timeout;
        const char* incomplete;
        // With the sink locked: false when the sink lacks an image the frame needs.
        bool (*take)(AppSink& sink, TOFFrame::Impl& frame);
        // The lens in force, for the frames that have distances.
        std::shared_ptr<const pc::LensModel> lens = nullptr;
    };
    CapturePath pathFor(AcquisitionMode mode);
    // Takes the sink's frame. With `epoch` the caller waits up to one second for it,
    // unless the stream is interrupted meanwhile; without, the frame is there or never comes.
    int takeFrame(const CapturePath& path, std::unique_ptr<TOFFrame>& frame, const uint64_t* epoch);
    // One frame set through the active pipeline; only that set's frame can be taken.
    int singleCapture();

    int switchMode(int value);
    // After a failed switch: `old` goes back to work, unless the source cannot be put
    // back into its mode.
    void keepPipeline(std::unique_ptr<Pipeline> old, bool wasStreaming);
    // Every sink but `keep`, which only drops what it half received.
    void disconnectSinks(AppSink* keep = nullptr);
    void destroyPipeline();
    void dropUntakenFrames();
    // The active pipeline's unlimited stream, counting only frames it delivers; 0 once
    // the driver streams, else the set-up's code.
    int startPipelineStream();
    int noPipeline() const;
    CameraSinks sinks() { return {distAmpSink, hdrSink, grayscaleSink, dcsSink}; }
    void watchPipeline();
    // -19 once the device is known to be gone, else 0. Said once until the next open:
    // a loop of calls on an unplugged camera logs one line, not one per call.
    int goneCode();
    // A failure the device's disappearance explains is reported as that.
    int failureCode(int code);
    // Wakes every capture waiting on a sink; they return `code` (or retry on kRetry).
    void interruptWaiters(int code);

    int deliver(std::unique_ptr<TOFFrame>& frame, std::unique_ptr<TOFFrame::Impl> impl, size_t width, size_t height);

    // Serialises every call that reads or changes the camera state below. A capture
    // lets go of it while it waits for a streamed frame.
    std::mutex stateMutex;
    // Bumped whenever waiting captures must give up (close, stop, mode change, a
    // stream that failed for good); `interruptCode` says what they return.
    std::atomic<uint64_t> interruptions{0};
    std::atomic<int> interruptCode{0};
    std::atomic<uint64_t> frameCounter{0};
    std::atomic<bool> goneReported{false};

    // Destroyed in reverse: source, sinks, then the pipeline (close() has
    // already removed pipeline and source in that order).
    std::unique_ptr<Pipeline> pipeline;
    AcquisitionMode acquisitionMode = AcquisitionMode::DIST_AMP;
    DistAmpSink<4> distAmpSink;
    DistAmpSink<12> hdrSink;
    GrayscaleSink grayscaleSink;
    DcsSink<4> dcsSink;
    std::unique_ptr<KOVASensorSourceIF> sensorSource;
    const SensorPaths* sensorPaths = nullptr;
    bool streaming = false;
    // Read at open; frames share it, so it is replaced, never changed.
    std::shared_ptr<const pc::LensModel> lens;
    // Handed to every sensor source this camera opens; lives as long as the camera.
    const std::shared_ptr<kova_detail::FrameTap> tap = std::make_shared<kova_detail::FrameTap>();
    // Set while the camera is open on a replayed chip: every capture is then one set
    // the application asks for, so a stream is only a flag.
    std::shared_ptr<kova_detail::ReplayLink> replay;
};

namespace {
// Interrupt code of a mode change: the capture starts over on the new mode's sink.
constexpr int kRetry = 1;
}  // namespace

void TOFCam::Impl::disconnectSinks(AppSink* keep) {
    // Sinks fed straight from the sensor source would otherwise keep listening to
    // it in the next mode.
    for (AppSink* sink : std::initializer_list<AppSink*>{&distAmpSink, &hdrSink, &grayscaleSink, &dcsSink}) {
        if (sink == keep) {
            sink->dropPartialInputs();
        } else {
            sink->disconnectInputs();
        }
    }
}

void TOFCam::Impl::destroyPipeline() {
    if (!pipeline) return;
    pipeline->stopStream(true);
    pipeline.reset();
    disconnectSinks();
}

void TOFCam::Impl::dropUntakenFrames() {
    // A frame no capture took is older than anything the next stream or single capture
    // delivers; left in place it would be handed out as new even when that capture fails.
    distAmpSink.discardFrame();
    hdrSink.discardFrame();
    grayscaleSink.discardFrame();
    dcsSink.discardFrame();
}

void TOFCam::Impl::interruptWaiters(int code) {
    interruptCode.store(code);
    interruptions.fetch_add(1);
    // Under each sink's lock, so a capture between its check and its wait cannot miss it.
    for (AppSink* sink : std::initializer_list<AppSink*>{&distAmpSink, &hdrSink, &grayscaleSink, &dcsSink}) {
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->frameAvailable.notify_all();
    }
}

void TOFCam::Impl::watchPipeline() {
    if (!pipeline) return;
    // Runs on the streaming thread; touches only the atomics and the sinks.
    pipeline->setFailureListener([this](int code) { interruptWaiters(code); });
}

int TOFCam::Impl::goneCode() {
    if (!sensorSource || !sensorSource->deviceGone()) return 0;
    if (!goneReported.exchange(true)) KOVA_LOGE("Camera device is gone: %s", strerror(ENODEV));
    return status::kNoDevice;
}

int TOFCam::Impl::failureCode(int code) {
    const int gone = goneCode();
    return gone ? gone : code;
}

int TOFCam::Impl::startPipelineStream() {
    // A running stream keeps its frames; the start is refused anyway.
    if (!pipeline->isStreaming()) dropUntakenFrames();
    int r = pipeline->startStream(0);
    if (r != 0) return r;
    r = pipeline->awaitSetup();
    if (r == 0) return 0;
    // The thread has logged the failing step and ended; collect it.
    pipeline->stopStream(true);
    return failureCode(r);
}

int TOFCam::Impl::singleCapture() {
    dropUntakenFrames();
    const int r = pipeline->singleCapture();
    if (r != 0) return r;
    // The frame set itself may have failed; waiting for its frame would only time out.
    return pipeline->streamResult();
}

int TOFCam::Impl::noPipeline() const {
    KOVA_LOGE("No active pipeline. Set a valid acquisition mode first.");
    return status::kAgain;
}

int TOFCam::Impl::open() {
    if (sensorPaths != &kKova310Paths && sensorPaths != &kKova320Paths) {
        KOVA_LOGE("Unknown sensor paths. Cannot create KOVA sensor source.");
        return status::kInvalid;
    }
    const SensorPaths& paths = *sensorPaths;
    // Reopening: a driver hands its buffer queue to one open file only, so the old
    // device goes (stream stopped, pipeline before source) before it is acquired
    // again. A failed reopen therefore leaves the camera closed, never half-open.
    if (sensorSource || pipeline) close();

    std::unique_ptr<VideoDeviceIF> device = V4l2Sensor::acquire(
        tpx::platform::systemPath(paths.videoDevice), tpx::platform::systemPath(paths.subDevice), paths.bufferCount);
    if (!device) {
        KOVA_LOGE("Failed to acquire V4L2 sensor");
        return status::kInvalid;
    }
    std::unique_ptr<TempSensorIF> temperature =
        HwMonSensor::acquire(paths.temperatureLabel, tpx::platform::systemPath("/sys/class/hwmon"));
    if (!temperature) {
        KOVA_LOGE("Failed to acquire hardware monitoring sensor for temperature readings");
        KOVA_LOGW("Falling back to FakeTempSensor with default temperature value of 25.0°C");
        temperature = std::make_unique<FakeTempSensor>(25.0f);
    }
    std::unique_ptr<KOVASensorSourceIF> source;
    if (sensorPaths == &kKova310Paths) {
        source = std::make_unique<KOVA310Source>(std::move(device), std::move(temperature), 4);
    } else {
        source = std::make_unique<KOVA320Source>(std::move(device), std::move(temperature), 4);
    }

    source->setTap(tap);
    sensorSource = std::move(source);
    goneReported = false;
    replay = kova_detail::replayLinkOf(sensorPaths == &kKova310Paths ? TOFSensor::kova310 : TOFSensor::kova320);
    // A recording plays in the mode it was made in.
    acquisitionMode = replay ? replay->nextMode() : AcquisitionMode::DIST_AMP;
    if (createPipeline(static_cast<uint8_t>(acquisitionMode), *sensorSource, sinks(), pipeline) != 0) {
        KOVA_LOGE("Failed to create the distance/amplitude pipeline");
        sensorSource.reset();
        replay.reset();
        return status::kInvalid;
    }
    watchPipeline();
    lens = loadLens();
    return 0;
}

int TOFCam::Impl::close() {
    interruptWaiters(status::kInvalid);
    destroyPipeline();
    streaming = false;
    sensorSource.reset();
    replay.reset();
    lens.reset();
    return 0;
}

int TOFCam::Impl::startStream() {
    if (const int gone = goneCode()) return gone;
    if (!pipeline) return status::kAgain;
    if (replay) {
        if (streaming) return status::kBusy;
        streaming = true;
        return 0;
    }
    const int r = startPipelineStream();
    streaming = true;
    if (r != 0 && r != -16) KOVA_LOGE("Failed to start stream: %s", describe(r));
    return r;
}

int TOFCam::Impl::stopStream() {
    if (!pipeline) return status::kAgain;
    interruptWaiters(status::kAgain);
    const int r = pipeline->stopStream(true);
    streaming = false;
    return r;
}

int TOFCam::Impl::switchMode(int value) {
    const uint8_t mode = static_cast<uint8_t>(value & 0xFF);
    // A refused value changes nothing: the running pipeline stays as it was.
    if (!isValidMode(mode)) {
        KOVA_LOGE("Invalid pipeline value: %d", static_cast<int>(mode));
        KOVA_LOGE("Failed to set acquisition mode: %s", strerror(EINVAL));
        return status::kInvalid;
    }
    if (const int gone = goneCode()) return gone;
    const bool wasStreaming = streaming;
    interruptWaiters(kRetry);
    // The old pipeline stops first but goes only once the new one stands: a switch that
    // cannot build its pipeline leaves the camera working in the mode it had.
    std::unique_ptr<Pipeline> old = std::move(pipeline);
    if (old) old->stopStream(true);
    streaming = false;
    std::unique_ptr<Pipeline> next;
    const int r = createPipeline(mode, *sensorSource, sinks(), next);
    if (r != 0) {
        KOVA_LOGE("Failed to set acquisition mode: %s", describe(r));
        keepPipeline(std::move(old), wasStreaming);
        return failureCode(r);
    }
    old.reset();
    // The new pipeline is connected to its own sink already.
    disconnectSinks(&pathFor(static_cast<AcquisitionMode>(mode)).sink);
    pipeline = std::move(next);
    watchPipeline();
    acquisitionMode = static_cast<AcquisitionMode>(mode);
    switch (acquisitionMode) {
        case AcquisitionMode::DIST_AMP: KOVA_LOGI("Switched to Distance/Amplitude pipeline"); break;
        case AcquisitionMode::GRAYSCALE: KOVA_LOGI("Switched to Grayscale pipeline"); break;
        case AcquisitionMode::DIST_AMP_HDR: KOVA_LOGI("Switched to HDR pipeline"); break;
        default: KOVA_LOGI("Switched to DCS4 pipeline"); break;
    }
    // A user who was streaming keeps getting frames, now from the new pipeline.
    if (wasStreaming && replay) {
        streaming = true;
    } else if (wasStreaming) {
        const int s = startPipelineStream();
        streaming = true;
        if (s != 0) {
            KOVA_LOGE("Failed to restart stream after mode switch: %s", describe(s));
            return s;
        }
    }
    return 0;
}

void TOFCam::Impl::keepPipeline(std::unique_ptr<Pipeline> old, bool wasStreaming) {
    if (!old) return;
    // The new pipeline may have put the source into its mode before it failed. A device
    // that is gone keeps the pipeline too: nothing streams on it any more.
    const int r = sensorSource->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(acquisitionMode));
    if (r != 0 && !sensorSource->deviceGone()) {
        KOVA_LOGE("The sensor cannot return to acquisition mode %d; no pipeline is active",
                  static_cast<int>(acquisitionMode));
        old.reset();
        disconnectSinks();
        return;
    }
    pipeline = std::move(old);
    if (!wasStreaming || goneCode()) return;
    const int s = startPipelineStream();
    streaming = true;
    if (s != 0) KOVA_LOGE("Failed to restart stream after mode switch: %s", describe(s));
}

int TOFCam::Impl::setControl(ControlID id, int value) {
    if (!sensorSource) {
        KOVA_LOGE("Sensor not opened. Please call open() before setting controls.");
        return status::kInvalid;
    }
    if (id == ControlID::ACQUISITION_MODE) return switchMode(value);
    if (const int gone = goneCode()) return gone;
    if (streaming && !replay) {
        KOVA_LOGI("Stopping streaming to set control");
        if (!pipeline) {
            KOVA_LOGE("Failed to stop stream: %s", strerror(EAGAIN));
            return status::kAgain;
        }
        int r = pipeline->stopStream(true);
        streaming = false;
        if (r != 0) {
            KOVA_LOGE("Failed to stop stream: %s", strerror(-r));
            return r;
        }
        const int result = pipeline->setControl(id, value);
        if (result != 0 && goneCode()) return status::kNoDevice;
        // Frames taken with the old setting, or before a rejected one, are dropped by
        // the restart: the next capture shows what the stream delivers from now on.
        // Captures waiting meanwhile keep waiting for that frame.
        r = startPipelineStream();
        streaming = true;
        if (r != 0) {
            KOVA_LOGE("Failed to restart stream after setting control: %s", describe(r));
            return r;
        }
        return result;
    }
    if (!pipeline) return noPipeline();
    const int r = pipeline->setControl(id, value);
    return r != 0 ? failureCode(r) : 0;
}

int TOFCam::Impl::getControl(ControlID id, int& value) {
    if (!sensorSource) {
        KOVA_LOGE("Sensor not opened. Please call open() before getting controls.");
        return status::kInvalid;
    }
    if (const int gone = goneCode()) return gone;
    if (!pipeline) return noPipeline();
    const int r = pipeline->getControl(id, value);
    return r != 0 ? failureCode(r) : 0;
}

int TOFCam::Impl::deliver(std::unique_ptr<TOFFrame>& frame, std::unique_ptr<TOFFrame::Impl> impl, size_t width,
                          size_t height) {
    TOFMetadata& metadata = impl->metadata;
    auto made =
        std::make_unique<TOFFrame>(std::move(impl), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    // The number is drawn once nothing can fail any more; concurrent captures each get their own.
    const uint64_t number = frameCounter.fetch_add(1) + 1;
    metadata.frameNumber = static_cast<uint32_t>(number);
    metadata.timestamp = wallClockMs();
    frame = std::move(made);
    return 0;
}

namespace {

template <size_t N>
bool takeDistAmp(AppSink& base, TOFFrame::Impl& frame) {
    auto& sink = static_cast<DistAmpSink<N>&>(base);
    if (!sink.distance || !sink.amplitude || !sink.phase || !sameSize(*sink.distance, *sink.phase)) return false;
    for (size_t i = 0; i < N; ++i) frame.dcs[i] = sink.dcs[i];
    frame.amplitude = sink.amplitude;
    frame.distance = sink.distance;
    return true;
}

bool takeGrayscale(AppSink& base, TOFFrame::Impl& frame) {
    auto& sink = static_cast<GrayscaleSink&>(base);
    if (!sink.grayscale) return false;
    frame.grayscale = sink.grayscale;
    return true;
}

bool takeDcs(AppSink& base, TOFFrame::Impl& frame) {
    auto& sink = static_cast<DcsSink<4>&>(base);
    if (!sink.dcs[0]) return false;
    for (size_t i = 0; i < 4; ++i) frame.dcs[i] = sink.dcs[i];
    return true;
}

const char* interruptionText(int code) {
    switch (code) {
        case status::kInvalid: return "the camera was closed";
        case status::kAgain: return "the stream was stopped";
        default: return "the stream failed";
    }
}

}  // namespace

TOFCam::Impl::CapturePath TOFCam::Impl::pathFor(AcquisitionMode mode) {
    switch (mode) {
        case AcquisitionMode::DIST_AMP:
            return {distAmpSink, "Failed to capture single frame for distance/amplitude pipelines",
                    "Timeout waiting for distance/amplitude frame", "Incomplete distance/amplitude frame",
                    &takeDistAmp<4>};
        case AcquisitionMode::DIST_AMP_HDR:
            return {hdrSink, "Failed to capture single frame for distance/amplitude pipelines",
                    "Timeout waiting for distance/amplitude frame", "Incomplete distance/amplitude frame",
                    &takeDistAmp<12>};
        case AcquisitionMode::GRAYSCALE:
            return {grayscaleSink, "Failed to capture single frame for grayscale pipeline",
                    "Timeout waiting for grayscale frame", "Incomplete grayscale frame", &takeGrayscale};
        default:
            return {dcsSink, "Failed to capture single frame for DCS pipelines", "Timeout waiting for DCS frame",
                    "Incomplete DCS frame", &takeDcs};
    }
}

int TOFCam::Impl::takeFrame(const CapturePath& path, std::unique_ptr<TOFFrame>& frame, const uint64_t* epoch) {
    auto impl = std::make_unique<TOFFrame::Impl>();
    AppSink& sink = path.sink;
    std::unique_lock<std::mutex> lock(sink.mutex);
    if (epoch && !sink.frameReady) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        sink.frameAvailable.wait_until(lock, deadline,
                                       [&] { return sink.frameReady || interruptions.load() != *epoch; });
    }
    if (!sink.frameReady) {
        lock.unlock();
        if (epoch && interruptions.load() != *epoch) {
            const int code = interruptCode.load();
            if (code == kRetry) return kRetry;
            KOVA_LOGE("Capture interrupted: %s", interruptionText(code));
            return code;
        }
        KOVA_LOGE("%s", path.timeout);
        return status::kTimedOut;
    }
    sink.frameReady = false;
    if (!path.take(sink, *impl)) {
        KOVA_LOGE("%s", path.incomplete);
        return status::kInvalid;
    }
    if (impl->distance) {
        impl->phaseCounts = (&sink == &distAmpSink) ? distAmpSink.phase : hdrSink.phase;
        impl->lens = path.lens;
    }
    lock.unlock();
    const Image<unsigned short>& reference =
        impl->distance ? *impl->distance : (impl->grayscale ? *impl->grayscale : *impl->dcs[0]);
    return deliver(frame, std::move(impl), reference.width, reference.height);
}

int TOFCam::Impl::captureFrame(std::unique_ptr<TOFFrame>& frame) {
    for (;;) {
        std::unique_lock<std::mutex> state(stateMutex);
        if (!sensorSource) {
            KOVA_LOGE("Sensor not opened. Please call open() before capturing frames.");
            return status::kInvalid;
        }
        if (const int gone = goneCode()) return gone;
        const AcquisitionMode mode = acquisitionMode;
        if (!isValidMode(static_cast<uint8_t>(mode))) {
            KOVA_LOGE("Unsupported acquisition mode: %d", static_cast<int>(mode));
            return status::kInvalid;
        }
        if (!pipeline) return noPipeline();
        CapturePath path = pathFor(mode);
        path.lens = lens;
        if (replay && replay->prepare(mode) == kova_detail::ReplayNext::Ended) {
            // Not a failure: no error line, no restart.
            KOVA_LOGI("End of recording");
            return status::kEndOfRecording;
        }
        if (!streaming || replay) {
            // The set runs under the camera's lock: nobody else starts or stops the pipeline meanwhile.
            const int r = singleCapture();
            if (r != 0) {
                const int code = failureCode(status::kAgain);
                KOVA_LOGE("%s", path.singleFailure);
                return code;
            }
            return takeFrame(path, frame, nullptr);
        }
        // Read before looking at the stream, so a failure after the look still wakes the wait.
        const uint64_t epoch = interruptions.load();
        if (!pipeline->isStreaming() && pipeline->streamResult() != 0) {
            // The stream gave up on a fault; a capture asks for it again.
            const int r = startPipelineStream();
            if (r != 0) {
                KOVA_LOGE("Failed to restart stream: %s", describe(r));
                return r;
            }
        }
        // Waiting for a streamed frame must not hold up the calls that change the camera.
        state.unlock();
        const int r = takeFrame(path, frame, &epoch);
        if (r == 0) return 0;
        if (r != kRetry) {
            // A stream that ended because the device went says so here, once; the source is
            // looked at under the lock, as close() may be replacing it.
            state.lock();
            return failureCode(r);
        }
    }
}

TOFCam::TOFCam(TOFSensor sensor) {
    guardApi("TOFCam", [&] {
        registerCalibrationProviders();
        if (sensor == TOFSensor::autodetect) sensor = detectSensor();
        impl_ = std::make_unique<Impl>();
        if (sensor == TOFSensor::kova310) {
            KOVA_LOGI("Using KOVA310 sensor module");
            impl_->sensorPaths = &kKova310Paths;
        } else if (sensor == TOFSensor::kova320) {
            KOVA_LOGI("Using KOVA320 sensor module");
            impl_->sensorPaths = &kKova320Paths;
        }
        // Without a model there is no version file to check.
        if (impl_->sensorPaths) checkDriverVersion(*impl_->sensorPaths);
        return 0;
    });
}

TOFCam::~TOFCam() {
    close();
    guardApi("~TOFCam", [&] {
        impl_.reset();
        return 0;
    });
}

namespace {
int missingCamera() {
    KOVA_LOGE("Camera state was not created");
    return status::kInvalid;
}
}  // namespace

int TOFCam::open() {
    if (!impl_) return missingCamera();
    return guardApi("open", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->open();
    });
}

int TOFCam::close() {
    if (!impl_) return 0;
    guardApi("close", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->close();
    });
    return 0;
}

int TOFCam::startStream() {
    if (!impl_) return status::kAgain;
    return guardApi("startStream", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->startStream();
    });
}

int TOFCam::stopStream() {
    if (!impl_) return status::kAgain;
    return guardApi("stopStream", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->stopStream();
    });
}

int TOFCam::setControl(ControlID id, int value) {
    if (!impl_) return missingCamera();
    return guardApi("setControl", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->setControl(id, value);
    });
}

int TOFCam::getControl(ControlID id, int& value) {
    if (!impl_) return missingCamera();
    return guardApi("getControl", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->getControl(id, value);
    });
}

int TOFCam::captureFrame(std::unique_ptr<TOFFrame>& frame) {
    if (!impl_) return missingCamera();
    const int r = guardApi("captureFrame", [&] { return impl_->captureFrame(frame); });
    if (r == 0 && frame) {
        if (const auto observer = impl_->tap->observer()) observer->frameCaptured(*frame);
    }
    return r;
}

int TOFCam::Impl::describeControls(std::vector<ControlInfo>& controls) {
    std::vector<ControlInfo> out;
    const int r = kova::describeControls(out);
    if (r != 0) return r;
    // An open device knows its own ranges better than the table.
    for (ControlInfo& info : out) {
        ControlRange range;
        if (!sensorSource || !kova_detail::ownedBy(info.id, control_bits::kDriver | control_bits::kSource) ||
            sensorSource->describeControl(info.id, range) != 0)
            continue;
        info.minimum = range.minimum;
        info.maximum = range.maximum;
        info.step = range.step;
        info.defaultValue = range.defaultValue;
    }
    controls = std::move(out);
    return 0;
}

int TOFCam::describeControls(std::vector<ControlInfo>& controls) {
    if (!impl_) return missingCamera();
    return guardApi("describeControls", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        return impl_->describeControls(controls);
    });
}

int TOFCam::getLensCalibration(LensCalibration& lens) {
    if (!impl_) return missingCamera();
    return guardApi("getLensCalibration", [&] {
        std::lock_guard<std::mutex> lock(impl_->stateMutex);
        if (!impl_->sensorSource) {
            KOVA_LOGE("Sensor not opened. Please call open() before reading the lens calibration.");
            return status::kInvalid;
        }
        if (!impl_->lens) {
            KOVA_LOGE("No lens calibration available");
            return status::kNoData;
        }
        lens = impl_->lens->calibration();
        return 0;
    });
}

}  // namespace kova

std::shared_ptr<kova_detail::FrameTap> kova_detail::frameTapOf(kova::TOFCam& camera) {
    return kova::TOFCam::Impl::tapOf(camera);
}
