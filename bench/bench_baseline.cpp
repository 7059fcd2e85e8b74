// Baselines measured in the same run as the library: the memory floor and OpenCV peers.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchCommon.h"
#include "floors/Floors.h"

#ifdef KOVA_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

void memcpyImage(benchmark::State& state) {
    auto src = bench::randomImage(1);
    auto dst = Image<unsigned short>::create(bench::kWidth, bench::kHeight);
    for (auto _ : state) {
        std::memcpy(dst->data, src->data, src->byteSize());
        benchmark::DoNotOptimize(dst->data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src->byteSize()));
}
BENCHMARK(memcpyImage)->Name("BM_Memcpy/640x480");

// The floor of a stage with several inputs: every input read once and one image
// written, with the least work per pixel. Stages that read more images than memcpy
// run at the speed of the cache level their inputs fit in, not memcpy's.
void memoryFloor(benchmark::State& state) {
    const auto inputs = static_cast<int>(state.range(0));
    std::vector<std::shared_ptr<Image<unsigned short>>> in;
    for (int k = 0; k < 5; ++k) in.push_back(bench::randomImage(static_cast<uint32_t>(40 + k)));
    auto dst = Image<unsigned short>::create(bench::kWidth, bench::kHeight);
    for (auto _ : state) {
        bench::floors::active().combine(in[0]->data, in[1]->data, in[2]->data, in[3]->data, in[4]->data, dst->data,
                                        dst->pixelCount(), inputs);
        benchmark::DoNotOptimize(dst->data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(memoryFloor)->Name("BM_MemoryFloor/640x480")->ArgName("inputs")->DenseRange(2, 5);

// The floor of a distance frame done in one pass: the four DCS images read once and
// distance, amplitude and phase written.
void fusedFloor(benchmark::State& state) {
    std::vector<std::shared_ptr<Image<unsigned short>>> in;
    for (int k = 0; k < 4; ++k) in.push_back(bench::randomImage(static_cast<uint32_t>(60 + k)));
    std::vector<std::shared_ptr<Image<unsigned short>>> out;
    for (int k = 0; k < 3; ++k) out.push_back(Image<unsigned short>::create(bench::kWidth, bench::kHeight));
    for (auto _ : state) {
        bench::floors::active().readFourWriteThree(in[0]->data, in[1]->data, in[2]->data, in[3]->data, out[0]->data,
                                                   out[1]->data, out[2]->data, out[0]->pixelCount());
        benchmark::DoNotOptimize(out[0]->data);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(fusedFloor)->Name("BM_FusedFloor/640x480");

#ifdef KOVA_BENCH_OPENCV
cv::Mat randomMat(int type, uint32_t seed) {
    cv::Mat m(static_cast<int>(bench::kHeight), static_cast<int>(bench::kWidth), type);
    cv::RNG rng(seed);
    if (type == CV_32F)
        rng.fill(m, cv::RNG::UNIFORM, -2000.0, 2000.0);
    else
        rng.fill(m, cv::RNG::UNIFORM, 100, 4000);
    return m;
}

void opencvMedian3(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat src = randomMat(CV_16U, 2), dst;
    for (auto _ : state) {
        cv::medianBlur(src, dst, 3);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(opencvMedian3)->Name("BM_OpenCV_MedianBlur3/640x480");

void opencvBlur3(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat src = randomMat(CV_16U, 3), dst;
    for (auto _ : state) {
        cv::blur(src, dst, cv::Size(3, 3), cv::Point(-1, -1), cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(dst.data);
    }
}
BENCHMARK(opencvBlur3)->Name("BM_OpenCV_Blur3/640x480");

void opencvPhase(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat x = randomMat(CV_32F, 4), y = randomMat(CV_32F, 5), angle;
    for (auto _ : state) {
        cv::phase(x, y, angle);
        benchmark::DoNotOptimize(angle.data);
    }
}
BENCHMARK(opencvPhase)->Name("BM_OpenCV_Phase/640x480");
#endif

}  // namespace
