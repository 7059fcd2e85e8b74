/*
 * Reads the "lens" section of the calibration info document, scales it to the frame size, and
 * turns it into a fixed-point table of one unit ray per pixel that converts distance images to
 * point clouds. loadLensCalibration finds the document and parseLensCalibration checks every field
 * before the lens is written. LensModel::rays then derives a lens for the asked size with
 * scaledLens and builds its table with buildRayTable, which undistorts each pixel through
 * pixelRay. Tables are cached per size under mutex_. distanceToPoints runs the rayPoints kernel
 * over a table and sets pixels that have no ray to NaN.
 */
#include "pointcloud/LensModel.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include "calibration/CalibrationFiles.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "kernels/PixelKernels.h"
#include "stages/ErrorMasks.h"

namespace status = kova::status;

namespace kova::pc {
namespace {

constexpr const char* kLensKey = "lens";
// Focal lengths beyond this are not a camera lens (and would overflow the scaling).
constexpr double kMaxFocalPixels = 1e7;

// Accepts only whole numbers from 1 to kMaxLensSide: 640.0 passes, 640.5 and 0 fail. The negated
// range test also rejects NaN.
bool positiveSide(const nlohmann::json& j, const char* key, uint32_t& out, std::string& why) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) {
        why = std::string("\"") + key + "\" must be a number";
        return false;
    }
    const double v = it->get<double>();
    if (!(v >= 1.0 && v <= kMaxLensSide) || v != std::floor(v)) {
        why = std::string("\"") + key + "\" must be a whole number of pixels from 1 to " + std::to_string(kMaxLensSide);
        return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Rejects a missing or non-numeric key and infinite values, so later arithmetic on the intrinsics
// stays finite.
bool finiteNumber(const nlohmann::json& j, const char* key, double& out, std::string& why) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) {
        why = std::string("\"") + key + "\" must be a number";
        return false;
    }
    out = it->get<double>();
    if (!std::isfinite(out)) {
        why = std::string("\"") + key + "\" must be finite";
        return false;
    }
    return true;
}

// The quiet twin of readCalibrationInfo: the providers have already reported a
// document that cannot be read, so here it only means "no lens".
bool readDocument(const std::string& path, nlohmann::json& info) {
    std::string text, why;
    if (readDocumentText(path, text, why) != 0) return false;
    // Parsing with exceptions off yields a discarded value on a syntax error instead of throwing.
    info = nlohmann::json::parse(text, nullptr, false);
    return !info.is_discarded();
}

// OpenCV's plumb_bob forward model on normalised coordinates.
struct Distortion {
    double k1, k2, p1, p2, k3;

    explicit Distortion(const LensCalibration& lens)
        : k1(lens.distortion[0]),
          k2(lens.distortion[1]),
          p1(lens.distortion[2]),
          p2(lens.distortion[3]),
          k3(lens.distortion[4]) {}

    // 1 + k1 r² + k2 r⁴ + k3 r⁶, in Horner form.
    double radial(double r2) const { return 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3)); }
    double dx(double x, double y, double r2) const { return 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x); }
    double dy(double x, double y, double r2) const { return p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y; }
    // d(r * radial(r^2)) / dr: where it is not positive, rays fold over and a pixel
    // would have two (or no) rays.
    double radialSlope(double r2) const { return 1.0 + r2 * (3.0 * k1 + r2 * (5.0 * k2 + r2 * 7.0 * k3)); }
};

// Inverts the forward model by fixed-point iteration. It starts at the distorted point, and each
// step removes the tangential shift and divides out the radial factor. It fails on a non-positive
// radial factor, a non-finite step, or no convergence within kMaxIterations.
bool undistort(const Distortion& dist, double xd, double yd, double& x, double& y) {
    x = xd;
    y = yd;
    for (int it = 0; it < kMaxIterations; ++it) {
        const double r2 = x * x + y * y;
        const double radial = dist.radial(r2);
        const double dx = dist.dx(x, y, r2);
        const double dy = dist.dy(x, y, r2);
        const double ex = x * radial + dx - xd;
        const double ey = y * radial + dy - yd;
        // The residual is tested before updating, so with zero distortion (radial 1, no shift) the
        // first pass returns with slope 1. A converged point still fails where the rays fold over.
        if (ex * ex + ey * ey < kConvergedResidual * kConvergedResidual) return dist.radialSlope(r2) > 0.0;
        if (!(radial > 0.0)) return false;
        x = (xd - dx) / radial;
        y = (yd - dy) / radial;
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
    }
    return false;
}

