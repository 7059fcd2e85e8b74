// One benchmark per stage class a graph uses, fed by free-standing sources.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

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

template <typename T>
void feed(Source<T>& src, const std::shared_ptr<T>& value) {
    src.output = value;
    src.notifyListeners();
}

std::shared_ptr<Image<short>> randomDiff(uint32_t seed) {
    auto u = bench::randomImage(seed, 0, 8000);
    auto img = Image<short>::create(u->width, u->height);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = static_cast<short>(u->data[i] - 4000);
    return img;
}

std::shared_ptr<Image<PhaseType<unsigned short>>> randomPhase(uint32_t seed) {
    auto u = bench::randomImage(seed, 0, 65535);
    auto img = Image<PhaseType<unsigned short>>::create(u->width, u->height);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i].value = u->data[i];
    return img;
}

void finish(benchmark::State& state, long faultsBefore) {
    state.counters["page_faults_per_frame"] =
        benchmark::Counter(static_cast<double>(bench::minorFaults() - faultsBefore) / static_cast<double>(state.iterations()));
}

void BM_Subtract(benchmark::State& state) {
    Subtract stage;
    Source<Image<unsigned short>> a, b;
    stage.minuend.registerDependency(&a);
    stage.subtrahend.registerDependency(&b);
    auto ia = bench::randomImage(1), ib = bench::randomImage(2);
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(a, ia);
        feed(b, ib);
    }
    finish(state, faults);
}
BENCHMARK(BM_Subtract)->Name("BM_Stage/Subtract/640x480");

void BM_Amplitude(benchmark::State& state) {
    Amplitude stage;
    Source<Image<short>> a, b;
    stage.in0.registerDependency(&a);
    stage.in1.registerDependency(&b);
    auto ia = randomDiff(3), ib = randomDiff(4);
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(a, ia);
        feed(b, ib);
    }
    finish(state, faults);
}
BENCHMARK(BM_Amplitude)->Name("BM_Stage/Amplitude/640x480");

void BM_Atan2CORDIC(benchmark::State& state) {
    Atan2CORDIC<short> stage;
    Source<Image<short>> y, x;
    stage.y.registerDependency(&y);
    stage.x.registerDependency(&x);
    auto iy = randomDiff(5), ix = randomDiff(6);
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(y, iy);
        feed(x, ix);
    }
    finish(state, faults);
}
BENCHMARK(BM_Atan2CORDIC)->Name("BM_Stage/Atan2CORDIC/640x480");

template <typename StageT, size_t LutSize = 256>
void phaseStage(benchmark::State& state) {
    bench::MemoryCalibration calibration;
    calibration.lut.size = LutSize;
    StageT stage(10000000u);
    Source<Image<PhaseType<unsigned short>>> src;
    stage.phase.registerDependency(&src);
    auto phase = randomPhase(7);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, phase);
    finish(state, faults);
}
BENCHMARK(phaseStage<PhaseErrorLUTCompensation>)->Name("BM_Stage/PhaseErrorLUTCompensation/640x480");

// A finer table than 256 entries: the correction then depends on more than the top
// byte of the phase and each pixel is looked up in the full 64K map.
BENCHMARK_TEMPLATE(phaseStage, PhaseErrorLUTCompensation, 1024)
    ->Name("BM_StageVariant/PhaseErrorLUTCompensation_1024/640x480");
BENCHMARK(phaseStage<PhaseOffsetCompensation>)->Name("BM_Stage/PhaseOffsetCompensation/640x480");
BENCHMARK(phaseStage<PhaseToDistance>)->Name("BM_Stage/PhaseToDistance/640x480");

void BM_LinearTemp(benchmark::State& state) {
    bench::MemoryCalibration calibration;
    LinearTempCompensation stage(10000000u);
    Source<Image<PhaseType<unsigned short>>> src;
    Source<float> temperature;
    stage.phase.registerDependency(&src);
    stage.temperature.registerDependency(&temperature);
    feed(temperature, std::make_shared<float>(41.5f));
    auto phase = randomPhase(8);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, phase);
    finish(state, faults);
}
BENCHMARK(BM_LinearTemp)->Name("BM_Stage/LinearTempCompensation/640x480");

template <typename StageT>
void grayStage(benchmark::State& state) {
    bench::MemoryCalibration calibration;
    StageT stage;
    Source<Image<unsigned short>> src;
    stage.in.registerDependency(&src);
    auto gray = bench::randomImage(9, 1800, 4000);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, gray);
    finish(state, faults);
}
BENCHMARK(grayStage<DSNUCompensation>)->Name("BM_Stage/DSNUCompensation/640x480");
BENCHMARK(grayStage<PRNUCompensation>)->Name("BM_Stage/PRNUCompensation/640x480");

void BM_Shift(benchmark::State& state) {
    Shift<unsigned short> stage(4);
    Source<Image<unsigned short>> src;
    stage.input.registerDependency(&src);
    auto raw = bench::randomImage(13, 0, 65535);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, raw);
    finish(state, faults);
}
BENCHMARK(BM_Shift)->Name("BM_Stage/Shift/640x480");

