// Test labels: unit kernels
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kova/PointCloud.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "pointcloud/LensModel.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

using kova::ControlID;
using kova::LensCalibration;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using kova::VirtualCameraOptions;
using nlohmann::json;
using tpx::platform::ERROR;

namespace pc = kova::pc;

namespace {

// Marks points without a position in the PLY input.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a test calibration with unequal focal lengths and the principal point off centre, so
// swapped axes or signs show up. For 320x240: fx = 227.2, fy = 230.4, cx = 161.0, cy = 118.5.
LensCalibration lens(uint32_t w, uint32_t h, std::array<double, 5> distortion = {}) {
    LensCalibration l;
    l.width = w;
    l.height = h;
    l.fx = 0.71 * w;
    l.fy = 0.72 * w;
    l.cx = 0.5 * (w - 1) + 1.5;
    l.cy = 0.5 * (h - 1) - 1.0;
    l.distortion = distortion;
    return l;
}

// Laid out as project reads it: radial k[0], k[1], k[4], tangential k[2], k[3].
constexpr std::array<double, 5> kBarrel = {-0.12, 0.035, 0.0006, -0.0004, -0.004};

// OpenCV's plumb_bob, written out here so that the library's inverse is checked
// against the forward model and not against itself.
void project(const LensCalibration& l, const double ray[3], double& u, double& v) {
    // Normalised image coordinates; the ray must have a nonzero z component.
    const double x = ray[0] / ray[2], y = ray[1] / ray[2];
    const auto& k = l.distortion;
    const double r2 = x * x + y * y;
    // The radial factor is 1 + k1 r² + k2 r⁴ + k3 r⁶, with k3 stored last.
    const double radial = 1 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    // The tangential terms use k[2] and k[3] with the x and y roles swapped between the two axes.
    const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
    const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
    u = l.fx * xd + l.cx;
    v = l.fy * yd + l.cy;
}

// --- lens section ------------------------------------------------------------------

json validSection() {
    // A complete, valid lens section; each broken case changes or removes one key of it.
    return {{"width", 320},
            {"height", 240},
            {"fx", 228.5},
            {"fy", 228.0},
            {"cx", 161.2},
            {"cy", 118.4},
            {"distortion_model", "plumb_bob"},
            {"distortion", {-0.12, 0.035, 0.0006, -0.0004, -0.004}}};
}

// A null key means the whole lens section is replaced by value.
struct BrokenLens {
    const char* name;
    const char* key;  // replaced (or removed when value is null)
    json value;
};

class LensSection : public ::testing::TestWithParam<BrokenLens> {};

TEST(LensSectionParse, AValidSectionReadsBackAndIntegersCount) {
    // fx is set to an integer to check that a whole-number JSON value is accepted as a number.
    json info = {{"lens", validSection()}};
    info["lens"]["fx"] = 228;  // a whole number is a number too
    LensCalibration l;
    std::string why;
    ASSERT_EQ(pc::parseLensCalibration(info, l, why), 0) << why;
    EXPECT_EQ(l.width, 320u);
    EXPECT_EQ(l.height, 240u);
    EXPECT_EQ(l.fx, 228.0);
    EXPECT_EQ(l.cy, 118.4);
    EXPECT_EQ(l.distortionModel, "plumb_bob");
    EXPECT_EQ(l.distortion[1], 0.035);
    EXPECT_EQ(l.distortion[4], -0.004);
}

TEST(LensSectionParse, AbsentIsNoDataNotAnError) {
    LensCalibration l;
    std::string why;
    // Without a lens key, and with an info that is not an object at all, the result is -61, not
    // the -22 of a broken section, and no reason is given.
    EXPECT_EQ(pc::parseLensCalibration(json{{"grayscale", json::object()}}, l, why), -61);
    EXPECT_EQ(pc::parseLensCalibration(json::array(), l, why), -61);
    EXPECT_TRUE(why.empty());
}

TEST_P(LensSection, IsRefusedWithAReasonAndLeavesTheRecord) {
    json info = {{"lens", validSection()}};
    // Three ways to break the section: replace it, remove one key (null value), or set one key to
    // value.
    if (GetParam().key == nullptr) {
        info["lens"] = GetParam().value;
    } else if (GetParam().value.is_null()) {
        info["lens"].erase(GetParam().key);
    } else {
        info["lens"][GetParam().key] = GetParam().value;
    }
    LensCalibration l;
    // A sentinel value, to check that a refused section leaves the record as it was.
    l.fx = 7.0;
    std::string why;
    EXPECT_EQ(pc::parseLensCalibration(info, l, why), -22);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(l.fx, 7.0);
}

// Covers wrong JSON types, zero and negative focal lengths, sizes or values out of range, a
// fractional width, missing keys, another distortion model, and distortion arrays of the wrong
// length or with non-number elements. The lambda makes each case name the test name.
INSTANTIATE_TEST_SUITE_P(
    Broken, LensSection,
    ::testing::Values(BrokenLens{"NotAnObject", nullptr, json::array({1, 2})}, BrokenLens{"WidthText", "width", "320"},
                      BrokenLens{"WidthBool", "width", true}, BrokenLens{"WidthZero", "width", 0},
                      BrokenLens{"WidthHuge", "width", 100000}, BrokenLens{"WidthFraction", "width", 320.5},
                      BrokenLens{"HeightMissing", "height", nullptr}, BrokenLens{"FxZero", "fx", 0},
                      BrokenLens{"FxNegative", "fx", -228.5}, BrokenLens{"FxAbsurd", "fx", 1e300},
                      BrokenLens{"FyText", "fy", "228"}, BrokenLens{"CyMissing", "cy", nullptr},
                      BrokenLens{"CxOutside", "cx", 400.0}, BrokenLens{"ModelOther", "distortion_model", "fisheye"},
                      BrokenLens{"ModelMissing", "distortion_model", nullptr},
                      BrokenLens{"DistortionShort", "distortion", {0.1, 0.0, 0.0, 0.0}},
                      BrokenLens{"DistortionLong", "distortion", {0.1, 0.0, 0.0, 0.0, 0.0, 0.0}},
                      BrokenLens{"DistortionText", "distortion", {0.1, "0", 0.0, 0.0, 0.0}},
                      BrokenLens{"DistortionNull", "distortion", {0.1, nullptr, 0.0, 0.0, 0.0}},
                      BrokenLens{"DistortionNotArray", "distortion", 0.1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rays ------------------------------------------------------------------------

TEST(Rays, UndistortedRaysProjectBackOntoTheirPixel) {
    // No distortion, kBarrel, and a pincushion-like set with positive k1.
    for (const auto& distortion : {std::array<double, 5>{}, kBarrel, std::array<double, 5>{0.08, -0.02, 0, 0, 0.001}}) {
        const LensCalibration l = lens(320, 240, distortion);
        // Pixels at both edges and inside, so the inverse is checked where the distortion is
        // strongest.
        for (double v : {0.0, 17.0, 119.0, 239.0}) {
            for (double u : {0.0, 45.0, 160.0, 319.0}) {
                double ray[3];
                ASSERT_TRUE(pc::pixelRay(l, u, v, ray)) << u << "," << v;
                // pixelRay returns unit-length rays.
                EXPECT_NEAR(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2], 1.0, 1e-12);
                double pu = 0, pv = 0;
                project(l, ray, pu, pv);
                // The forward model must put the ray back on its pixel to within a millionth of a
                // pixel.
                EXPECT_NEAR(pu, u, 1e-6);
                EXPECT_NEAR(pv, v, 1e-6);
            }
        }
    }
}

TEST(Rays, TableHoldsTheRoundedRays) {
    const LensCalibration l = lens(37, 21, kBarrel);
    auto table = pc::buildRayTable(l);
    // Three s16 components for every pixel, in row-major order.
    ASSERT_EQ(table->rays.size(), 37u * 21u * 3u);
    EXPECT_TRUE(table->noRay.empty());
    // Pixel index i is u = i % 37, v = i / 37; for example 400 gives (30, 10).
    for (uint32_t i : {0u, 18u, 400u, 37u * 21u - 1}) {
        double ray[3];
        ASSERT_TRUE(pc::pixelRay(l, i % 37, i / 37, ray));
        // Each stored component is the unit ray component times 32767, rounded to nearest.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(table->rays[3 * i + k], std::lround(ray[k] * 32767.0)) << i;
    }
}

TEST(Rays, PixelsPastTheFoldOfAStrongLensHaveNone) {
    // So much barrel distortion that the corners have no ray.
    LensCalibration l = lens(64, 48, {-0.9, 0.0, 0.0, 0.0, 0.0});
    // A short focal length with k1 = -0.9 folds the distortion curve before the corners.
    l.fx = l.fy = 30.0;
    auto table = pc::buildRayTable(l);
    // noRay lists the pixel indices that have no ray.
    ASSERT_FALSE(table->noRay.empty());
    EXPECT_EQ(table->noRay.front(), 0u);  // the top-left corner
    double ray[3];
    EXPECT_FALSE(pc::pixelRay(l, 0, 0, ray));
    // The principal point itself always has a ray.
    EXPECT_TRUE(pc::pixelRay(l, l.cx, l.cy, ray));

    // All distances are 1000, so only missing rays can make a point NaN.
    std::vector<uint16_t> mm(64 * 48, 1000);
    std::vector<float> xyz(mm.size() * 3, 0.0f);
    pc::distanceToPoints(mm.data(), *table, xyz.data());
    for (uint32_t pixel : table->noRay) EXPECT_TRUE(std::isnan(xyz[3 * pixel])) << pixel;
    // Row 24, column 32 of 64 gives index 1568.
    const size_t centre = 24 * 64 + 32;
    EXPECT_FALSE(std::isnan(xyz[3 * centre + 2]));
}

TEST(Rays, BinnedFramesUseTheScaledModel) {
    const LensCalibration full = lens(64, 48, kBarrel);
    LensCalibration half;
    // Scales the 64x48 model to 32x24.
    ASSERT_EQ(pc::scaledLens(full, 32, 24, half), 0);
    // A binned pixel is the centre of the 2x2 calibrated pixels it covers.
    for (auto [u, v] : {std::pair{0, 0}, std::pair{5, 17}, std::pair{31, 23}}) {
        double binned[3], covered[3];
        ASSERT_TRUE(pc::pixelRay(half, u, v, binned));
        // For example, binned (5, 17) is full-resolution (10.5, 34.5).
        ASSERT_TRUE(pc::pixelRay(full, 2 * u + 0.5, 2 * v + 0.5, covered));
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(binned[k], covered[k], 1e-12);
    }
}

TEST(Rays, AnotherAspectRatioIsRefusedAndLogged) {
    LogCapture log;
    const pc::LensModel model(lens(64, 48));
    std::shared_ptr<const pc::RayTable> table;
    // 64x40 has another aspect ratio than 64x48, so rays returns -33, leaves the table null, and
    // logs an error.
    EXPECT_EQ(model.rays(64, 40, table), -33);
    EXPECT_EQ(table, nullptr);
    EXPECT_TRUE(log.contains("does not match the lens calibration size 64x48", ERROR));
    // 128x96 has the same shape as 64x48 and is accepted.
    ASSERT_EQ(model.rays(128, 96, table), 0);
    std::shared_ptr<const pc::RayTable> again;
    ASSERT_EQ(model.rays(128, 96, again), 0);
    EXPECT_EQ(again, table);  // built once per size
}

// --- the per-frame conversion ----------------------------------------------------

TEST(Conversion, EveryLengthMatchesTheScalarFormulaBitForBit) {
    // Widths of 1 to 131 give the conversion tails of every kind.
    std::mt19937 rng(5);
    for (uint32_t width : {1u, 7u, 17u, 33u, 65u, 131u}) {
        LensCalibration l = lens(width, 3, kBarrel);
        // The focal length is long and the principal point centred, so no pixel falls past the
        // fold.
        l.fx = l.fy = 100.0;
        l.cx = 0.5 * (width - 1);
        auto table = pc::buildRayTable(l);
        ASSERT_TRUE(table->noRay.empty());
        std::vector<uint16_t> mm(width * 3);
        for (auto& d : mm) d = static_cast<uint16_t>(rng());
        // The edges of the valid range and every kind of invalid pixel.
        const uint16_t special[] = {0, 1, 63999, 64000, 65535};
        // Overwrites the last five pixels with special values, from the end backwards; width 1 has
        // only three pixels, so only 0, 1 and 63999 are placed.
        for (size_t i = 0; i < std::size(special) && i < mm.size(); ++i) mm[mm.size() - 1 - i] = special[i];
        // Prefilled with 1.0, so an invalid pixel that the conversion leaves unwritten fails the
        // NaN check.
        std::vector<float> xyz(mm.size() * 3, 1.0f);
        pc::distanceToPoints(mm.data(), *table, xyz.data());
        for (size_t i = 0; i < mm.size(); ++i) {
            // A distance is valid when it is nonzero and below 64000.
            const bool valid = mm[i] != 0 && mm[i] < 64000;
            for (int k = 0; k < 3; ++k) {
                const float got = xyz[3 * i + k];
                if (!valid) {
                    EXPECT_TRUE(std::isnan(got)) << width << " " << i;
                    continue;
                }
                // Expected value: the distance converted to float, times kMetresPerUnit, times the
                // stored ray component, in that order. memcmp then demands the same float bits,
                // not just a close value.
                const float m = static_cast<float>(mm[i]) * pc::RayTable::kMetresPerUnit;
                const float want = m * static_cast<float>(table->rays[3 * i + k]);
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << width << " " << i << " " << k;
            }
        }
    }
}

// --- PLY ----------------------------------------------------------------------------

std::string readAll(const std::filesystem::path& p) {
    // Reads the whole file as bytes.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct PlyCase {
    const char* name;
    bool organized;
    bool intensity;
};

class Ply : public ::testing::TestWithParam<PlyCase> {};

TEST_P(Ply, HeaderAndRecordsAreExact) {
    // Unpacks the layout case: whether the cloud is organized and whether intensity is written.
    const auto [name, organized, withIntensity] = GetParam();
    TempDir dir;
    // 3 x 2 points, two of them without a position.
    const std::vector<float> xyz = {0.5f,  -0.25f, 1.0f, kNaN, kNaN, kNaN, 1.5f, 2.0f, 3.0f,
                                    -1.0f, 0.0f,   4.0f, 0.0f, kNaN, 2.0f, 7.0f, 8.0f, 9.0f};
    // 65535 checks that the largest intensity is stored unchanged.
    const std::vector<uint16_t> amplitude = {10, 20, 30, 40, 50, 65535};
    const auto path = dir.path() / "cloud.ply";
    // Width 3, height 2; intensity is null when the case has none.
    ASSERT_EQ(kova::writePLY(path.string(), xyz.data(), withIntensity ? amplitude.data() : nullptr, 3, 2, organized),
              0);

    // Unorganized clouds drop point 1 (all NaN) and point 4 (NaN y only); organized ones keep all
    // six in place.
    const std::vector<size_t> kept =
        organized ? std::vector<size_t>{0, 1, 2, 3, 4, 5} : std::vector<size_t>{0, 2, 3, 5};
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment kova-tofcam point cloud, metres\n";
    if (organized) header += "obj_info num_cols 3\nobj_info num_rows 2\n";
    header += "element vertex " + std::to_string(kept.size()) + "\n";
    header += "property float x\nproperty float y\nproperty float z\n";
    if (withIntensity) header += "property ushort intensity\n";
    header += "end_header\n";
    const std::string file = readAll(path);
    // Three little-endian floats, plus a ushort when intensity is written.
    const size_t record = withIntensity ? 14 : 12;
    // The file must be exactly the header plus whole records, with nothing after them.
    ASSERT_EQ(file.size(), header.size() + kept.size() * record);
    EXPECT_EQ(file.substr(0, header.size()), header);
    const char* data = file.data() + header.size();
    for (size_t r = 0; r < kept.size(); ++r, data += record) {
        const size_t i = kept[r];
        // Raw bytes, so the NaN points kept in the organized layout must match too.
        EXPECT_EQ(std::memcmp(data, &xyz[3 * i], 12), 0) << r;
        if (withIntensity) {
            EXPECT_EQ(std::memcmp(data + 12, &amplitude[i], 2), 0) << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Ply,
                         ::testing::Values(PlyCase{"Dropped", false, true}, PlyCase{"Organized", true, true},
                                           PlyCase{"NoIntensity", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlyErrors, BadArgumentsAndUnwritablePathsLeaveNoFile) {
    LogCapture log;
    TempDir dir;
    const float one[3] = {1, 2, 3};
    const auto path = dir.path() / "x.ply";
    // A null xyz or a zero width returns -22 and creates no file.
    EXPECT_EQ(kova::writePLY(path.string(), nullptr, nullptr, 1, 1), -22);
    EXPECT_EQ(kova::writePLY(path.string(), one, nullptr, 0, 1), -22);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A missing directory returns -2 and logs an error.
    EXPECT_EQ(kova::writePLY((dir.path() / "missing" / "x.ply").string(), one, nullptr, 1, 1), -2);
    EXPECT_TRUE(log.contains("Cannot create PLY file", ERROR));
    // /dev/full accepts the open but fails writes, which returns -5.
    EXPECT_EQ(kova::writePLY("/dev/full", one, nullptr, 1, 1), -5);
}

// --- through the camera ----------------------------------------------------------

VcamOptions options(TOFSensor model, uint32_t w = 160, uint32_t h = 120) { return VcamOptions(model).size(w, h); }

// Scales v to unit length.
std::array<double, 3> unit(std::array<double, 3> v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / n, v[1] / n, v[2] / n};
}

// Least-squares plane z = a x + b y + c through the valid points: unit normal (facing
// the camera) and RMS distance of the points to it.
struct PlaneFit {
    std::array<double, 3> normal;
    double rms;
    size_t points;
};

// Solves the normal equations of z = a x + b y + c: s accumulates XᵀX and t accumulates Xᵀz over
// the valid points.
PlaneFit fitPlane(const std::vector<float>& xyz) {
    double s[3][3] = {}, t[3] = {};
    size_t n = 0;
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) {
        // A NaN z marks a pixel without a position; it is left out of the fit.
        if (std::isnan(xyz[i + 2])) continue;
        const double row[3] = {xyz[i], xyz[i + 1], 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) s[r][c] += row[r] * row[c];
            t[r] += row[r] * xyz[i + 2];
        }
        ++n;
    }
    // Cofactor expansion of a 3x3 determinant along the first row.
    auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double coef[3];
    const double d = det(s);
    // Cramer's rule: coef[k] is the determinant with column k replaced by t, divided by det(s).
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        std::memcpy(m, s, sizeof m);
        for (int r = 0; r < 3; ++r) m[r][k] = t[r];
        coef[k] = det(m) / d;
    }
    // Length of (a, b, -1), which turns vertical residuals into perpendicular distances.
    const double len = std::sqrt(coef[0] * coef[0] + coef[1] * coef[1] + 1.0);
    double sq = 0.0;
    for (size_t i = 0; i + 2 < xyz.size(); i += 3) {
        if (std::isnan(xyz[i + 2])) continue;
        // Perpendicular distance of the point from the plane.
        const double e = (xyz[i + 2] - coef[0] * xyz[i] - coef[1] * xyz[i + 1] - coef[2]) / len;
        sq += e * e;
    }
    // The normal (a, b, -1)/len has a negative z component.
    return {{coef[0] / len, coef[1] / len, -1.0 / len}, std::sqrt(sq / n), n};
}

double angleDeg(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    // The absolute dot product makes the angle independent of which way either normal points.
    const double c = std::fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
    // Clamped at 1 because rounding can push the dot product of unit vectors slightly above 1,
    // where acos gives NaN.
    return std::acos(std::min(1.0, c)) * 180.0 / 3.14159265358979323846;
}

// A sensor model with the acquisition mode to run it in.
struct Mode {
    TOFSensor model;
    int acquisitionMode;
};

class CameraCloud : public ::testing::TestWithParam<Mode> {
protected:
    // Opens the camera on the virtual rig and selects the mode of the parameter.
    void SetUp() override {
        ASSERT_TRUE(vcam.installed());
        ASSERT_EQ(cam.open(), 0);
        ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, GetParam().acquisitionMode), 0);
        // Mode 2 gets three integration times set explicitly.
        if (GetParam().acquisitionMode == 2) {
            // The kova310 keeps its HDR times itself and starts from none.
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME1_US, 125), 0);
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME2_US, 500), 0);
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME3_US, 2000), 0);
        }
    }

    // Declared before cam, so the virtual camera exists before the TOFCam is constructed and
    // opened.
    VirtualCamera vcam{options(GetParam().model)};
    TOFCam cam{GetParam().model};
    std::unique_ptr<TOFFrame> frame;
};

