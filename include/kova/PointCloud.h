#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kova/TOFFrame.h"

// Points in space from a frame's distance image, and PLY files of them.
//
// A time-of-flight distance is measured along the pixel's ray, so a point is the
// distance times the pixel's unit ray: X = d*rx, Y = d*ry, Z = d*rz, in metres, in the
// camera's optical frame (x right, y down, z forward). The rays come from the lens
// calibration (the optional "lens" object of calibration_info.json):
//
//   "lens": { "width": 320, "height": 240,            image size the model is for
//             "fx": 228.5, "fy": 228.5,                focal lengths, pixels
//             "cx": 160.1, "cy": 119.2,                principal point, pixels
//             "distortion_model": "plumb_bob",
//             "distortion": [k1, k2, p1, p2, k3] }
//
// Pixel (u, v) is the centre of column u, row v. A frame of another size than the
// lens calibration uses the model scaled to it when the aspect ratio is exactly the
// same (binning); otherwise it has no point cloud.
//
// Error codes, besides those below: -12 out of memory, -5 unexpected failure.
namespace kova {

struct LensCalibration {
    uint32_t width = 0;         // pixels, application orientation
    uint32_t height = 0;        // rows
    double fx = 0.0, fy = 0.0;  // focal lengths, pixels
    double cx = 0.0, cy = 0.0;  // principal point, pixels
    std::string distortionModel = "plumb_bob";
    std::array<double, 5> distortion{};  // k1, k2, p1, p2, k3 (OpenCV's plumb_bob)
};

// The lens calibration in force when the frame was captured.
// 0; -61 the frame was captured without a lens calibration.
int getLensCalibration(const TOFFrame& frame, LensCalibration& lens);

// The organized point cloud of a DIST_AMP or DIST_AMP_HDR frame: width * height
// points of three floats (x, y, z), row-major, metres. A pixel without a distance
// (0 or an error code of 64000 and above), or whose ray the lens model cannot
// undistort, is (NaN, NaN, NaN).
// 0; -61 no lens calibration; -22 the frame has no distance image, or `xyz` is null
// or holds fewer than width * height * 3 floats; -33 the frame size is not the lens
// calibration's size scaled with the same aspect ratio.
int computePointCloud(const TOFFrame& frame, float* xyz, size_t count);
int computePointCloud(const TOFFrame& frame, std::vector<float>& xyz);

// Writes width * height points to a binary little-endian PLY file: float x, y, z, and
// ushort intensity when `intensity` is not null. Points with a NaN coordinate are
// left out, unless `organized`: then every point stays in row-major order and the
// header carries "obj_info num_cols" and "obj_info num_rows".
// 0; -22 null points or no points; -errno when the file cannot be created; -5 when
// writing fails (the incomplete file is removed).
int writePLY(const std::string& path, const float* xyz, const uint16_t* intensity, uint32_t width, uint32_t height,
             bool organized = false);

// The frame's point cloud with its amplitude as intensity, written with writePLY.
// The codes of computePointCloud and writePLY.
int savePLY(const TOFFrame& frame, const std::string& path, bool organized = false);

}  // namespace kova
