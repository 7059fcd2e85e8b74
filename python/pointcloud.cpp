/*
 * Adds a LensCalibration type and extends the TOFFrame and TOFCam classes the camera bindings
 * registered with point-cloud, PLY and lens-calibration methods. Each library call runs without
 * the interpreter lock. Its status code goes through a local check that translates known codes
 * into readable causes, with caller-specific text for the invalid-input code. Point clouds are
 * written straight into a numpy array and, when requested, compacted to the pixels that have a
 * point.
 */
#include "kova/PointCloud.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "bindings.h"
#include "kova/TOFCam.h"
#include "kova/TOFFrame.h"

namespace kova::python {
namespace {

constexpr const char* kNoDistance = "the frame has no distance image (DIST_AMP or DIST_AMP_HDR needed)";

// Builds "what: cause (error code: N)". Code -22 uses the caller's invalid text, so for
// getLensCalibration it reads "...: the camera is not open (error code: -22)".
void check(int code, const std::string& what, const char* invalid = kNoDistance) {
    raisePending();
    if (code == 0) return;
    std::string message = what;
    message += ": ";
    switch (code) {
        case -61: message += "no lens calibration (no valid \"lens\" section in the calibration)"; break;
        case -22: message += invalid; break;
        case -33: message += "the frame size does not match the lens calibration"; break;
        // Any other negative code is described by strerror of its absolute value.
        default: message += std::strerror(-code); break;
    }
    message += " (error code: " + std::to_string(code) + ")";
    throw std::runtime_error(message);
}

py::tuple distortionTuple(const LensCalibration& lens) {
    return py::make_tuple(lens.distortion[0], lens.distortion[1], lens.distortion[2], lens.distortion[3],
                          lens.distortion[4]);
}

py::object pointCloud(const TOFFrame& frame, bool validOnly) {
    const size_t h = frame.getHeight(), w = frame.getWidth();
    // The array is allocated first and the library writes into it directly. The buffer size is
    // passed as h*w*3 floats, so the library sees the true capacity.
    py::array_t<float> cloud({h, w, size_t{3}});
    float* xyz = cloud.mutable_data();
    // cloud keeps the buffer referenced while the lock is released for the computation.
    check(withoutGil([&] { return computePointCloud(frame, xyz, h * w * 3); }), "Failed to compute point cloud");
    if (!validOnly) return cloud;

    size_t valid = 0;
    // A pixel counts as having a point only if its z is not NaN, so x and y are not examined.
    for (size_t i = 0; i < h * w; ++i) valid += !std::isnan(xyz[3 * i + 2]);
    // The first pass counted the points so both outputs can be sized exactly. The second pass
    // fills them. For example, in a 2x2 frame with pixel 1 missing, points has shape (3, 3) and
    // indices is [0, 2, 3].
    py::array_t<float> points({valid, size_t{3}});
    py::array_t<int64_t> indices(static_cast<py::ssize_t>(valid));
    float* p = points.mutable_data();
    int64_t* index = indices.mutable_data();
    for (size_t i = 0; i < h * w; ++i) {
        if (std::isnan(xyz[3 * i + 2])) continue;
        std::memcpy(p, xyz + 3 * i, 3 * sizeof(float));
        p += 3;
        *index++ = static_cast<int64_t>(i);
    }
    // The two shapes differ (a bare array versus a tuple), so callers must match validOnly when
    // unpacking the result.
    return py::make_tuple(points, indices);
}

}  // namespace

void bindPointCloud(py::module_& m) {
    py::class_<LensCalibration>(m, "LensCalibration",
                                "Lens calibration: pinhole with OpenCV's plumb_bob distortion. Read-only.")
        .def_readonly("width", &LensCalibration::width, "Image width the model is for, pixels.")
        .def_readonly("height", &LensCalibration::height, "Image height the model is for, pixels.")
        .def_readonly("fx", &LensCalibration::fx, "Horizontal focal length, pixels.")
        .def_readonly("fy", &LensCalibration::fy, "Vertical focal length, pixels.")
        .def_readonly("cx", &LensCalibration::cx, "Principal point column, pixels (0 is the centre of column 0).")
        .def_readonly("cy", &LensCalibration::cy, "Principal point row, pixels (0 is the centre of row 0).")
        .def_readonly("distortionModel", &LensCalibration::distortionModel, "\"plumb_bob\".")
        .def_property_readonly("distortion", &distortionTuple, "Distortion coefficients (k1, k2, p1, p2, k3).")
        .def("__repr__", [](const LensCalibration& l) {
            // distortion coefficients are left out of the repr and are available through the
            // distortion property.
            return "LensCalibration(width=" + std::to_string(l.width) + ", height=" + std::to_string(l.height) +
                   ", fx=" + std::to_string(l.fx) + ", fy=" + std::to_string(l.fy) + ", cx=" + std::to_string(l.cx) +
                   ", cy=" + std::to_string(l.cy) + ", distortionModel='" + l.distortionModel + "')";
        });

    // Borrows the already registered TOFFrame class to add methods to it. This fails if bindCamera
    // has not run first.
    auto frame = py::reinterpret_borrow<py::class_<TOFFrame>>(m.attr("TOFFrame"));
    frame.def("getPointCloud", &pointCloud, py::arg("validOnly") = false,
              "Return the frame's point cloud in metres, camera optical frame (x right, y down, z forward).\n\n"
              ":param validOnly: Leave out pixels without a point.\n"
              ":returns: float32 array (height, width, 3) with NaN for pixels without a distance; with\n"
              "    validOnly, a tuple of the (N, 3) points and the (N,) int64 flat pixel indices they came from.\n"
              ":raises RuntimeError: without lens calibration, for a frame without distance, or for a frame\n"
              "    size the lens calibration cannot be scaled to.");
    frame.def(
        "savePLY",
        [](const TOFFrame& f, const FsPath& path, bool organized) {
            // Runs without the lock like the other file-writing and computing calls. The error
            // message names the path that could not be written.
            check(withoutGil([&] { return savePLY(f, path.value, organized); }),
                  "Failed to write PLY file " + path.value);
        },
        py::arg("path"), py::arg("organized") = false,
        "Write the point cloud to a binary little-endian PLY file (float x, y, z in metres, ushort intensity\n"
        "from the amplitude).\n\n"
        ":param path: File to write.\n"
        ":param organized: Keep every pixel in row order, NaN points included, with the image size in the\n"
        "    header (obj_info num_cols / num_rows); otherwise pixels without a point are left out.\n"
        ":raises RuntimeError: when the point cloud cannot be computed or the file cannot be written.");

    auto cam = py::reinterpret_borrow<py::class_<TOFCam>>(m.attr("TOFCam"));
    cam.def(
        "getLensCalibration",
        [](TOFCam& c) {
            LensCalibration lens;
            // Overrides the invalid-input text, because for this call that code means the camera
            // is not open rather than a missing distance image.
            check(withoutGil([&] { return c.getLensCalibration(lens); }), "Failed to get lens calibration",
                  "the camera is not open");
            return lens;
        },
        "Return the lens calibration read when the camera was opened.\n\n"
        ":returns: LensCalibration.\n"
        ":raises RuntimeError: if the camera is not open or has no (valid) lens calibration.");
}

}  // namespace kova::python