TEST_P(CameraCloud, ATiltedWallComesOutFlatWithItsTrueNormal) {
    // Tilted away to the right and a little downward, 1.1 m to 1.9 m from the camera.
    const auto normal = unit({0.25, 0.1, -1.0});
    kova::Scene3D scene;
    // The wall passes through (0, 0, 1.4) m with the tilted normal.
    scene.planes.push_back({{0.0, 0.0, 1.4}, normal, 1.0f});
    ASSERT_TRUE(vcam.setScene3D(scene));
    ASSERT_EQ(cam.captureFrame(frame), 0);

    std::vector<float> xyz;
    ASSERT_EQ(kova::computePointCloud(*frame, xyz), 0);
    ASSERT_EQ(xyz.size(), size_t{frame->getWidth()} * frame->getHeight() * 3);
    const PlaneFit fit = fitPlane(xyz);
    // More than 99% of the pixels must have a position.
    EXPECT_GT(fit.points, xyz.size() / 3 * 99 / 100);
    // The points lie within 2 mm RMS of one plane, and its normal is within half a degree of the
    // true one.
    EXPECT_LE(fit.rms, 0.002);
    EXPECT_LE(angleDeg(fit.normal, normal), 0.5);

    // In metres, on the true surface.
    const std::vector<float> truth = vcam.groundTruthPointCloud();
    // The ground truth has one triple per pixel, like the cloud.
    ASSERT_EQ(truth.size(), xyz.size());
    double worst = 0.0;
    // The largest distance from any valid point to its true position must stay under 2 cm.
    for (size_t i = 0; i < xyz.size(); i += 3) {
        if (std::isnan(xyz[i + 2])) continue;
        const double e = std::hypot(xyz[i] - truth[i], xyz[i + 1] - truth[i + 1], xyz[i + 2] - truth[i + 2]);
        worst = std::max(worst, e);
    }
    EXPECT_LT(worst, 0.02);
}

