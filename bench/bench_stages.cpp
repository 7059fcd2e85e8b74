// One benchmark per stage class a graph uses, fed by free-standing sources.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "BenchCalibration.h"
#include "BenchCommon.h"
#include "framework/platform/logging.h"
#include "stages/DcsArithmetic.h"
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

template <typename StageT>
void phaseStage(benchmark::State& state) {
    bench::MemoryCalibration calibration;
    StageT stage(10000000u);
    Source<Image<PhaseType<unsigned short>>> src;
    stage.phase.registerDependency(&src);
    auto phase = randomPhase(7);
    const long faults = bench::minorFaults();
    for (auto _ : state) feed(src, phase);
    finish(state, faults);
}
BENCHMARK(phaseStage<PhaseErrorLUTCompensation>)->Name("BM_Stage/PhaseErrorLUTCompensation/640x480");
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

// Keeps the library quiet while benchmarks run.
struct QuietLog {
    QuietLog() { tpx::platform::setLogLevel(tpx::platform::ERROR); }
} quiet;

}  // namespace
