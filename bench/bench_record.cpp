// Recording and replay: the recorder's write path against plain write() of the same
// bytes to the same directory, replay against live capture, and capture with and
// without a recorder attached.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchCommon.h"
#include "camera/CameraTap.h"
#include "kova/Recorder.h"
#include "kova/ReplayCamera.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "sensor/FrameTap.h"
#include "virtual/SensorModel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ScratchDir {
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova-bench-rec-XXXXXX";
        if (::mkdtemp(templ.data())) path = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Writes `total` bytes in `piece`-sized write() calls: the floor of any recorder.
// Adds the process CPU time it took to `cpu`.
double writeFloorSeconds(const std::string& path, uint64_t total, size_t piece, double& cpu) {
    std::vector<uint8_t> buffer(piece, 0x5A);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 0.0;
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    for (uint64_t left = total; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece));
        if (::write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) break;
        left -= n;
    }
    ::close(fd);
    const double s = seconds(start, Clock::now());
    cpu += processCpuSeconds() - cpuStart;
    std::filesystem::remove(path);
    return s;
}

// The recorder fed straight through its camera hook with the virtual camera's noisy
// DIST_AMP driver frames; time from start() to the file closed.
void record(benchmark::State& state, bool zstd) {
    ScratchDir dir;
    kova::vcam::SensorConfig sc;
    sc.model = kova::TOFSensor::kova320;
    sc.width = static_cast<uint32_t>(bench::kWidth);
    sc.height = static_cast<uint32_t>(bench::kHeight);
    sc.calibrationFrequencies = {10000000};
    kova::vcam::SensorModel model(sc);
    kova::vcam::Exposure exposure;
    std::vector<std::vector<kova::vcam::FramePtr>> sets;
    for (int i = 0; i < 4; ++i) sets.push_back(model.render(exposure));

    kova_detail::TapSetInfo info;
    info.model = kova::TOFSensor::kova320;
    info.format = {sc.width, sc.height, sc.width * 2, sc.width * sc.height * 2};
    info.driverType = 0;
    info.frequencyHz = 10000000;
    info.exposureUs = 500;
    info.gain = 1;
    info.temperature = 35.0f;
    info.frames = 4;
    const uint64_t rawPerSet = uint64_t{4} * info.format.imageSize;

    uint64_t fileBytes = 0, rawBytes = 0, dropped = 0;
    double recordSeconds = 0.0, recordCpu = 0.0, floorCpu = 0.0;
    // The floor is written before and after the recording and averaged: on a shared
    // machine the page cache and the other load drift during a run.
    const uint64_t expected = static_cast<uint64_t>(state.max_iterations) * rawPerSet;
    const double floorBefore = writeFloorSeconds(dir.path + "/floor.bin", expected, size_t{4} << 20, floorCpu);
    {
        kova::TOFCam cam(kova::TOFSensor::kova320);  // its tap only; never opened
        kova::RecorderOptions o;
        o.zstd = zstd;
        kova::Recorder recorder(cam, dir.path + "/bench.mcap", o);
        const double cpuStart = processCpuSeconds();
        const auto start = Clock::now();
        if (recorder.start() != 0) {
            state.SkipWithError("recorder did not start");
            return;
        }
        auto hook = kova_detail::frameTapOf(cam)->observer();
        uint64_t fed = 0;
        for (auto _ : state) {
            hook->setBegins(info);
            const auto& frames = sets[fed % sets.size()];
            for (size_t k = 0; k < frames.size(); ++k) {
                kova_detail::TapFrame f;
                f.data = frames[k]->data();
                f.width = sc.width;
                f.height = sc.height;
                f.slot = k;
                hook->driverFrame(f);
            }
            hook->setEnds(true);
            ++fed;
            // Measure the writer, not the queue: keep it from dropping.
            while (fed > recorder.stats().setsWritten + recorder.stats().setsDropped + 8) std::this_thread::yield();
        }
        hook.reset();
        recorder.stop();
        recordSeconds = seconds(start, Clock::now());
        recordCpu = processCpuSeconds() - cpuStart;
        fileBytes = recorder.stats().bytesWritten;
        dropped = recorder.stats().setsDropped;
        rawBytes = rawPerSet * (fed - dropped);
    }
    std::filesystem::remove(dir.path + "/bench.mcap");
    const double floorAfter = writeFloorSeconds(dir.path + "/floor.bin", fileBytes, size_t{4} << 20, floorCpu);
    // Seconds per byte of the two floor runs, for the recording's size.
    const double floor =
        fileBytes && expected
            ? 0.5 * (floorBefore / static_cast<double>(expected) + floorAfter / static_cast<double>(fileBytes)) *
                  static_cast<double>(fileBytes)
            : 0.0;
    const double floorCpuPerByte = floorCpu / static_cast<double>(expected + fileBytes);
    state.counters["bytes_per_second"] = benchmark::Counter(recordSeconds > 0 ? fileBytes / recordSeconds : 0.0);
    state.counters["floor_bytes_per_second"] = benchmark::Counter(floor > 0 ? fileBytes / floor : 0.0);
    state.counters["x_write_floor"] = benchmark::Counter(floor > 0 ? recordSeconds / floor : 0.0);
    // CPU time of the whole process against write()'s, which the other load on a shared
    // machine disturbs less than wall time.
    state.counters["cpu_x_write_floor"] =
        benchmark::Counter(floorCpuPerByte > 0 ? recordCpu / (floorCpuPerByte * static_cast<double>(fileBytes)) : 0.0);
    state.counters["file_fraction_of_raw"] =
        benchmark::Counter(rawBytes ? static_cast<double>(fileBytes) / static_cast<double>(rawBytes) : 0.0);
    state.counters["sets_dropped"] = benchmark::Counter(static_cast<double>(dropped));
}

