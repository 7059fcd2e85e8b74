#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kova/PointCloud.h"

namespace kova::pc {

// Largest image side a lens calibration may describe.
inline constexpr uint32_t kMaxLensSide = 8192;

// Undistortion: fixed-point iteration until the reprojection misses the pixel by less
// than kConvergedResidual (normalised units, about 1e-7 pixels), at most
// kMaxIterations times; a pixel that does not get there has no ray.
inline constexpr int kMaxIterations = 200;
inline constexpr double kConvergedResidual = 1e-10;

// The "lens" object of a calibration document. 0 with `lens` filled; -61 when the
// document has none; -22 (with the reason in `why`) when it is there but unusable.
int parseLensCalibration(const nlohmann::json& info, LensCalibration& lens, std::string& why);

// Reads the lens calibration of the calibration directory (searched like the other
// calibration). 0; -61 no directory, no document or no lens section (not logged);
// -22 a broken section (logged once, as the reason point clouds are off).
int loadLensCalibration(LensCalibration& lens);

// The lens model scaled to an image of width x height: the same model when the size
// is the calibrated one, a binned one when only the aspect ratio matches. -33 (logged)
// otherwise.
int scaledLens(const LensCalibration& lens, uint32_t width, uint32_t height, LensCalibration& scaled);

// Unit ray of the pixel at (u, v) (pixel centres at integers). False when the
// distortion cannot be inverted there.
bool pixelRay(const LensCalibration& lens, double u, double v, double ray[3]);

// Per-pixel unit rays for one image size, each component as a 16-bit fraction of
// kRayOne. Against 32-bit floats this halves the memory a frame's conversion moves,
// and its rounding (at most 1.6e-5 of the distance, 0.25 mm at 15 m) stays far below
// the millimetre steps of the distance itself.
struct RayTable {
    static constexpr float kRayOne = 32767.0f;
    // Distance in millimetres times this times a table entry is metres.
    static constexpr float kMetresPerUnit = 1.0f / (1000.0f * kRayOne);

    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<int16_t> rays;    // x, y, z per pixel, row-major
    std::vector<uint32_t> noRay;  // pixels the lens model cannot undistort
};

// Builds a table for the lens as it is (no scaling).
std::shared_ptr<const RayTable> buildRayTable(const LensCalibration& lens);

// A lens calibration and its ray tables, shared by a camera and every frame it
// captured. Immutable but for the table cache, which is built on first use for
// each image size and kept.
class LensModel {
public:
    explicit LensModel(const LensCalibration& lens) : lens_(lens) {}

    const LensCalibration& calibration() const { return lens_; }

    // 0 with the table; -33 (logged) for a size the lens cannot be scaled to.
    int rays(uint32_t width, uint32_t height, std::shared_ptr<const RayTable>& table) const;

private:
    static constexpr size_t kCachedSizes = 4;

    LensCalibration lens_;
    mutable std::mutex mutex_;
    mutable std::vector<std::shared_ptr<const RayTable>> tables_;
};

// Per-frame conversion: xyz[3i + k] = (mm[i] * kMetresPerUnit) * rays[3i + k], NaN for a
// distance of 0 or an error code and for the table's pixels without a ray.
void distanceToPoints(const uint16_t* mm, const RayTable& table, float* xyz);

}  // namespace kova::pc