// The kova310 readout: two half-height halves side by side.
void BM_SplitStack(benchmark::State& state) {
    SplitStack stage;
    Source<Image<unsigned short>> src;
    stage.input.registerDependency(&src);
    auto raw = bench::randomImage(14, 100, 4000, 2 * bench::kWidth, bench::kHeight / 2);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, raw);
    finish(state, faults);
}
BENCHMARK(BM_SplitStack)->Name("BM_Stage/SplitStack/640x480");

// Feeds the same images to every input of a stage, one source per input.
template <size_t N>
void multiInput(benchmark::State& state, std::array<Input<Image<unsigned short>>, N>& inputs,
                const std::array<std::shared_ptr<Image<unsigned short>>, N>& images) {
    std::array<Source<Image<unsigned short>>, N> sources;
    for (size_t k = 0; k < N; ++k) inputs[k].registerDependency(&sources[k]);
    const long faults = bench::minorFaults();
    for (auto _ : state)
        for (size_t k = 0; k < N; ++k) feed(sources[k], images[k]);
    finish(state, faults);
}

// DCS with a sprinkling of zero and full-scale samples.
std::shared_ptr<Image<unsigned short>> dcsWithClipping(uint32_t seed) {
    auto img = bench::randomImage(seed, 0, 4200);
    for (size_t i = 0; i < img->pixelCount(); ++i)
        if (img->data[i] > 4095) img->data[i] = 4095;
    return img;
}

// A mask: mostly 0, some error codes.
std::shared_ptr<Image<unsigned short>> randomMask(uint32_t seed, unsigned short code) {
    auto img = bench::randomImage(seed, 0, 99);
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = img->data[i] < 10 ? code : 0;
    return img;
}

void BM_SaturationMask(benchmark::State& state) {
    SaturationMask<4> stage;
    multiInput<4>(state, stage.input,
                                     {dcsWithClipping(15), dcsWithClipping(16), dcsWithClipping(17), dcsWithClipping(18)});
}
BENCHMARK(BM_SaturationMask)->Name("BM_Stage/SaturationMask/640x480");

void BM_MergeErrorMasks(benchmark::State& state) {
    MergeErrorMasks<3> stage;
    multiInput<3>(state, stage.input,
                                      {randomMask(19, PIXEL_ERROR_SATURATED), randomMask(20, PIXEL_ERROR_LOW_AMPLITUDE),
                                       randomMask(21, PIXEL_ERROR_INTERFERENCE)});
}
BENCHMARK(BM_MergeErrorMasks)->Name("BM_Stage/MergeErrorMasks/640x480");

void BM_ApplyErrorMask(benchmark::State& state) {
    ApplyErrorMask stage;
    Source<Image<unsigned short>> image, mask;
    stage.image.registerDependency(&image);
    stage.mask.registerDependency(&mask);
    auto distance = bench::randomImage(22, 300, 8000);
    auto m = randomMask(23, PIXEL_ERROR_SATURATED);
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(image, distance);
        feed(mask, m);
    }
    finish(state, faults);
}
BENCHMARK(BM_ApplyErrorMask)->Name("BM_Stage/ApplyErrorMask/640x480");

void BM_ErrorToZero(benchmark::State& state) {
    ErrorToZero stage;
    Source<Image<unsigned short>> src;
    stage.input.registerDependency(&src);
    auto img = bench::randomImage(24, 300, 65535);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, img);
    finish(state, faults);
}
BENCHMARK(BM_ErrorToZero)->Name("BM_Stage/ErrorToZero/640x480");

void BM_HDRSelectionMask(benchmark::State& state) {
    HDRSelectionMask<3> stage;
    auto saturated = bench::randomImage(27, 0, 4000);
    for (size_t i = 0; i < saturated->pixelCount(); ++i)
        if (saturated->data[i] > 3000) saturated->data[i] = PIXEL_ERROR_SATURATED;
    multiInput<3>(state, stage.input,
                                       {bench::randomImage(25, 0, 1000), bench::randomImage(26, 0, 2000), saturated});
}
BENCHMARK(BM_HDRSelectionMask)->Name("BM_Stage/HDRSelectionMask/640x480");

void BM_Stitch(benchmark::State& state) {
    Stitch<3, unsigned short> stage;
    Source<Image<unsigned short>> selection;
    stage.selection.registerDependency(&selection);
    std::array<Source<Image<unsigned short>>, 3> candidates;
    for (size_t k = 0; k < 3; ++k) stage.candidate[k].registerDependency(&candidates[k]);
    auto sel = bench::randomImage(28, 0, 2);
    std::array<std::shared_ptr<Image<unsigned short>>, 3> images = {bench::randomImage(29), bench::randomImage(30),
                                                                     bench::randomImage(31)};
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(selection, sel);
        for (size_t k = 0; k < 3; ++k) feed(candidates[k], images[k]);
    }
    finish(state, faults);
}
BENCHMARK(BM_Stitch)->Name("BM_Stage/Stitch/640x480");

