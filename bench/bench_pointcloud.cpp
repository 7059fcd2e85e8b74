// Point clouds: the per-frame conversion beside its memory floor, and the ray-table build.
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchCommon.h"
#include "floors/Floors.h"
#include "pointcloud/LensModel.h"

namespace {

kova::LensCalibration benchLens() {
    kova::LensCalibration lens;
    lens.width = static_cast<uint32_t>(bench::kWidth);
    lens.height = static_cast<uint32_t>(bench::kHeight);
    lens.fx = lens.fy = 457.0;
    lens.cx = 321.7;
    lens.cy = 238.4;
    lens.distortion = {-0.12, 0.03, 0.0005, -0.0003, 0.0};
    return lens;
}

// The floor: one 16-bit image read, three float images written, least work per pixel.
void BM_MemoryFloorCloud(benchmark::State& state) {
    auto in = bench::randomImage(60, 0, 65535);
    const size_t n = in->pixelCount();
    std::vector<float> x(n), y(n), z(n);
    for (auto _ : state) {
        bench::floors::active().readOneWriteThree(in->data, x.data(), y.data(), z.data(), n);
        benchmark::DoNotOptimize(x.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::DoNotOptimize(z.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemoryFloorCloud)->Name("BM_MemoryFloor/640x480/cloud");

void BM_PointCloud(benchmark::State& state) {
    // Distances with a sprinkling of zeros and error codes, as a real frame has.
    auto mm = bench::randomImage(61, 0, 65535);
    auto table = kova::pc::buildRayTable(benchLens());
    std::vector<float> xyz(mm->pixelCount() * 3);
    for (auto _ : state) {
        kova::pc::distanceToPoints(mm->data, *table, xyz.data());
        benchmark::DoNotOptimize(xyz.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PointCloud)->Name("BM_PointCloud/640x480");

void BM_RayTable(benchmark::State& state) {
    const kova::LensCalibration lens = benchLens();
    for (auto _ : state) {
        auto table = kova::pc::buildRayTable(lens);
        benchmark::DoNotOptimize(table->rays.data());
    }
}
BENCHMARK(BM_RayTable)->Name("BM_PointCloudRayTable/640x480")->Unit(benchmark::kMillisecond);

}  // namespace