TEST_P(CameraCloud, PixelsWithoutADistanceAreNaN) {
    // A box in front of the wall and sky (no return) above the horizon of a floor.
    kova::Scene3D scene;
    // A floor at y = 0.5 m facing up, and a box from (-0.2, -0.2, 1.0) to (0.2, 0.5, 1.3) m.
    scene.planes.push_back({{0.0, 0.5, 0.0}, {0.0, -1.0, 0.0}, 0.8f});
    scene.boxes.push_back({{-0.2, -0.2, 1.0}, {0.2, 0.5, 1.3}, 0.6f});
    ASSERT_TRUE(vcam.setScene3D(scene));
    ASSERT_EQ(cam.captureFrame(frame), 0);
    std::vector<float> xyz;
    ASSERT_EQ(kova::computePointCloud(*frame, xyz), 0);
    const uint16_t* mm = frame->getData<uint16_t>(kova::FrameType::DISTANCE);
    size_t invalid = 0;
    for (size_t i = 0; i < xyz.size() / 3; ++i) {
        // Same validity rule as the conversion: nonzero and below 64000.
        const bool valid = mm[i] != 0 && mm[i] < 64000;
        invalid += !valid;
        // The point is NaN exactly when its distance is invalid. A valid point's range is mm/1000
        // m, within mm·3e-8; 1500 mm gives a tolerance of 4.5e-5 m.
        EXPECT_EQ(std::isnan(xyz[3 * i]), !valid) << i;
        if (valid) {
            // The rays' 16-bit rounding is at most 1.6e-5 of the distance.
            EXPECT_NEAR(std::hypot(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]), mm[i] * 1e-3, mm[i] * 3e-8) << i;
        }
    }
    // The scene must give both valid and invalid pixels, or the check above proves little.
    EXPECT_GT(invalid, 0u);
    EXPECT_LT(invalid, xyz.size() / 3);
}

