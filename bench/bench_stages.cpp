// One benchmark per stage class a graph uses, fed by free-standing sources: a table of
// stages, each with the images its inputs get, and one loop that runs them all.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchCalibration.h"
#include "BenchCommon.h"
#include "camera/PhaseConversion.h"
#include "filters/Interference.h"
#include "filters/KalmanFilter.h"
#include "filters/KernelFilter.h"
#include "filters/TemporalFilter.h"
#include "framework/platform/logging.h"
#include "sensor/KOVASources.h"
#include "stages/DcsArithmetic.h"
#include "stages/ErrorMasks.h"
#include "stages/GrayscaleCompensation.h"
#include "stages/PhaseCompensation.h"

namespace {

// Output is set before listeners are notified, so they read the new value.
template <typename T>
void feed(Source<T>& src, const std::shared_ptr<T>& value) {
    src.output = value;
    src.notifyListeners();
}

// Shifts 0..8000 down by 4000 into signed values from -4000 to 4000, spread around zero like DCS
// differences.
std::shared_ptr<Image<short>> randomDiff(uint32_t seed) {
    auto u = bench::randomImage(seed, 0, 8000);
    auto img = Image<short>::create(u->width, u->height);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = static_cast<short>(u->data[i] - 4000);
    return img;
}

// Uses the full 16-bit range, so every phase value is possible.
std::shared_ptr<Image<PhaseType<unsigned short>>> randomPhase(uint32_t seed) {
    auto u = bench::randomImage(seed, 0, 65535);
    auto img = Image<PhaseType<unsigned short>>::create(u->width, u->height);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i].value = u->data[i];
    return img;
}

void finish(benchmark::State& state, long faultsBefore) {
    // Minor faults since faultsBefore, divided by the iteration count.
    state.counters["page_faults_per_frame"] = benchmark::Counter(
        static_cast<double>(bench::minorFaults() - faultsBefore) / static_cast<double>(state.iterations()));
}

// A stage with a source for each input. Every run feeds each input its next image in
// turn, in the order the inputs were added.
class Rig {
public:
    Rig() = default;
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
    // Sources go before the stage, the calibration last.
    ~Rig() {
        while (!held_.empty()) held_.pop_back();
    }

    template <typename T>
    T& hold(std::shared_ptr<T> p) {
        held_.push_back(p);
        return *p;
    }
    template <typename S, typename... Args>
    S& stage(Args&&... args) {
        return hold(std::make_shared<S>(std::forward<Args>(args)...));
    }
    template <typename T>
    void feed(Input<T>& input, std::vector<std::shared_ptr<T>> frames) {
        // The lambda captures src by reference; this is sound because the Rig holds the source. n
        // counts runs, so one frame repeats every run and two frames alternate.
        Source<T>& src = connect(input);
        steps_.push_back(
            [&src, frames = std::move(frames), n = size_t{0}]() mutable { ::feed(src, frames[n++ % frames.size()]); });
    }
    // An input fed once, before the runs (a persistent input, or a filter's first frame).
    template <typename T>
    void once(Input<T>& input, std::shared_ptr<T> value) {
        ::feed(connect(input), value);
    }
    template <typename T, size_t N>
    void feedEach(std::array<Input<T>, N>& inputs, const std::array<std::shared_ptr<T>, N>& images) {
        // Each input gets its own list of one image, so it receives the same image on every run.
        for (size_t k = 0; k < N; ++k) feed(inputs[k], {images[k]});
    }

    void run() {
        // Steps run in the order they were added; for Subtract, the minuend is fed before the
        // subtrahend.
        for (auto& step : steps_) step();
    }

private:
    template <typename T>
    Source<T>& connect(Input<T>& input) {
        for (auto& [in, src] : sources_)
            if (in == &input) return *static_cast<Source<T>*>(src);
        auto& src = hold(std::make_shared<Source<T>>());
        input.registerDependency(&src);
        sources_.emplace_back(&input, &src);
        return src;
    }

    std::vector<std::shared_ptr<void>> held_;
    // Pairs of input and source addresses with their types erased; connect casts a source back to
    // Source<T>, which matches because an input has a single T.
    std::vector<std::pair<const void*, void*>> sources_;
    std::vector<std::function<void()>> steps_;
};

void runStage(benchmark::State& state, const std::function<void(Rig&)>& build) {
    Rig rig;
    // The rig is built outside the timed loop, and the fault baseline is taken after building, so
    // setup is not measured.
    build(rig);
    const long faults = bench::minorFaults();
    for (auto _ : state) rig.run();
    finish(state, faults);
}

using Gray = std::shared_ptr<Image<unsigned short>>;

// DCS with a sprinkling of zero and full-scale samples.
Gray dcsWithClipping(uint32_t seed) {
    // Values from 4096 to 4200 become 4095, about 105 in 4201 or roughly 2.5 % of pixels; exact
    // zeros stay.
    auto img = bench::randomImage(seed, 0, 4200);
    for (size_t i = 0; i < img->pixelCount(); ++i)
        if (img->data[i] > 4095) img->data[i] = 4095;
    return img;
}