bool sameTable(const RayTable& t, uint32_t w, uint32_t h) { return t.width == w && t.height == h; }

}  // namespace

// Returns kNoData when there is no object or no lens section. On the first bad field it returns
// kInvalid with why set. lens is written only after every check passes, because the fields go into
// the local l first.
int parseLensCalibration(const nlohmann::json& info, LensCalibration& lens, std::string& why) {
    if (!info.is_object()) return status::kNoData;
    const auto section = info.find(kLensKey);
    if (section == info.end()) return status::kNoData;
    const nlohmann::json& j = *section;
    if (!j.is_object()) {
        why = "\"lens\" must be an object";
        return status::kInvalid;
    }
    LensCalibration l;
    if (!positiveSide(j, "width", l.width, why) || !positiveSide(j, "height", l.height, why)) return status::kInvalid;
    if (!finiteNumber(j, "fx", l.fx, why) || !finiteNumber(j, "fy", l.fy, why) || !finiteNumber(j, "cx", l.cx, why) ||
        !finiteNumber(j, "cy", l.cy, why)) {
        return status::kInvalid;
    }
    if (!(l.fx > 0.0 && l.fx <= kMaxFocalPixels) || !(l.fy > 0.0 && l.fy <= kMaxFocalPixels)) {
        why = "focal lengths must be positive pixel counts";
        return status::kInvalid;
    }
    // The principal point lies on the sensor; the image area runs from -0.5 to size - 0.5.
    if (l.cx < -0.5 || l.cx > l.width - 0.5 || l.cy < -0.5 || l.cy > l.height - 0.5) {
        why = "the principal point lies outside the image";
        return status::kInvalid;
    }
    const auto model = j.find("distortion_model");
    if (model == j.end() || !model->is_string() || model->get<std::string>() != "plumb_bob") {
        why = "\"distortion_model\" must be \"plumb_bob\"";
        return status::kInvalid;
    }
    l.distortionModel = "plumb_bob";
    const auto coefficients = j.find("distortion");
    // The array must have exactly as many entries as LensCalibration::distortion holds.
    if (coefficients == j.end() || !coefficients->is_array() || coefficients->size() != l.distortion.size()) {
        why = "\"distortion\" must be an array of 5 numbers (k1, k2, p1, p2, k3)";
        return status::kInvalid;
    }
    for (size_t k = 0; k < l.distortion.size(); ++k) {
        const nlohmann::json& c = (*coefficients)[k];
        if (!c.is_number() || !std::isfinite(c.get<double>())) {
            why = "\"distortion\" must be an array of 5 finite numbers (k1, k2, p1, p2, k3)";
            return status::kInvalid;
        }
        l.distortion[k] = c.get<double>();
    }
    lens = l;
    return 0;
}

// Only the first directory whose info file exists is read; a file there without a lens section
// still ends the search with kNoData.
int loadLensCalibration(LensCalibration& lens) {
    for (const std::string& dir : builtinCalibrationDirs()) {
        const std::string path = calibrationInfoPath(dir);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        nlohmann::json info;
        if (!readDocument(path, info)) return status::kNoData;
        std::string why;
        const int rc = parseLensCalibration(info, lens, why);
        // Only a -22 result is logged; other codes pass back silently.
        if (rc == -22)
            KOVA_LOGE("Invalid lens calibration in %s: %s; point clouds are disabled", path.c_str(), why.c_str());
        return rc;
    }
    return status::kNoData;
}