TEST_P(CameraCloud, TheFrameCarriesTheLensOfItsCapture) {
    ASSERT_EQ(cam.captureFrame(frame), 0);
    LensCalibration fromCam, fromFrame;
    ASSERT_EQ(cam.getLensCalibration(fromCam), 0);
    ASSERT_EQ(kova::getLensCalibration(*frame, fromFrame), 0);
    const LensCalibration truth = vcam.lens();
    // The camera and the frame both report the lens written by the virtual camera.
    EXPECT_EQ(fromCam.fx, truth.fx);
    EXPECT_EQ(fromCam.cy, truth.cy);
    EXPECT_EQ(fromCam.distortion, truth.distortion);
    EXPECT_EQ(fromFrame.cx, truth.cx);

    // A new lens is read at the next open; frames already out keep theirs.
    const std::string infoPath = vcam.calibrationDir() + "/calibration_info.json";
    // Rewrites the calibration file with fx doubled.
    json info = json::parse(std::ifstream(infoPath));
    info["lens"]["fx"] = truth.fx * 2;
    std::ofstream(infoPath) << info.dump();
    // Reopening reads the new lens.
    ASSERT_EQ(cam.open(), 0);
    ASSERT_EQ(cam.getLensCalibration(fromCam), 0);
    EXPECT_EQ(fromCam.fx, truth.fx * 2);
    // The captured frame still carries the lens it was captured with.
    ASSERT_EQ(kova::getLensCalibration(*frame, fromFrame), 0);
    EXPECT_EQ(fromFrame.fx, truth.fx);

    // A closed camera has none; its frames still do.
    ASSERT_EQ(cam.close(), 0);
    // After close the camera returns -22 for its lens, but the frame still converts.
    EXPECT_EQ(cam.getLensCalibration(fromCam), -22);
    std::vector<float> xyz;
    EXPECT_EQ(kova::computePointCloud(*frame, xyz), 0);
}