// A mask: mostly 0, some error codes.
Gray randomMask(uint32_t seed, unsigned short code) {
    auto img = bench::randomImage(seed, 0, 99);
    // Values 0..9 out of 0..99, so about 10 % of pixels carry the code and the rest are 0.
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = img->data[i] < 10 ? code : 0;
    return img;
}

// A distance image: a tilted plane with noise, in millimetres.
Gray distanceImage(uint32_t seed) {
    auto noise = bench::randomImage(seed, 0, 40);
    auto img = Image<unsigned short>::create(bench::kWidth, bench::kHeight);
    for (size_t y = 0; y < bench::kHeight; ++y)
        for (size_t x = 0; x < bench::kWidth; ++x) {
            const size_t i = y * bench::kWidth + x;
            // Pixel (0,0) is 800..840, and pixel (639,479) is 800 + 1917 + 958 plus noise, at most
            // 3715, which fits in 16 bits.
            img->data[i] = static_cast<unsigned short>(800 + 3 * x + 2 * y + noise->data[i]);
        }
    return img;
}

// Calibration from memory, so compensation stages do real work; lutSize entries.
void calibrate(Rig& rig, size_t lutSize = 256) {
    // The rig holds the calibration before any stage, so it is released last; lut.size is set
    // after registration and is read at the next fetch.
    rig.hold(std::make_shared<bench::MemoryCalibration>()).lut.size = lutSize;
}

template <typename S>
void phaseStage(Rig& rig) {
    calibrate(rig);
    rig.feed(rig.stage<S>(10000000u).phase, {randomPhase(7)});
}

template <typename S>
void grayStage(Rig& rig) {
    calibrate(rig);
    rig.feed(rig.stage<S>().in, {bench::randomImage(9, 1800, 4000)});
}

template <typename Filter>
void kernelFilter(Rig& rig) {
    auto& stage = rig.stage<Filter>();
    // Kernel filters are enabled explicitly before they get input.
    stage.setEnabled(true);
    rig.feed(stage.input, {distanceImage(32)});
}

struct StageCase {
    const char* name;  // as scripts/bench_table.py reads it
    std::function<void(Rig&)> build;
};