// A distance image: a tilted plane with noise, in millimetres.
std::shared_ptr<Image<unsigned short>> distanceImage(uint32_t seed) {
    auto noise = bench::randomImage(seed, 0, 40);
    auto img = Image<unsigned short>::create(bench::kWidth, bench::kHeight);
    for (size_t y = 0; y < bench::kHeight; ++y)
        for (size_t x = 0; x < bench::kWidth; ++x) {
            const size_t i = y * bench::kWidth + x;
            img->data[i] = static_cast<unsigned short>(800 + 3 * x + 2 * y + noise->data[i]);
        }
    return img;
}

template <typename FilterT>
void kernelFilter(benchmark::State& state) {
    FilterT stage;
    stage.setEnabled(true);
    Source<Image<unsigned short>> src;
    stage.input.registerDependency(&src);
    auto img = distanceImage(32);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, img);
    finish(state, faults);
}
BENCHMARK(kernelFilter<KernelFilter<tpx::kernels::MedianKernel<unsigned short, 3>>>)
    ->Name("BM_Stage/MedianFilter3/640x480");
BENCHMARK(kernelFilter<KernelFilter<tpx::kernels::AverageKernel<unsigned short, 3>>>)
    ->Name("BM_Stage/AverageFilter3/640x480");
BENCHMARK(kernelFilter<EdgeFilter>)->Name("BM_Stage/EdgeFilter/640x480");

// Two noisy frames of one scene in turn, so the filter blends most pixels.
void BM_TemporalFilter(benchmark::State& state) {
    TemporalFilter stage;
    stage.setEnabled(true);
    Source<Image<unsigned short>> src;
    stage.input.registerDependency(&src);
    std::shared_ptr<Image<unsigned short>> frames[2] = {distanceImage(33), distanceImage(34)};
    feed(src, frames[1]);
    size_t n = 0;
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, frames[n++ & 1]);
    finish(state, faults);
}
BENCHMARK(BM_TemporalFilter)->Name("BM_Stage/TemporalFilter/640x480");

void BM_KalmanFilter(benchmark::State& state) {
    KalmanFilter stage;
    stage.setEnabled(true);
    Source<Image<unsigned short>> distance, amplitude;
    stage.distance.registerDependency(&distance);
    stage.amplitude.registerDependency(&amplitude);
    std::shared_ptr<Image<unsigned short>> frames[2] = {distanceImage(35), distanceImage(36)};
    auto amp = bench::randomImage(37, 0, 2000);
    size_t n = 0;
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(distance, frames[n++ & 1]);
        feed(amplitude, amp);
    }
    finish(state, faults);
}
BENCHMARK(BM_KalmanFilter)->Name("BM_Stage/KalmanFilter/640x480");

// DCS whose pairwise sums sit around twice the dark level, some outside the band.
void BM_InterferenceMask(benchmark::State& state) {
    bench::MemoryCalibration calibration;
    InterferenceMask stage;
    stage.enabled = true;
    multiInput<4>(state, stage.dcs,
                                    {bench::randomImage(38, 1700, 2400), bench::randomImage(39, 1700, 2400),
                                     bench::randomImage(40, 1700, 2400), bench::randomImage(41, 1700, 2400)});
}
BENCHMARK(BM_InterferenceMask)->Name("BM_Stage/InterferenceMask/640x480");

void BM_MinAmplitudeMask(benchmark::State& state) {
    MinAmplitudeMask stage(100);
    Source<Image<unsigned short>> src;
    stage.amplitude.registerDependency(&src);
    auto amp = bench::randomImage(42, 0, 2000);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, amp);
    finish(state, faults);
}
BENCHMARK(BM_MinAmplitudeMask)->Name("BM_Stage/MinAmplitudeMask/640x480");

void BM_Latch(benchmark::State& state) {
    Latch<unsigned short> stage(true);
    Source<Image<unsigned short>> values, mask;
    stage.values.registerDependency(&values);
    stage.mask.registerDependency(&mask);
    std::shared_ptr<Image<unsigned short>> frames[2] = {distanceImage(43), distanceImage(44)};
    auto m = randomMask(45, PIXEL_ERROR_INTERFERENCE);
    size_t n = 0;
    const long faults = bench::minorFaults();
    for (auto _ : state) {
        feed(values, frames[n++ & 1]);
        feed(mask, m);
    }
    finish(state, faults);
}
BENCHMARK(BM_Latch)->Name("BM_Stage/Latch/640x480");

// What captureFrame does to the phase image: a new float image in radians.
void BM_SinkPhaseConversion(benchmark::State& state) {
    auto phase = randomPhase(46);
    const long faults = bench::minorFaults();
    for (auto _ : state) {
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
    QuietLog() { tpx::platform::setLogLevel(tpx::platform::ERROR); }
} quiet;

}  // namespace