INSTANTIATE_TEST_SUITE_P(BothChips, CameraCloud,
                         ::testing::Values(Mode{TOFSensor::kova320, 0}, Mode{TOFSensor::kova310, 0},
                                           Mode{TOFSensor::kova320, 2}, Mode{TOFSensor::kova310, 2}),
                         [](const auto& info) {
                             // Names the tests by chip and by mode, _HDR for mode 2 and _DistAmp
                             // otherwise.
                             return std::string(info.param.model == TOFSensor::kova310 ? "kova310" : "kova320") +
                                    (info.param.acquisitionMode == 2 ? "_HDR" : "_DistAmp");
                         });

class CameraWithoutCloud : public ::testing::TestWithParam<TOFSensor> {};

TEST_P(CameraWithoutCloud, FramesWithoutDistanceAreRefused) {
    VirtualCamera vcam(options(GetParam(), 64, 48));
    TOFCam cam(GetParam());
    ASSERT_EQ(cam.open(), 0);
    // Modes 1 and 4 give frames without a distance image.
    for (int mode : {1, 4}) {
        ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, mode), 0);
        std::unique_ptr<TOFFrame> frame;
        ASSERT_EQ(cam.captureFrame(frame), 0);
        LogCapture log;
        // One element in, to check that a refused conversion leaves the vector untouched.
        std::vector<float> xyz = {1.0f};
        EXPECT_EQ(kova::computePointCloud(*frame, xyz), -22);
        EXPECT_EQ(xyz.size(), 1u);
        EXPECT_TRUE(log.contains("needs a distance image", ERROR));
        TempDir dir;
        // savePLY refuses the frame too and creates no file.
        EXPECT_EQ(kova::savePLY(*frame, (dir.path() / "x.ply").string()), -22);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.ply"));
    }
}

