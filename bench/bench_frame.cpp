// Whole frames: the pipelines' graphs fed from free-standing sources, and capture end
// to end through TOFCam from the virtual camera.
#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchCalibration.h"
#include "BenchCommon.h"
#include "camera/AppSinks.h"
#include "camera/PipelineFactory.h"
#include "kova/TOFCam.h"
#include "kova/TOFFrame.h"
#include "kova/VirtualCamera.h"
#include "sensor/KOVASensorSourceIF.h"

namespace {

using kova::AcquisitionMode;
using kova::ControlID;

// Stands in for a chip source: its outputs are plain sources the benchmark publishes.
class BenchSensorSource : public KOVASensorSourceIF {
public:
    // Streaming calls all succeed without doing anything; frames arrive only through publish().
    int setupStreaming() override { return 0; }
    int fetchNext() override { return 0; }
    int captureNext(bool) override { return 0; }
    int stopStreaming() override { return 0; }
    // Stores the acquisition mode and accepts the modulation frequency without effect; every other
    // control is refused with -1.
    int setControl(ControlID id, int value) override {
        if (id == ControlID::ACQUISITION_MODE) {
            mode = static_cast<AcquisitionMode>(value);
            return 0;
        }
        return id == ControlID::MODULATION_FREQUENCY_HZ ? 0 : -1;
    }
    int getControl(ControlID id, int& value) override {
        if (id == ControlID::MODULATION_FREQUENCY_HZ) {
            // The only control that can be read, always 10000000, the same frequency the stage
            // benchmarks give their compensation stages.
            value = 10000000;
            return 0;
        }
        return -1;
    }
    int setFormat(const VideoFormat&) override { return 0; }
    int getFormat(VideoFormat&) override { return 0; }
    // Indices 0 to 11 map to the twelve DCS sources; any higher index yields nullptr.
    Source<Image<unsigned short>>* getDCSSource(size_t index) override { return index < 12 ? &dcs[index] : nullptr; }
    Source<Image<unsigned short>>* getGrayscaleSource() override { return &grayscale; }
    Source<float>* getTemperatureSource() override { return &temperature; }

    // One frame set, as a chip source publishes it: the temperature, then each image.
    void publish(const std::vector<std::shared_ptr<Image<unsigned short>>>& images, bool gray) {
        temperature.output = std::make_shared<float>(41.5f);
        temperature.notifyListeners();
        for (size_t i = 0; i < images.size(); ++i) {
            // In grayscale mode every image goes to the one grayscale source, one notification per
            // image.
            Source<Image<unsigned short>>& src = gray ? grayscale : dcs[i];
            src.output = images[i];
            src.notifyListeners();
        }
    }