// An exact size match copies the lens. Any other size needs the same aspect ratio and scales by
// the width ratio. For example, 640x480 with fx 500 and cx 319.5 becomes, at 320x240, fx 250 and
// cx (319.5 + 0.5) * 0.5 - 0.5 = 159.5.
int scaledLens(const LensCalibration& lens, uint32_t width, uint32_t height, LensCalibration& scaled) {
    if (width == lens.width && height == lens.height) {
        scaled = lens;
        return 0;
    }
    if (width == 0 || height == 0 || lens.width == 0 || lens.height == 0 ||
        uint64_t{width} * lens.height != uint64_t{height} * lens.width) {
        KOVA_LOGE("Frame size %ux%u does not match the lens calibration size %ux%u and has another aspect ratio", width,
                  height, lens.width, lens.height);
        return status::kDomain;
    }
    // Binned pixel u covers the calibrated pixels around (u + 0.5) / s - 0.5.
    const double s = static_cast<double>(width) / lens.width;
    scaled = lens;
    scaled.width = width;
    scaled.height = height;
    scaled.fx = lens.fx * s;
    scaled.fy = lens.fy * s;
    scaled.cx = (lens.cx + 0.5) * s - 0.5;
    scaled.cy = (lens.cy + 0.5) * s - 0.5;
    return 0;
}

// Normalises the pixel through the intrinsics, undistorts it, and returns the unit ray with
// positive z. At the principal point x = y = 0 for any distortion, which gives (0, 0, 1).
bool pixelRay(const LensCalibration& lens, double u, double v, double ray[3]) {
    const Distortion dist(lens);
    double x = 0.0, y = 0.0;
    if (!undistort(dist, (u - lens.cx) / lens.fx, (v - lens.cy) / lens.fy, x, y)) return false;
    const double n = std::sqrt(x * x + y * y + 1.0);
    ray[0] = x / n;
    ray[1] = y / n;
    ray[2] = 1.0 / n;
    return true;
}

std::shared_ptr<const RayTable> buildRayTable(const LensCalibration& lens) {
    auto table = std::make_shared<RayTable>();
    table->width = lens.width;
    table->height = lens.height;
    // Three int16 components per pixel, row by row.
    table->rays.resize(size_t{lens.width} * lens.height * 3);
    int16_t* out = table->rays.data();
    uint32_t pixel = 0;
    for (uint32_t v = 0; v < lens.height; ++v) {
        for (uint32_t u = 0; u < lens.width; ++u, ++pixel, out += 3) {
            double ray[3];
            if (pixelRay(lens, u, v, ray)) {
                // Each unit component becomes fixed point, rounded to nearest, in units of 1 /
                // kRayOne.
                for (int k = 0; k < 3; ++k) out[k] = static_cast<int16_t>(std::lround(ray[k] * RayTable::kRayOne));
            } else {
                out[0] = out[1] = out[2] = 0;
                // The ray stays zero and the pixel index is recorded; the indices are added in
                // ascending order.
                table->noRay.push_back(pixel);
            }
        }
    }
    return table;
}

// Looks the size up under the lock, builds outside it, then looks again so that a table stored
// meanwhile is returned instead of a duplicate. A scaledLens failure returns its code and leaves
// table unchanged.
int LensModel::rays(uint32_t width, uint32_t height, std::shared_ptr<const RayTable>& table) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& t : tables_) {
            if (sameTable(*t, width, height)) {
                table = t;
                return 0;
            }
        }
    }
    LensCalibration scaled;
    const int rc = scaledLens(lens_, width, height, scaled);
    if (rc != 0) return rc;
    // Built outside the lock; two threads may race to build the same table, and the
    // first one stored wins.
    auto built = buildRayTable(scaled);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : tables_) {
        if (sameTable(*t, width, height)) {
            table = t;
            return 0;
        }
    }
    // Evicts the table stored earliest, whatever the order of use.
    if (tables_.size() == kCachedSizes) tables_.erase(tables_.begin());
    tables_.push_back(built);
    table = std::move(built);
    return 0;
}

// mm must hold width * height distances and xyz three floats per pixel. A zero ray would give (0,
// 0, 0) rather than NaN, so pixels without a ray are overwritten after the kernel runs.
void distanceToPoints(const uint16_t* mm, const RayTable& table, float* xyz) {
    kernels::rayPoints(mm, table.rays.data(), RayTable::kMetresPerUnit, xyz, size_t{table.width} * table.height);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t pixel : table.noRay)
        xyz[3 * size_t{pixel}] = xyz[3 * size_t{pixel} + 1] = xyz[3 * size_t{pixel} + 2] = nan;
}

}  // namespace kova::pc