TEST_P(CameraWithoutCloud, NoLensSectionMeansNoCloudAndNoError) {
    VirtualCameraOptions o = options(GetParam(), 64, 48);
    // The virtual camera writes no lens section.
    o.writeLens = false;
    VirtualCamera vcam(o);
    LogCapture log;
    TOFCam cam(GetParam());
    ASSERT_EQ(cam.open(), 0);
    // A missing lens is logged as INFO, never as an error mentioning the lens.
    EXPECT_TRUE(log.contains("No lens calibration", tpx::platform::INFO));
    EXPECT_FALSE(log.contains("lens", ERROR));
    LensCalibration l;
    // The camera, the point cloud and the frame all return -61, though the frame has a distance
    // image.
    EXPECT_EQ(cam.getLensCalibration(l), -61);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam.captureFrame(frame), 0);
    EXPECT_NE(frame->getData<uint16_t>(kova::FrameType::DISTANCE), nullptr);
    std::vector<float> xyz;
    EXPECT_EQ(kova::computePointCloud(*frame, xyz), -61);
    EXPECT_EQ(kova::getLensCalibration(*frame, l), -61);
}

TEST_P(CameraWithoutCloud, ABrokenLensSectionIsOneErrorAndTheRestWorks) {
    VirtualCameraOptions o = options(GetParam(), 64, 48);
    // systematicErrors on, so the distances depend on the phase calibration still being applied.
    o.systematicErrors = true;
    VirtualCamera vcam(o);
    const std::string infoPath = vcam.calibrationDir() + "/calibration_info.json";
    json info = json::parse(std::ifstream(infoPath));
    // A negative fx makes the lens section invalid.
    info["lens"]["fx"] = -1;
    std::ofstream(infoPath) << info.dump();

    LogCapture log;
    TOFCam cam(GetParam());
    ASSERT_EQ(cam.open(), 0);
    // Exactly one error mentions the lens; log.dump() shows all entries on failure.
    EXPECT_EQ(log.count("lens", ERROR), 1u) << log.dump();
    EXPECT_TRUE(log.contains("Invalid lens calibration", ERROR));
    LensCalibration l;
    EXPECT_EQ(cam.getLensCalibration(l), -61);

    // The phase calibration is still applied: distances match the scene.
    vcam.setUniformScene(1500.0f, 0.8f);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam.captureFrame(frame), 0);
    const uint16_t* mm = frame->getData<uint16_t>(kova::FrameType::DISTANCE);
    ASSERT_NE(mm, nullptr);
    // Centre pixel 1568 must read 1500 mm to within 10 mm.
    EXPECT_NEAR(mm[24 * 64 + 32], 1500, 10);
    std::vector<float> xyz;
    EXPECT_EQ(kova::computePointCloud(*frame, xyz), -61);
}