void BM_RecordNone(benchmark::State& state) { record(state, false); }
BENCHMARK(BM_RecordNone)->Name("BM_Record/DIST_AMP/640x480/none")->Iterations(200)->UseRealTime();
void BM_RecordZstd(benchmark::State& state) { record(state, true); }
BENCHMARK(BM_RecordZstd)->Name("BM_Record/DIST_AMP/640x480/zstd")->Iterations(200)->UseRealTime();

kova::VirtualCameraOptions virtualOptions(int frameTimeMs) {
    kova::VirtualCameraOptions options;
    options.model = kova::TOFSensor::kova320;
    options.width = static_cast<uint32_t>(bench::kWidth);
    options.height = static_cast<uint32_t>(bench::kHeight);
    options.frameTimeMs = frameTimeMs;
    return options;
}

// Streams `cam` as fast as frames come, after a warm-up.
void streamFrames(benchmark::State& state, kova::TOFCam& cam) {
    std::unique_ptr<kova::TOFFrame> frame;
    if (cam.open() != 0 || cam.startStream() != 0) {
        state.SkipWithError("camera did not start");
        return;
    }
    for (int i = 0; i < 5; ++i) {
        if (cam.captureFrame(frame) != 0) {
            state.SkipWithError("capture failed");
            return;
        }
    }
    const auto start = Clock::now();
    timespec cpu0{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    for (auto _ : state) {
        if (cam.captureFrame(frame) != 0) {
            state.SkipWithError("capture failed");
            break;
        }
        benchmark::DoNotOptimize(frame->getData<uint16_t>(kova::FrameType::DISTANCE, 0));
    }
    const double wall = seconds(start, Clock::now());
    timespec cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    const double cpu =
        static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + 1e-9 * static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec);
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fps"] = benchmark::Counter(wall > 0 ? frames / wall : 0.0);
    state.counters["cpu_us_per_frame"] = benchmark::Counter(frames > 0 ? cpu * 1e6 / frames : 0.0);
    frame.reset();
    cam.stopStream();
}

// The virtual camera of BM_Capture recorded, then replayed in a loop as fast as captured.
// That camera delivers the same (cached) set every time; a one-set recording keeps the
// replay's frames as warm, so the two differ only in where frames come from. With
// sixteen sets the frames come from memory each time, as in a long replay.
void replaySets(benchmark::State& state, int sets) {
    ScratchDir dir;
    const std::string file = dir.path + "/replay.mcap";
    {
        kova::VirtualCameraOptions options = virtualOptions(0);
        options.noise = false;
        kova::VirtualCamera vcam(options);
        kova::TOFCam cam(kova::TOFSensor::kova320);
        kova::Recorder recorder(cam, file);
        if (!vcam.installed() || cam.open() != 0 || recorder.start() != 0) {
            state.SkipWithError("recording failed");
            return;
        }
        std::unique_ptr<kova::TOFFrame> frame;
        for (int i = 0; i < sets; ++i) cam.captureFrame(frame);
    }
    kova::ReplayOptions ro;
    ro.loop = true;
    kova::ReplayCamera replay(file, ro);
    if (!replay.installed()) {
        state.SkipWithError("replay failed");
        return;
    }
    kova::TOFCam cam;
    streamFrames(state, cam);
}
void BM_Replay(benchmark::State& state) { replaySets(state, 1); }
BENCHMARK(BM_Replay)->Name("BM_Replay/DIST_AMP/640x480")->MeasureProcessCPUTime()->UseRealTime();
void BM_ReplayLong(benchmark::State& state) { replaySets(state, 16); }
BENCHMARK(BM_ReplayLong)->Name("BM_Replay/DIST_AMP/640x480/16sets")->MeasureProcessCPUTime()->UseRealTime();

// The live camera at its realistic frame time, with and without a recorder writing
// every set: recording must not lower the frame rate.
void capturePaced(benchmark::State& state, bool recording) {
    ScratchDir dir;
    kova::VirtualCamera vcam(virtualOptions(-1));
    kova::TOFCam cam(kova::TOFSensor::kova320);
    kova::Recorder recorder(cam, dir.path + "/paced.mcap");
    if (!vcam.installed() || (recording && recorder.start() != 0)) {
        state.SkipWithError("setup failed");
        return;
    }
    streamFrames(state, cam);
    recorder.stop();
    state.counters["sets_recorded"] = benchmark::Counter(static_cast<double>(recorder.stats().setsWritten));
    state.counters["sets_dropped"] = benchmark::Counter(static_cast<double>(recorder.stats().setsDropped));
}
void BM_CapturePaced(benchmark::State& state) { capturePaced(state, false); }
BENCHMARK(BM_CapturePaced)->Name("BM_CapturePaced/DIST_AMP/640x480")->Iterations(60)->UseRealTime();
void BM_CapturePacedRecording(benchmark::State& state) { capturePaced(state, true); }
BENCHMARK(BM_CapturePacedRecording)->Name("BM_CapturePaced/DIST_AMP/640x480/recording")->Iterations(60)->UseRealTime();

}  // namespace
