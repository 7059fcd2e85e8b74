#pragma once
#include <array>
#include <string>
#include <vector>

#include "kova/PointCloud.h"
#include "kova/VirtualCamera.h"

// The virtual camera's optics. Rays are found by Newton's method on the forward
// distortion model in double precision, independently of the library's own
// undistortion, so that comparing the two checks the library.
namespace kova::vcam {

LensCalibration makeLens(const VirtualCameraOptions& options);

// Unit ray of every pixel (row-major); `hasRay` is 0 where the distortion cannot be
// inverted (beyond the point where the lens folds over).
struct PixelRays {
    std::vector<std::array<double, 3>> rays;
    std::vector<unsigned char> hasRay;
};
PixelRays traceRays(const LensCalibration& lens);

// Empty when the scene is valid, else the reason.
std::string checkScene(const Scene3D& scene);

// Distance (mm along the ray, 0 for no return) and reflectivity seen by every pixel.
void renderScene(const Scene3D& scene, const PixelRays& rays, std::vector<float>& distanceMm,
                 std::vector<float>& reflectivity);

}  // namespace kova::vcam
