#include "kova/TOFCam.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <string>

#include "camera/AppSinks.h"
#include "camera/CalibrationRegistration.h"
#include "camera/PhaseConversion.h"
#include "camera/PipelineFactory.h"
#include "camera/TOFFrameImpl.h"
#include "framework/Guarded.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "sensor/FrameTap.h"
#include "sensor/HwMonSensor.h"
#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "sensor/V4l2Sensor.h"

namespace kova {
namespace {

constexpr int kEINVAL = -22;
constexpr int kEAGAIN = -11;
constexpr int kETIMEDOUT = -110;

struct SensorPaths {
    const char* videoDevice;
    const char* temperatureLabel;
    const char* subDevice;
    const char* driverVersionFile;
    unsigned long bufferCount;
};

constexpr SensorPaths kKova310Paths{"/run/kova310/video", "kova310_temp_sensor_tl", "/run/kova310/subdev",
                                    "/sys/module/cam_kova310/version", 4};
constexpr SensorPaths kKova320Paths{"/run/kova320/video", "kova320_temp_sensor_1", "/run/kova320/subdev",
                                    "/sys/module/cam_kova320/version", 12};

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
    const bool compatible = have.major == need.major &&
                            (have.minor > need.minor || (have.minor == need.minor && have.patch >= need.patch));
    if (!compatible) {
        KOVA_LOGW(
            "Installed KOVA driver version %s is incompatible with TPX version %s. Consider updating the driver to "
            "version %s or higher.",
            line.c_str(), kLibraryVersion, kMinimumDriverVersion);
    }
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
    int captureFrame(std::unique_ptr<TOFFrame>& frame);

    template <class Sink>
    int captureDistanceAmplitudePipelines(std::unique_ptr<TOFFrame>& frame, Sink& sink);
    int captureGrayscale(std::unique_ptr<TOFFrame>& frame);
    // One frame set through the active pipeline; only that set's frame can be taken.
    int singleCapture() {
        dropUntakenFrames();
        return pipeline->singleCapture();
    }
    int captureDcs(std::unique_ptr<TOFFrame>& frame);

    int switchMode(int value);
    void destroyPipeline();
    void dropUntakenFrames();
    // The active pipeline's unlimited stream, counting only frames it delivers.
    int startPipelineStream();
    int noPipeline() const;
    CameraSinks sinks() { return {distAmpSink, hdrSink, grayscaleSink, dcsSink}; }
    // Waits up to one second on the monotonic clock for a frame in `sink`.
    static bool waitForFrame(AppSink& sink, std::unique_lock<std::mutex>& lock);