const StageCase kStages[] = {
    {"BM_Stage/Subtract/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<Subtract>();
         rig.feed(s.minuend, {bench::randomImage(1)});
         rig.feed(s.subtrahend, {bench::randomImage(2)});
     }},
    {"BM_Stage/Amplitude/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<Amplitude>();
         rig.feed(s.in0, {randomDiff(3)});
         rig.feed(s.in1, {randomDiff(4)});
     }},
    {"BM_Stage/Atan2CORDIC/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<Atan2CORDIC<short>>();
         rig.feed(s.y, {randomDiff(5)});
         rig.feed(s.x, {randomDiff(6)});
     }},
    {"BM_Stage/PhaseErrorLUTCompensation/640x480", phaseStage<PhaseErrorLUTCompensation>},
    // A finer table than 256 entries: the correction then depends on more than the top
    // byte of the phase and each pixel is looked up in the full 64K map.
    {"BM_StageVariant/PhaseErrorLUTCompensation_1024/640x480",
     [](Rig& rig) {
         calibrate(rig, 1024);
         rig.feed(rig.stage<PhaseErrorLUTCompensation>(10000000u).phase, {randomPhase(7)});
     }},
    {"BM_Stage/PhaseOffsetCompensation/640x480", phaseStage<PhaseOffsetCompensation>},
    {"BM_Stage/PhaseToDistance/640x480", phaseStage<PhaseToDistance>},
    {"BM_Stage/LinearTempCompensation/640x480",
     [](Rig& rig) {
         calibrate(rig);
         auto& s = rig.stage<LinearTempCompensation>(10000000u);
         rig.once(s.temperature, std::make_shared<float>(41.5f));
         rig.feed(s.phase, {randomPhase(8)});
     }},
    {"BM_Stage/DSNUCompensation/640x480", grayStage<DSNUCompensation>},
    {"BM_Stage/PRNUCompensation/640x480", grayStage<PRNUCompensation>},
    {"BM_Stage/Shift/640x480",
     [](Rig& rig) { rig.feed(rig.stage<Shift<unsigned short>>(4).input, {bench::randomImage(13, 0, 65535)}); }},
    // The kova310 readout: two half-height halves side by side.
    {"BM_Stage/SplitStack/640x480",
     [](Rig& rig) {
         rig.feed(rig.stage<SplitStack>().input,
                  {bench::randomImage(14, 100, 4000, 2 * bench::kWidth, bench::kHeight / 2)});
     }},
    {"BM_Stage/SaturationMask/640x480",
     [](Rig& rig) {
         rig.feedEach(rig.stage<SaturationMask<4>>().input,
                      {dcsWithClipping(15), dcsWithClipping(16), dcsWithClipping(17), dcsWithClipping(18)});
     }},
    {"BM_Stage/MergeErrorMasks/640x480",
     [](Rig& rig) {
         rig.feedEach(rig.stage<MergeErrorMasks<3>>().input,
                      {randomMask(19, PIXEL_ERROR_SATURATED), randomMask(20, PIXEL_ERROR_LOW_AMPLITUDE),
                       randomMask(21, PIXEL_ERROR_INTERFERENCE)});
     }},
    {"BM_Stage/ApplyErrorMask/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<ApplyErrorMask>();
         rig.feed(s.image, {bench::randomImage(22, 300, 8000)});
         rig.feed(s.mask, {randomMask(23, PIXEL_ERROR_SATURATED)});
     }},
    {"BM_Stage/ErrorToZero/640x480",
     [](Rig& rig) { rig.feed(rig.stage<ErrorToZero>().input, {bench::randomImage(24, 300, 65535)}); }},
    {"BM_Stage/HDRSelectionMask/640x480",
     [](Rig& rig) {
         auto saturated = bench::randomImage(27, 0, 4000);
         for (size_t i = 0; i < saturated->pixelCount(); ++i)
             if (saturated->data[i] > 3000) saturated->data[i] = PIXEL_ERROR_SATURATED;
         rig.feedEach(rig.stage<HDRSelectionMask<3>>().input,
                      {bench::randomImage(25, 0, 1000), bench::randomImage(26, 0, 2000), saturated});
     }},
    {"BM_Stage/Stitch/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<Stitch<3, unsigned short>>();
         rig.feed(s.selection, {bench::randomImage(28, 0, 2)});
         rig.feedEach(s.candidate, {bench::randomImage(29), bench::randomImage(30), bench::randomImage(31)});
     }},
    {"BM_Stage/MedianFilter3/640x480", kernelFilter<KernelFilter<tpx::kernels::MedianKernel<unsigned short, 3>>>},
    {"BM_Stage/AverageFilter3/640x480", kernelFilter<KernelFilter<tpx::kernels::AverageKernel<unsigned short, 3>>>},
    {"BM_Stage/EdgeFilter/640x480", kernelFilter<EdgeFilter>},
    // Two noisy frames of one scene in turn, so the filter blends most pixels.
    {"BM_Stage/TemporalFilter/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<TemporalFilter>();
         s.setEnabled(true);
         const Gray frames[2] = {distanceImage(33), distanceImage(34)};
         // The first frame is fed once and both frames then alternate through the same source, so
         // the first timed run already sees a new frame.
         rig.once(s.input, frames[1]);
         rig.feed(s.input, {frames[0], frames[1]});
     }},
    {"BM_Stage/KalmanFilter/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<KalmanFilter>();
         s.setEnabled(true);
         // Distance alternates between two frames while the amplitude repeats a single image.
         rig.feed(s.distance, {distanceImage(35), distanceImage(36)});
         rig.feed(s.amplitude, {bench::randomImage(37, 0, 2000)});
     }},
    // DCS whose pairwise sums sit around twice the dark level, some outside the band.
    {"BM_Stage/InterferenceMask/640x480",
     [](Rig& rig) {
         calibrate(rig);
         auto& s = rig.stage<InterferenceMask>();
         s.enabled = true;
         rig.feedEach(s.dcs, {bench::randomImage(38, 1700, 2400), bench::randomImage(39, 1700, 2400),
                              bench::randomImage(40, 1700, 2400), bench::randomImage(41, 1700, 2400)});
     }},
    {"BM_Stage/MinAmplitudeMask/640x480",
     [](Rig& rig) { rig.feed(rig.stage<MinAmplitudeMask>(100).amplitude, {bench::randomImage(42, 0, 2000)}); }},
    {"BM_Stage/Latch/640x480",
     [](Rig& rig) {
         auto& s = rig.stage<Latch<unsigned short>>(true);
         rig.feed(s.values, {distanceImage(43), distanceImage(44)});
         rig.feed(s.mask, {randomMask(45, PIXEL_ERROR_INTERFERENCE)});
     }},
};

// Registers every table entry during static initialisation. Capturing c by reference is sound
// because kStages has static storage.
[[maybe_unused]] const bool kRegistered = [] {
    for (const StageCase& c : kStages)
        benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { runStage(state, c.build); });
    return true;
}();

// What captureFrame does to the phase image: a new float image in radians.
void BM_SinkPhaseConversion(benchmark::State& state) {
    auto phase = randomPhase(46);
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        // The image is created inside the loop, so its allocation and page faults are part of the
        // measurement.
        auto radians = Image<float>::create(phase->width, phase->height);
        phaseToRadians(phase->data, radians->data, radians->pixelCount());
        benchmark::DoNotOptimize(radians->data);
        benchmark::ClobberMemory();
    }
    finish(state, faults);
}
BENCHMARK(BM_SinkPhaseConversion)->Name("BM_Stage/SinkPhaseConversion/640x480");

// Keeps the library quiet while benchmarks run.
struct QuietLog {
    // A global object, so its constructor sets the log level before main, and before any benchmark
    // runs.
    QuietLog() { tpx::platform::setLogLevel(tpx::platform::ERROR); }
} quiet;

}  // namespace