TEST_P(CameraWithoutCloud, LensOfAnotherAspectRatioIsRefusedPerFrame) {
    VirtualCamera vcam(options(GetParam(), 64, 48));
    const std::string infoPath = vcam.calibrationDir() + "/calibration_info.json";
    json info = json::parse(std::ifstream(infoPath));
    // 64x40 does not have the shape of the 64x48 frames.
    info["lens"]["height"] = 40;
    std::ofstream(infoPath) << info.dump();
    TOFCam cam(GetParam());
    // Open still succeeds; the size mismatch is refused for each frame instead.
    ASSERT_EQ(cam.open(), 0);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam.captureFrame(frame), 0);
    std::vector<float> xyz;
    // -33 is the same result LensModel::rays gives for another aspect ratio.
    EXPECT_EQ(kova::computePointCloud(*frame, xyz), -33);

    // Twice the size with the same shape: the model is scaled, not refused.
    info["lens"]["width"] = 128;
    info["lens"]["height"] = 96;
    info["lens"]["fx"] = info["lens"]["fx"].get<double>() * 2;
    info["lens"]["fy"] = info["lens"]["fy"].get<double>() * 2;
    // Scales around pixel centres: cx' = (cx + 0.5)·2 - 0.5, so cx = 32 becomes 64.5.
    info["lens"]["cx"] = (info["lens"]["cx"].get<double>() + 0.5) * 2 - 0.5;
    info["lens"]["cy"] = (info["lens"]["cy"].get<double>() + 0.5) * 2 - 0.5;
    std::ofstream(infoPath) << info.dump();
    ASSERT_EQ(cam.open(), 0);
    ASSERT_EQ(cam.captureFrame(frame), 0);
    std::vector<float> scaled;
    ASSERT_EQ(kova::computePointCloud(*frame, scaled), 0);
    // The same rays as the camera's own lens at its own size.
    auto table = pc::buildRayTable(vcam.lens());
    std::vector<float> direct(scaled.size());
    pc::distanceToPoints(frame->getData<uint16_t>(kova::FrameType::DISTANCE), *table, direct.data());
    for (size_t i = 0; i < scaled.size(); ++i) {
        // Pixels without a direct ray are skipped; the rest must agree within 0.1 mm.
        if (!std::isnan(direct[i])) {
            EXPECT_NEAR(scaled[i], direct[i], 1e-4) << i;
        }
    }
}

// Names each instance by chip.
INSTANTIATE_TEST_SUITE_P(BothChips, CameraWithoutCloud, ::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                         [](const auto& info) { return info.param == TOFSensor::kova310 ? "kova310" : "kova320"; });

}  // namespace