    AcquisitionMode mode = AcquisitionMode::DIST_AMP;
    std::array<Source<Image<unsigned short>>, 12> dcs;
    Source<Image<unsigned short>> grayscale;
    Source<float> temperature;
};

// refs is declared last, so it is initialised after the four sinks it refers to; moving it above
// them would bind it to unconstructed members.
struct Sinks {
    DistAmpSink<4> distAmp;
    DistAmpSink<12> hdr;
    GrayscaleSink grayscale;
    DcsSink<4> dcs;
    CameraSinks refs{distAmp, hdr, grayscale, dcs};
};

// Builds the pipeline for `mode` on the fake source, applies each control in order, and skips on
// the first failure. calibration is declared first, so it is destroyed last and stays registered
// for the pipeline's whole life.
void frame(benchmark::State& state, AcquisitionMode mode, std::vector<std::pair<ControlID, int>> controls) {
    bench::MemoryCalibration calibration;
    BenchSensorSource source;
    Sinks sinks;
    std::unique_ptr<Pipeline> pipeline;
    if (createPipeline(static_cast<uint8_t>(mode), source, sinks.refs, pipeline) != 0) {
        state.SkipWithError("no pipeline");
        return;
    }
    for (const auto& [id, value] : controls) {
        if (pipeline->setControl(id, value) != 0) {
            state.SkipWithError("control refused");
            return;
        }
    }

    const bool gray = mode == AcquisitionMode::GRAYSCALE;
    // Images per set: 1 for grayscale, 12 for DIST_AMP_HDR, 4 otherwise.
    const size_t count = gray ? 1 : (mode == AcquisitionMode::DIST_AMP_HDR ? 12 : 4);
    // Two sets in turn, so the temporal filters see a changing scene.
    std::vector<std::shared_ptr<Image<unsigned short>>> sets[2];
    // DCS seeds are 200 + 16*s + i, so set 0 uses 200..211 and set 1 uses 216..227; the two sets
    // never share an image, even with 12 per set.
    for (uint32_t s = 0; s < 2; ++s)
        for (size_t i = 0; i < count; ++i)
            sets[s].push_back(gray ? bench::randomImage(100 + s, 1800, 4000)
                                   : bench::randomImage(static_cast<uint32_t>(200 + 16 * s + i), 100, 4000));
    // Warm-up: the stateful filters initialise on their first frame.
    source.publish(sets[1], gray);
    size_t n = 0;
    // Taken after the warm-up, so allocations on the first frame are not counted.
    const long faults = bench::minorFaults();
    // n++ & 1 alternates sets 0, 1, 0, ...; because the warm-up used set 1, the first timed frame
    // already differs from the one before it.
    for (auto _ : state) source.publish(sets[n++ & 1], gray);
    // Faults per iteration, for example 480 faults over 1200 frames gives 0.4.
    state.counters["page_faults_per_frame"] = benchmark::Counter(static_cast<double>(bench::minorFaults() - faults) /
                                                                 static_cast<double>(state.iterations()));
}

// One thread, CPU time: the one pass against the stage graph on the same frames; then
// two threads sharing each frame, wall time.
void BM_FrameDistAmp(benchmark::State& state) {
    frame(state, AcquisitionMode::DIST_AMP, {{ControlID::PROCESSING_THREADS, 1}});
}
BENCHMARK(BM_FrameDistAmp)->Name("BM_Frame/DIST_AMP/640x480");

void BM_FrameGraphDistAmp(benchmark::State& state) {
    // Turning fused processing off makes the same frames go through the stage graph for
    // comparison.
    frame(state, AcquisitionMode::DIST_AMP,
          {{ControlID::PROCESSING_THREADS, 1}, {ControlID::FUSED_PROCESSING_ENABLE, 0}});
}
BENCHMARK(BM_FrameGraphDistAmp)->Name("BM_FrameGraph/DIST_AMP/640x480");

void BM_FrameThreadsDistAmp(benchmark::State& state) {
    frame(state, AcquisitionMode::DIST_AMP, {{ControlID::PROCESSING_THREADS, 2}});
}
// Wall time is reported because the calling thread's CPU time leaves out the second worker.
BENCHMARK(BM_FrameThreadsDistAmp)->Name("BM_FrameThreads/DIST_AMP/2/640x480")->UseRealTime();

void BM_FrameAllFilters(benchmark::State& state) {
    // Every optional filter and interference detection enabled on one thread, to measure their
    // combined cost.
    frame(state, AcquisitionMode::DIST_AMP,
          {{ControlID::PROCESSING_THREADS, 1},
           {ControlID::MEDIAN_FILTER_ENABLE, 1},
           {ControlID::AVERAGE_FILTER_ENABLE, 1},
           {ControlID::TEMPORAL_FILTER_ENABLE, 1},
           {ControlID::KALMAN_FILTER_ENABLE, 1},
           {ControlID::EDGE_FILTER_ENABLE, 1},
           {ControlID::INTERFERENCE_DETECTION_ENABLE, 1}});
}
BENCHMARK(BM_FrameAllFilters)->Name("BM_Frame/DIST_AMP_AllFilters/640x480");

void BM_FrameHDR(benchmark::State& state) {
    frame(state, AcquisitionMode::DIST_AMP_HDR, {{ControlID::PROCESSING_THREADS, 1}});
}
BENCHMARK(BM_FrameHDR)->Name("BM_Frame/DIST_AMP_HDR/640x480");

void BM_FrameGraphHDR(benchmark::State& state) {
    frame(state, AcquisitionMode::DIST_AMP_HDR,
          {{ControlID::PROCESSING_THREADS, 1}, {ControlID::FUSED_PROCESSING_ENABLE, 0}});
}
BENCHMARK(BM_FrameGraphHDR)->Name("BM_FrameGraph/DIST_AMP_HDR/640x480");

void BM_FrameThreadsHDR(benchmark::State& state) {
    frame(state, AcquisitionMode::DIST_AMP_HDR, {{ControlID::PROCESSING_THREADS, 2}});
}
BENCHMARK(BM_FrameThreadsHDR)->Name("BM_FrameThreads/DIST_AMP_HDR/2/640x480")->UseRealTime();

// No controls, so the thread count stays as the pipeline was created.
void BM_FrameGrayscale(benchmark::State& state) { frame(state, AcquisitionMode::GRAYSCALE, {}); }
BENCHMARK(BM_FrameGrayscale)->Name("BM_Frame/GRAYSCALE/640x480");

// CPU time of all threads in the process, in seconds.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Streaming from the virtual camera, frames taken as fast as they come. The time is
// the CPU time of the whole process (driver emulation, streaming thread, caller) per
// captured frame; library_cpu_us_per_frame leaves out the emulation's own work
// (rendering and filling the driver buffers, which a sensor does by DMA).
void BM_CaptureDistAmp(benchmark::State& state) {
    kova::VirtualCameraOptions options;
    options.model = kova::TOFSensor::kova320;
    options.width = static_cast<uint32_t>(bench::kWidth);
    options.height = static_cast<uint32_t>(bench::kHeight);
    options.noise = false;
    options.frameTimeMs = 0;
    kova::VirtualCamera vcam(options);
    kova::TOFCam cam(kova::TOFSensor::kova320);
    std::unique_ptr<kova::TOFFrame> frame;
    // Skips if the virtual camera could not be installed or the camera fails to open or start.
    if (!vcam.installed() || cam.open() != 0 || cam.startStream() != 0) {
        state.SkipWithError("virtual camera capture failed");
        return;
    }
    // Warm-up: enough frames for every image buffer of the steady state to exist.
    for (int i = 0; i < 10; ++i) {
        if (cam.captureFrame(frame) != 0) {
            state.SkipWithError("virtual camera capture failed");
            return;
        }
    }
    // Every baseline is read after the warm-up and right before timing, so setup work stays out of
    // the counters.
    const long faults = bench::minorFaults();
    const uint64_t triggers = vcam.triggerCount();
    const uint64_t emulationStart = vcam.emulationCpuNs();
    const auto wallStart = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        if (cam.captureFrame(frame) != 0) {
            state.SkipWithError("capture failed");
            break;
        }
        // Reading the distance data keeps the capture from being optimised away.
        benchmark::DoNotOptimize(frame->getData<uint16_t>(kova::FrameType::DISTANCE, 0));
    }
    const double cpu = processCpuSeconds() - cpuStart;
    const double emulation = static_cast<double>(vcam.emulationCpuNs() - emulationStart) * 1e-9;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const auto frames = static_cast<double>(state.iterations());
    // Above 1 when the streaming thread processed frames the caller never took.
    const auto sets = static_cast<double>(vcam.triggerCount() - triggers);
    frame.reset();
    cam.stopStream();
    state.counters["sets_per_frame"] = benchmark::Counter(sets / frames);
    // Guarded so a zero wall time gives 0 fps rather than a division by zero.
    state.counters["fps"] = benchmark::Counter(wall > 0 ? frames / wall : 0.0);
    state.counters["cpu_us_per_frame"] = benchmark::Counter(cpu * 1e6 / frames);
    // For example, 5 ms of process CPU with 2 ms of emulation over 100 frames gives 30
    // microseconds per frame.
    state.counters["library_cpu_us_per_frame"] = benchmark::Counter((cpu - emulation) * 1e6 / frames);
    state.counters["page_faults_per_frame"] =
        benchmark::Counter(static_cast<double>(bench::minorFaults() - faults) / frames);
}
// MeasureProcessCPUTime makes the reported CPU time cover the streaming and emulation threads too,
// not only the caller.
BENCHMARK(BM_CaptureDistAmp)->Name("BM_Capture/DIST_AMP/640x480")->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