    static int deliver(std::unique_ptr<TOFFrame>& frame, std::unique_ptr<TOFFrame::Impl> impl, size_t width,
                       size_t height);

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
    const void* tapOwner = nullptr;  // the TOFCam, as observers know it
};

void TOFCam::Impl::destroyPipeline() {
    if (!pipeline) return;
    pipeline->stopStream(true);
    pipeline.reset();
    // Sinks fed straight from the sensor source would otherwise keep listening to
    // it in the next mode.
    distAmpSink.disconnectInputs();
    hdrSink.disconnectInputs();
    grayscaleSink.disconnectInputs();
    dcsSink.disconnectInputs();
}

void TOFCam::Impl::dropUntakenFrames() {
    // A frame no capture took is older than anything the next stream or single capture
    // delivers; left in place it would be handed out as new even when that capture fails.
    distAmpSink.discardFrame();
    hdrSink.discardFrame();
    grayscaleSink.discardFrame();
    dcsSink.discardFrame();
}

int TOFCam::Impl::startPipelineStream() {
    // A running stream keeps its frames; the start is refused anyway.
    if (!pipeline->isStreaming()) dropUntakenFrames();
    return pipeline->startStream(0);
}

int TOFCam::Impl::noPipeline() const {
    KOVA_LOGE("No active pipeline. Set a valid acquisition mode first.");
    return kEAGAIN;
}

int TOFCam::Impl::open() {
    if (sensorPaths != &kKova310Paths && sensorPaths != &kKova320Paths) {
        KOVA_LOGE("Unknown sensor paths. Cannot create KOVA sensor source.");
        return kEINVAL;
    }
    const SensorPaths& paths = *sensorPaths;
    // Reopening: a driver hands its buffer queue to one open file only, so the old
    // device goes (stream stopped, pipeline before source) before it is acquired
    // again. A failed reopen therefore leaves the camera closed, never half-open.
    if (sensorSource || pipeline) close();

    std::unique_ptr<VideoDeviceIF> device =
        V4l2Sensor::acquire(tpx::platform::systemPath(paths.videoDevice), tpx::platform::systemPath(paths.subDevice),
                            paths.bufferCount);
    if (!device) {
        KOVA_LOGE("Failed to acquire V4L2 sensor");
        return kEINVAL;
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

    source->setTapOwner(tapOwner);
    sensorSource = std::move(source);
    acquisitionMode = AcquisitionMode::DIST_AMP;
    if (createPipeline(static_cast<uint8_t>(AcquisitionMode::DIST_AMP), *sensorSource, sinks(), pipeline) != 0) {
        KOVA_LOGE("Failed to create the distance/amplitude pipeline");
        sensorSource.reset();
        return kEINVAL;
    }
    return 0;
}

int TOFCam::Impl::close() {
    destroyPipeline();
    streaming = false;
    sensorSource.reset();
    return 0;
}

int TOFCam::Impl::startStream() {
    if (!pipeline) return kEAGAIN;
    const int r = startPipelineStream();
    streaming = true;
    return r;
}

int TOFCam::Impl::stopStream() {
    if (!pipeline) return kEAGAIN;
    const int r = pipeline->stopStream(true);
    streaming = false;
    return r;
}

int TOFCam::Impl::switchMode(int value) {
    const uint8_t mode = static_cast<uint8_t>(value & 0xFF);
    const bool wasStreaming = streaming;
    destroyPipeline();
    // Without a pipeline there is no stream to keep.
    streaming = false;
    if (!isValidMode(mode)) {
        KOVA_LOGE("Invalid pipeline value: %d", static_cast<int>(mode));
        KOVA_LOGE("Failed to set acquisition mode: %s", strerror(EINVAL));
        return kEINVAL;
    }
    const int r = createPipeline(mode, *sensorSource, sinks(), pipeline);
    if (r != 0) {
        // -1 is a driver request's raw result; its cause was logged where it failed.
        KOVA_LOGE("Failed to set acquisition mode: %s", r == -1 ? "the driver request failed" : strerror(-r));
        return r;
    }
    acquisitionMode = static_cast<AcquisitionMode>(mode);
    switch (acquisitionMode) {
        case AcquisitionMode::DIST_AMP: KOVA_LOGI("Switched to Distance/Amplitude pipeline"); break;
        case AcquisitionMode::GRAYSCALE: KOVA_LOGI("Switched to Grayscale pipeline"); break;
        case AcquisitionMode::DIST_AMP_HDR: KOVA_LOGI("Switched to HDR pipeline"); break;
        default: KOVA_LOGI("Switched to DCS4 pipeline"); break;
    }
    // A user who was streaming keeps getting frames, now from the new pipeline.
    if (wasStreaming) {
        const int s = startPipelineStream();
        streaming = true;
        if (s != 0) {
            KOVA_LOGE("Failed to restart stream after mode switch: %s", strerror(-s));
            return s;
        }
    }
    return 0;
}

int TOFCam::Impl::setControl(ControlID id, int value) {
    if (!sensorSource) {
        KOVA_LOGE("Sensor not opened. Please call open() before setting controls.");
        return kEINVAL;
    }
    if (id == ControlID::ACQUISITION_MODE) return switchMode(value);
    if (streaming) {
        KOVA_LOGI("Stopping streaming to set control");
        if (!pipeline) {
            KOVA_LOGE("Failed to stop stream: %s", strerror(EAGAIN));
            return kEAGAIN;
        }
        int r = pipeline->stopStream(true);
        streaming = false;
        if (r != 0) {
            KOVA_LOGE("Failed to stop stream: %s", strerror(-r));
            return r;
        }
        const int result = pipeline->setControl(id, value);
        // Frames taken with the old setting, or before a rejected one, are dropped by
        // the restart: the next capture shows what the stream delivers from now on.
        r = startPipelineStream();
        streaming = true;
        if (r != 0) {
            KOVA_LOGE("Failed to restart stream after setting control: %s", strerror(-r));
            return r;
        }
        return result;
    }
    if (!pipeline) return noPipeline();
    return pipeline->setControl(id, value);
}

int TOFCam::Impl::getControl(ControlID id, int& value) {
    if (!sensorSource) {
        KOVA_LOGE("Sensor not opened. Please call open() before getting controls.");
        return kEINVAL;
    }
    if (!pipeline) return noPipeline();
    return pipeline->getControl(id, value);
}

bool TOFCam::Impl::waitForFrame(AppSink& sink, std::unique_lock<std::mutex>& lock) {
    if (sink.frameReady) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    return sink.frameAvailable.wait_until(lock, deadline, [&sink] { return sink.frameReady; });
}

int TOFCam::Impl::deliver(std::unique_ptr<TOFFrame>& frame, std::unique_ptr<TOFFrame::Impl> impl, size_t width,
                          size_t height) {
    // The counter moves only once nothing can fail any more.
    const uint64_t number = TOFFrame::Impl::frameCounter + 1;
    impl->metadata.frameNumber = static_cast<uint32_t>(number);
    impl->metadata.timestamp = wallClockMs();
    auto made = std::make_unique<TOFFrame>(std::move(impl), static_cast<uint16_t>(width), static_cast<uint16_t>(height));
    TOFFrame::Impl::frameCounter = number;
    frame = std::move(made);
    return 0;
}

template <class Sink>
int TOFCam::Impl::captureDistanceAmplitudePipelines(std::unique_ptr<TOFFrame>& frame, Sink& sink) {
    auto impl = std::make_unique<TOFFrame::Impl>();
    if (!streaming && singleCapture() != 0) {
        KOVA_LOGE("Failed to capture single frame for distance/amplitude pipelines");
        return kEAGAIN;
    }
    std::unique_lock<std::mutex> lock(sink.mutex);
    if (!waitForFrame(sink, lock)) {
        lock.unlock();
        KOVA_LOGE("Timeout waiting for distance/amplitude frame");
        return kETIMEDOUT;
    }
    sink.frameReady = false;
    if (!sink.distance || !sink.amplitude || !sink.phase || !sameSize(*sink.distance, *sink.phase)) {
        KOVA_LOGE("Incomplete distance/amplitude frame");
        return kEINVAL;
    }
    for (size_t i = 0; i < std::size(sink.dcs); ++i) impl->dcs[i] = sink.dcs[i];
    impl->amplitude = sink.amplitude;
    impl->distance = sink.distance;
    const auto counts = sink.phase;
    // The images are taken; the streaming thread may fill the sink again while the
    // phase is converted.
    lock.unlock();
    const size_t width = impl->distance->width;
    const size_t height = impl->distance->height;
    auto phase = Image<float>::create(width, height);
    phaseToRadians(counts->data, phase->data, phase->pixelCount());
    impl->phase = std::move(phase);
    return deliver(frame, std::move(impl), width, height);
}

int TOFCam::Impl::captureGrayscale(std::unique_ptr<TOFFrame>& frame) {
    auto impl = std::make_unique<TOFFrame::Impl>();
    if (!streaming && singleCapture() != 0) {
        KOVA_LOGE("Failed to capture single frame for grayscale pipeline");
        return kEAGAIN;
    }
    std::unique_lock<std::mutex> lock(grayscaleSink.mutex);
    if (!waitForFrame(grayscaleSink, lock)) {
        lock.unlock();
        KOVA_LOGE("Timeout waiting for grayscale frame");
        return kETIMEDOUT;
    }
    grayscaleSink.frameReady = false;
    if (!grayscaleSink.grayscale) {
        KOVA_LOGE("Incomplete grayscale frame");
        return kEINVAL;
    }
    impl->grayscale = grayscaleSink.grayscale;
    const size_t width = impl->grayscale->width;
    const size_t height = impl->grayscale->height;
    return deliver(frame, std::move(impl), width, height);
}

int TOFCam::Impl::captureDcs(std::unique_ptr<TOFFrame>& frame) {
    auto impl = std::make_unique<TOFFrame::Impl>();
    if (!streaming && singleCapture() != 0) {
        KOVA_LOGE("Failed to capture single frame for DCS pipelines");
        return kEAGAIN;
    }
    std::unique_lock<std::mutex> lock(dcsSink.mutex);
    if (!waitForFrame(dcsSink, lock)) {
        lock.unlock();
        KOVA_LOGE("Timeout waiting for DCS frame");
        return kETIMEDOUT;
    }
    dcsSink.frameReady = false;
    if (!dcsSink.dcs[0]) {
        KOVA_LOGE("Incomplete DCS frame");
        return kEINVAL;
    }
    for (size_t i = 0; i < 4; ++i) impl->dcs[i] = dcsSink.dcs[i];
    const size_t width = dcsSink.dcs[0]->width;
    const size_t height = dcsSink.dcs[0]->height;
    return deliver(frame, std::move(impl), width, height);
}

int TOFCam::Impl::captureFrame(std::unique_ptr<TOFFrame>& frame) {
    if (!sensorSource) {
        KOVA_LOGE("Sensor not opened. Please call open() before capturing frames.");
        return kEINVAL;
    }
    const AcquisitionMode mode = acquisitionMode;
    if (!isValidMode(static_cast<uint8_t>(mode))) {
        KOVA_LOGE("Unsupported acquisition mode: %d", static_cast<int>(mode));
        return kEINVAL;
    }
    if (!pipeline) return noPipeline();
    switch (mode) {
        case AcquisitionMode::DIST_AMP: return captureDistanceAmplitudePipelines(frame, distAmpSink);
        case AcquisitionMode::DIST_AMP_HDR: return captureDistanceAmplitudePipelines(frame, hdrSink);
        case AcquisitionMode::GRAYSCALE: return captureGrayscale(frame);
        default: return captureDcs(frame);
    }
}

TOFCam::TOFCam(TOFSensor sensor) {
    guardApi("TOFCam", [&] {
        registerCalibrationProviders();
        if (sensor == TOFSensor::autodetect) sensor = detectSensor();
        impl_ = std::make_unique<Impl>();
        impl_->tapOwner = this;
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
    TOFFrame::Impl::frameCounter = 0;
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
    return kEINVAL;
}
}  // namespace

int TOFCam::open() {
    if (!impl_) return missingCamera();
    return guardApi("open", [&] { return impl_->open(); });
}

int TOFCam::close() {
    if (!impl_) return 0;
    guardApi("close", [&] { return impl_->close(); });
    return 0;
}

int TOFCam::startStream() {
    if (!impl_) return kEAGAIN;
    return guardApi("startStream", [&] { return impl_->startStream(); });
}

int TOFCam::stopStream() {
    if (!impl_) return kEAGAIN;
    return guardApi("stopStream", [&] { return impl_->stopStream(); });
}

int TOFCam::setControl(ControlID id, int value) {
    if (!impl_) return missingCamera();
    return guardApi("setControl", [&] { return impl_->setControl(id, value); });
}

int TOFCam::getControl(ControlID id, int& value) {
    if (!impl_) return missingCamera();
    return guardApi("getControl", [&] { return impl_->getControl(id, value); });
}

int TOFCam::captureFrame(std::unique_ptr<TOFFrame>& frame) {
    if (!impl_) return missingCamera();
    const int r = guardApi("captureFrame", [&] { return impl_->captureFrame(frame); });
    if (r == 0 && frame) kova_detail::notifyCaptured(this, *frame);
    return r;
}

}  // namespace kova
