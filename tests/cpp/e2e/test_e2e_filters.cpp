// Test labels: e2e
// Filters and error masks of DIST_AMP frames, driven through the camera's controls
// against the virtual sensor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "framework/Stage.h"
#include "support/E2eRig.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::TOFSensor;
using namespace e2e;

namespace {

Scene wall(float mm, float amplitude) {
    Scene s;
    s.fill(0, 0, kWidth, kHeight, mm, Scene::reflectivityFor(amplitude, mm));
    return s;
}

int mode(AcquisitionMode m) { return static_cast<int>(m); }

// --- controls ------------------------------------------------------------------------

struct ControlCase {
    const char* name;
    ControlID id;
    int byDefault;
    int set;
    int readBack;
};

const ControlCase kControls[] = {
    {"min amplitude", ControlID::MIN_AMPLITUDE, 100, 250, 250},
    {"interference enable", ControlID::INTERFERENCE_DETECTION_ENABLE, 0, 7, 1},
    {"interference threshold", ControlID::INTERFERENCE_DETECTION_THRESHOLD, 500, 800, 800},
    {"latching", ControlID::INTERFERENCE_ENABLE_LATCHING, 0, 1, 1},
    {"average", ControlID::AVERAGE_FILTER_ENABLE, 0, 1, 1},
    {"median", ControlID::MEDIAN_FILTER_ENABLE, 0, 1, 1},
    {"temporal", ControlID::TEMPORAL_FILTER_ENABLE, 0, 1, 1},
    {"temporal alpha", ControlID::TEMPORAL_FILTER_ALPHA, 25, 53, 52},  // through float, truncated
    {"temporal threshold", ControlID::TEMPORAL_FILTER_THRESHOLD, 300, 450, 450},
    {"kalman", ControlID::KALMAN_FILTER_ENABLE, 0, 1, 1},
    {"kalman threshold", ControlID::KALMAN_FILTER_THRESHOLD, 200, 150, 150},
    {"kalman process noise", ControlID::KALMAN_FILTER_PROCESS_NOISE, 1000, 2500, 2500},
    {"edge", ControlID::EDGE_FILTER_ENABLE, 0, 1, 1},
    {"edge threshold", ControlID::EDGE_FILTER_THRESHOLD, 200, 350, 350},
    {"phase offset", ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, 1, 0, 0},
    {"phase error table", ControlID::ENABLE_PHASE_ERROR_COMPENSATION, 1, 0, 0},
    {"temperature", ControlID::ENABLE_TEMPERATURE_COMPENSATION, 1, 0, 0},
};

void expectDefaults(Rig& rig, const char* where) {
    SCOPED_TRACE(where);
    for (const auto& c : kControls) EXPECT_EQ(rig.get(c.id), c.byDefault) << c.name;
}

// Set and read back in both distance modes, with and without a running stream; a
// mode switch brings every pipeline-held control back to its default, and without a
// filter graph the controls reach the driver, which refuses them.
TEST(E2eControls, EveryFilterControlSetsReadsBackAndResetsOnModeSwitch) {
    Rig rig(TOFSensor::kova320, true);
    for (AcquisitionMode m : {AcquisitionMode::DIST_AMP, AcquisitionMode::DIST_AMP_HDR}) {
        SCOPED_TRACE(mode(m));
        rig.set(ControlID::ACQUISITION_MODE, mode(m));
        expectDefaults(rig, "fresh pipeline");
        // Each distance mode has its own rolling mode and refuses the other one.
        const bool hdr = m == AcquisitionMode::DIST_AMP_HDR;
        const ControlID own = hdr ? ControlID::ENABLE_HDR_ROLLING_MODE : ControlID::ENABLE_DCS_ROLLING_MODE;
        const ControlID other = hdr ? ControlID::ENABLE_DCS_ROLLING_MODE : ControlID::ENABLE_HDR_ROLLING_MODE;
        EXPECT_EQ(rig.get(own), 0);
        rig.set(own, 1);
        EXPECT_EQ(rig.get(own), 1);
        EXPECT_EQ(rig.cam->setControl(other, 1), -1);
        const bool streamed = m == AcquisitionMode::DIST_AMP;
        if (streamed) {
            ASSERT_EQ(rig.cam->startStream(), 0);
        }
        for (const auto& c : kControls) {
            rig.set(c.id, c.set);
            EXPECT_EQ(rig.get(c.id), c.readBack) << c.name;
        }
        ASSERT_TRUE(rig.capture());
        if (streamed) {
            ASSERT_EQ(rig.cam->stopStream(), 0);
        }

        rig.set(ControlID::ACQUISITION_MODE, mode(AcquisitionMode::DCS4));
        for (const auto& c : kControls) {
            int v = -1;
            EXPECT_EQ(rig.cam->setControl(c.id, c.set), -22) << c.name;
            EXPECT_EQ(rig.cam->getControl(c.id, v), -22) << c.name;
        }
        rig.set(ControlID::ACQUISITION_MODE, mode(m));
        expectDefaults(rig, "after a switch");
        EXPECT_EQ(rig.get(own), 0);
        ASSERT_TRUE(rig.capture());
    }
}

// --- noise --------------------------------------------------------------------------

struct NoiseCase {
    const char* name;
    ControlID control;
    int warmUp;           // frames for a recursive filter to settle
    double minReduction;  // of the temporal and of the spatial spread
};

class NoiseFilter : public ::testing::TestWithParam<NoiseCase> {};

// A dim flat wall (about 24 mm of noise at 10 MHz): the filter must shrink the spread
// over time and over the wall, and leave the wall where it is.
TEST_P(NoiseFilter, ReducesNoiseWithoutMovingAFlatWall) {
    const NoiseCase& c = GetParam();
    Rig rig(TOFSensor::kova320, true, 3);
    rig.show(wall(1500.0f, 250.0f));
    const NoiseReport raw = measureNoise(rig, c.warmUp, 40, 2);
    rig.set(c.control, 1);
    const NoiseReport filtered = measureNoise(rig, c.warmUp, 40, 2);

    const double temporal = raw.temporal / filtered.temporal;
    const double spatial = raw.spatial / filtered.spatial;
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s: temporal std %.1f -> %.1f mm (x%.2f), spatial std %.1f -> %.1f mm (x%.2f), "
                  "mean %.2f -> %.2f mm",
                  c.name, raw.temporal, filtered.temporal, temporal, raw.spatial, filtered.spatial, spatial, raw.mean,
                  filtered.mean);
    note(line);
    EXPECT_GT(raw.temporal, 15.0) << "the wall is not noisy enough to tell";
    EXPECT_GE(temporal, c.minReduction);
    EXPECT_GE(spatial, c.minReduction);
    EXPECT_NEAR(filtered.mean, raw.mean, 2.0);
    EXPECT_NEAR(raw.mean, 1500.0, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Filters, NoiseFilter,
                         ::testing::Values(NoiseCase{"median", ControlID::MEDIAN_FILTER_ENABLE, 0, 1.8},
                                           NoiseCase{"average", ControlID::AVERAGE_FILTER_ENABLE, 0, 2.5},
                                           NoiseCase{"temporal", ControlID::TEMPORAL_FILTER_ENABLE, 20, 2.0},
                                           NoiseCase{"kalman", ControlID::KALMAN_FILTER_ENABLE, 20, 1.8}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- recursive filter settings ---------------------------------------------------------

struct StepCase {
    const char* name;
    int alpha, threshold;
    double expected;  // distance one frame after the wall moves from 1000 to 1400 mm
};

class TemporalStep : public ::testing::TestWithParam<StepCase> {};

// Ratio and jump threshold decide how the filter follows a wall that moves.
TEST_P(TemporalStep, FollowsAMovingWallAsItsSettingsSay) {
    const StepCase& c = GetParam();
    Rig rig(TOFSensor::kova320, false);
    rig.set(ControlID::TEMPORAL_FILTER_ENABLE, 1);
    rig.set(ControlID::TEMPORAL_FILTER_ALPHA, c.alpha);
    rig.set(ControlID::TEMPORAL_FILTER_THRESHOLD, c.threshold);
    rig.show(wall(1000.0f, 800.0f));
    ASSERT_TRUE(rig.capture());
    ASSERT_TRUE(rig.capture());
    rig.show(wall(1400.0f, 800.0f));
    ASSERT_TRUE(rig.capture());
    const auto d = rig.distance();
    for (size_t i = 0; i < kPixels; ++i) ASSERT_NEAR(d[i], c.expected, 4.0) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(Settings, TemporalStep,
                         ::testing::Values(StepCase{"jump_passes", 25, 300, 1400.0},
                                           StepCase{"blended_below_threshold", 25, 1000, 1100.0},
                                           StepCase{"ratio_100_follows", 100, 1000, 1400.0},
                                           StepCase{"ratio_0_holds", 0, 1000, 1000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The uncertainty threshold marks pixels whose measurement noise the filter cannot
// average down (a dim patch) and leaves bright ones.
TEST(E2eKalman, UncertaintyThresholdMarksDimPixels) {
    Rig rig(TOFSensor::kova320, false);
    Scene s = wall(1200.0f, 1500.0f);
    s.fill(0, 0, kWidth / 2, kHeight, 1200.0f, Scene::reflectivityFor(150.0f, 1200.0f));
    rig.show(s);
    rig.set(ControlID::KALMAN_FILTER_ENABLE, 1);
    for (int threshold : {200, 30}) {
        SCOPED_TRACE(threshold);
        rig.set(ControlID::KALMAN_FILTER_THRESHOLD, threshold);
        rig.set(ControlID::KALMAN_FILTER_ENABLE, 0);  // restart from a fresh state
        rig.set(ControlID::KALMAN_FILTER_ENABLE, 1);
        ASSERT_TRUE(rig.capture());  // initialises the state, passes through
        ASSERT_TRUE(rig.capture());
        const auto d = rig.distance();
        size_t dimMarked = 0, brightMarked = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const bool marked = d[at(x, y)] == kLowAmplitude;
                (x < kWidth / 2 ? dimMarked : brightMarked) += marked;
            }
        }
        EXPECT_EQ(dimMarked, threshold == 30 ? kPixels / 2 : 0u);
        EXPECT_EQ(brightMarked, 0u);
    }
}

// More process noise means the filter trusts the new frame more: less smoothing.
TEST(E2eKalman, ProcessNoiseTradesSmoothingForResponse) {
    Rig rig(TOFSensor::kova320, true, 5);
    rig.show(wall(1500.0f, 250.0f));
    const NoiseReport raw = measureNoise(rig, 0, 30, 2);
    rig.set(ControlID::KALMAN_FILTER_ENABLE, 1);
    const NoiseReport calm = measureNoise(rig, 20, 30, 2);
    rig.set(ControlID::KALMAN_FILTER_PROCESS_NOISE, 20000);
    const NoiseReport nervous = measureNoise(rig, 20, 30, 2);
    char line[160];
    std::snprintf(line, sizeof line, "kalman temporal std: raw %.1f mm, process noise 1000: %.1f mm, 20000: %.1f mm",
                  raw.temporal, calm.temporal, nervous.temporal);
    note(line);
    EXPECT_GT(nervous.temporal, 1.5 * calm.temporal);
    EXPECT_LT(nervous.temporal, raw.temporal);
}

// --- edge masking --------------------------------------------------------------------

// A box 500 mm in front of a wall.
constexpr uint32_t kBoxX0 = 40, kBoxX1 = 100, kBoxY0 = 30, kBoxY1 = 80;

Scene boxScene() {
    Scene s = wall(1500.0f, 800.0f);
    s.fill(kBoxX0, kBoxY0, kBoxX1, kBoxY1, 1000.0f, Scene::reflectivityFor(800.0f, 1000.0f));
    return s;
}

// The kernel compares the left with the right and the upper with the lower neighbour
// (repeating the border), so both pixels beside a step are edge pixels.
bool onStep(const std::vector<float>& truth, uint32_t x, uint32_t y, float threshold) {
    auto d = [&](int xx, int yy) {
        xx = std::clamp(xx, 0, static_cast<int>(kWidth) - 1);
        yy = std::clamp(yy, 0, static_cast<int>(kHeight) - 1);
        return truth[at(static_cast<uint32_t>(xx), static_cast<uint32_t>(yy))];
    };
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    return std::fabs(d(ix - 1, iy) - d(ix + 1, iy)) > threshold || std::fabs(d(ix, iy - 1) - d(ix, iy + 1)) > threshold;
}

struct EdgeCase {
    const char* name;
    int enable, threshold;
    bool marks;
};

class EdgeFilter : public ::testing::TestWithParam<std::tuple<TOFSensor, EdgeCase>> {};

TEST_P(EdgeFilter, MarksDepthStepsAndNothingElse) {
    const auto& [chip, c] = GetParam();
    Rig rig(chip, true, 11);
    rig.show(boxScene());
    rig.set(ControlID::EDGE_FILTER_ENABLE, c.enable);
    rig.set(ControlID::EDGE_FILTER_THRESHOLD, c.threshold);
    ASSERT_TRUE(rig.capture());
    const auto d = rig.distance();
    const auto truth = rig.vcam.groundTruthDistance();
    size_t marked = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool expected = c.marks && onStep(truth, x, y, 200.0f);
            const uint16_t v = d[at(x, y)];
            ASSERT_EQ(v == kEdge, expected) << x << "," << y << " holds " << v;
            if (!expected) {
                ASSERT_NEAR(v, truth[at(x, y)], 60.0) << x << "," << y;
            }
            marked += v == kEdge;
        }
    }
    if (c.marks) {
        // Two columns and two rows along each side of the box; the inner corners are
        // on a column and a row.
        EXPECT_EQ(marked, 2 * 2 * (kBoxY1 - kBoxY0) + 2 * 2 * (kBoxX1 - kBoxX0) - 4);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, EdgeFilter,
                         ::testing::Combine(::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                                            ::testing::Values(EdgeCase{"off", 0, 200, false},
                                                              EdgeCase{"on", 1, 200, true},
                                                              EdgeCase{"threshold_below_step", 1, 450, true},
                                                              EdgeCase{"threshold_above_step", 1, 600, false})),
                         [](const auto& info) {
                             std::string n = chipName(std::get<0>(info.param));
                             n += "_";
                             n += std::get<1>(info.param).name;
                             return n;
                         });

// --- interference and latching -------------------------------------------------------

// The second emitter's patch. At 1200 counts it moves a DCS sum by at least 600, so
// every pixel of the patch leaves the default band of +-500 and none leaves +-4000.
constexpr uint32_t kPatchX = 30, kPatchY = 20, kPatchW = 50, kPatchH = 40;
constexpr float kEmitter = 1200.0f;

bool inPatch(uint32_t x, uint32_t y) {
    return x >= kPatchX && x < kPatchX + kPatchW && y >= kPatchY && y < kPatchY + kPatchH;
}

enum class Inside { Flagged, Latched, Measured };

struct InterferenceCase {
    const char* name;
    int detect, threshold, latch;
    Inside inside;
};

class Interference : public ::testing::TestWithParam<InterferenceCase> {};

// The wall moves from 1000 to 1400 mm while the emitter shines on the patch for two
// frames, then goes dark.
TEST_P(Interference, PatchIsFlaggedOrLatchedAsTheControlsSay) {
    const InterferenceCase& c = GetParam();
    Rig rig(TOFSensor::kova320, false);
    rig.set(ControlID::INTERFERENCE_DETECTION_ENABLE, c.detect);
    rig.set(ControlID::INTERFERENCE_DETECTION_THRESHOLD, c.threshold);
    rig.set(ControlID::INTERFERENCE_ENABLE_LATCHING, c.latch);
    rig.show(wall(1000.0f, 600.0f));
    ASSERT_TRUE(rig.capture());
    const auto before = rig.distance();

    rig.show(wall(1400.0f, 600.0f));
    rig.vcam.setInterference(kEmitter, kPatchX, kPatchY, kPatchW, kPatchH);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(rig.capture());
        const auto d = rig.distance();
        size_t unchanged = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const size_t i = at(x, y);
                if (!inPatch(x, y)) {
                    ASSERT_NEAR(d[i], 1400.0, 5.0) << x << "," << y;
                    continue;
                }
                switch (c.inside) {
                    case Inside::Flagged: ASSERT_EQ(d[i], kInterference) << x << "," << y; break;
                    case Inside::Latched: ASSERT_EQ(d[i], before[i]) << x << "," << y; break;
                    case Inside::Measured:
                        ASSERT_LT(d[i], kErrorMin) << x << "," << y;
                        unchanged += d[i] == before[i];
                        break;
                }
            }
        }
        if (c.inside == Inside::Measured) {
            EXPECT_LT(unchanged, size_t{kPatchW} * kPatchH / 10) << "latched";
        }
    }

    rig.vcam.setInterference(0.0f);
    ASSERT_TRUE(rig.capture());
    const auto after = rig.distance();
    for (size_t i = 0; i < kPixels; ++i) ASSERT_NEAR(after[i], 1400.0, 5.0) << i;
}

INSTANTIATE_TEST_SUITE_P(Settings, Interference,
                         ::testing::Values(InterferenceCase{"detection_off", 0, 500, 0, Inside::Measured},
                                           InterferenceCase{"detection_on", 1, 500, 0, Inside::Flagged},
                                           InterferenceCase{"wide_threshold", 1, 4000, 0, Inside::Measured},
                                           InterferenceCase{"latching", 1, 500, 1, Inside::Latched},
                                           InterferenceCase{"latching_without_detection", 0, 500, 1, Inside::Measured}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- error masks ---------------------------------------------------------------------

// What the masks should make of one pixel, worked out from the frame's own DCS images.
struct PixelTruth {
    uint16_t saturation = 0;  // 64003 zero sample, 64002 full-scale sample
    bool interfered = false;
    uint16_t amplitude = 0;
};

PixelTruth judge(const std::vector<uint16_t> (&dcs)[4], const std::vector<uint16_t>& dark, size_t i,
                 uint16_t threshold) {
    PixelTruth t;
    bool zero = false, full = false;
    for (const auto& k : dcs) {
        zero |= k[i] == 0;
        full |= k[i] == 4095;
    }
    t.saturation = zero ? kZeroDcs : full ? kSaturated : 0;
    const uint16_t ref = static_cast<uint16_t>((dark[i] & 0x7FFF) * 2);
    const uint16_t lo = static_cast<uint16_t>(ref - threshold), hi = static_cast<uint16_t>(ref + threshold);
    const uint16_t s02 = static_cast<uint16_t>(dcs[0][i] + dcs[2][i]);
    const uint16_t s13 = static_cast<uint16_t>(dcs[1][i] + dcs[3][i]);
    t.interfered = !(lo < s02 && s02 < hi && lo < s13 && s13 < hi);
    const double a = static_cast<double>(dcs[3][i]) - dcs[1][i];
    const double b = static_cast<double>(dcs[2][i]) - dcs[0][i];
    t.amplitude = static_cast<uint16_t>(0.5 * std::sqrt(a * a + b * b));
    return t;
}

// Regions: a very close bright target (deep in saturation), a dark far patch, a
// bright ramp that crosses the point where the samples start to clip, a wall, and
// the emitter over part of the ramp and part of the wall.
Scene maskScene() {
    Scene s = wall(1500.0f, 600.0f);
    s.fill(0, 0, 40, 40, 200.0f, 1.0f);
    s.fill(40, 0, 80, 40, 4000.0f, 0.1f);
    for (uint32_t y = 60; y < kHeight; ++y) {
        for (uint32_t x = 80; x < kWidth; ++x) {
            const float mm = 1000.0f + 100.0f * (y - 60) / 60.0f;
            const float amplitude = 2100.0f + 400.0f * (x - 80) / 80.0f;
            s.distance[at(x, y)] = mm;
            s.reflectivity[at(x, y)] = Scene::reflectivityFor(amplitude, mm);
        }
    }
    return s;
}

class ErrorMasks : public ::testing::TestWithParam<std::tuple<TOFSensor, int>> {};

TEST_P(ErrorMasks, CodesFollowTheSamplesAndTheAmplitude) {
    const auto& [chip, minAmplitude] = GetParam();
    Rig rig(chip, true, 21);
    rig.show(maskScene());
    rig.set(ControlID::MIN_AMPLITUDE, minAmplitude);
    rig.set(ControlID::INTERFERENCE_DETECTION_ENABLE, 1);
    ASSERT_TRUE(rig.capture());  // the emitter is off: nothing interferes
    for (uint16_t v : rig.distance()) ASSERT_NE(v, kInterference);

    rig.vcam.setInterference(kEmitter, 120, 90, 40, 30);
    ASSERT_TRUE(rig.capture());
    const std::vector<uint16_t> dcs[4] = {rig.dcs(0), rig.dcs(1), rig.dcs(2), rig.dcs(3)};
    const auto dark = rig.vcam.darkOffset();
    const auto truth = rig.vcam.groundTruthDistance();
    const auto d = rig.distance();
    const auto amp = rig.amplitude();

    size_t zero = 0, full = 0, low = 0, interfered = 0, fullAndInterfered = 0, fullAlone = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        const PixelTruth t = judge(dcs, dark, i, 500);
        const uint16_t lowCode = t.amplitude < minAmplitude ? kLowAmplitude : 0;
        const uint16_t code = std::max({t.saturation, lowCode, t.interfered ? kInterference : uint16_t{0}});
        ASSERT_EQ(amp[i], std::max(t.amplitude, t.saturation)) << "pixel " << i;
        if (code) {
            ASSERT_EQ(d[i], code) << "pixel " << i;
        } else {
            ASSERT_LT(d[i], kErrorMin) << "pixel " << i;
            if (t.amplitude >= 300) {
                ASSERT_NEAR(d[i], truth[i], 100.0) << "pixel " << i;
            }
        }
        zero += t.saturation == kZeroDcs;
        full += t.saturation == kSaturated;
        low += d[i] == kLowAmplitude;
        interfered += d[i] == kInterference;
        fullAndInterfered += d[i] == kInterference && amp[i] == kSaturated;
        fullAlone += d[i] == kSaturated;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s min amplitude %d: %zu zero-sample, %zu full-scale (%zu not interfered), %zu low-amplitude, "
                  "%zu interfered, %zu full-scale and interfered pixels",
                  chipName(chip), minAmplitude, zero, full, fullAlone, low, interfered, fullAndInterfered);
    note(line);
    // Every case the scene is built for does occur.
    EXPECT_GE(zero, 40u * 40u);
    EXPECT_GT(fullAlone, 50u);
    EXPECT_GT(fullAndInterfered, 10u);
    EXPECT_GT(interfered, 500u);
    if (minAmplitude == 0) {
        EXPECT_EQ(low, 0u);
    } else {
        EXPECT_GE(low, 40u * 40u);
    }
    if (minAmplitude > 600) {
        EXPECT_GT(low, kPixels / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(MinAmplitude, ErrorMasks,
                         ::testing::Combine(::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                                            ::testing::Values(100, 0, 700)),
                         [](const auto& info) {
                             std::string n = chipName(std::get<0>(info.param));
                             n += "_";
                             n += std::to_string(std::get<1>(info.param));
                             return n;
                         });

// --- DCS rolling mode -----------------------------------------------------------------

const StageBase* findStage(const char* name) {
    for (const StageBase* s : StageBase::stageTable) {
        if (s && std::strcmp(s->getName(), name) == 0) return s;
    }
    return nullptr;
}

class RollingMode : public ::testing::TestWithParam<TOFSensor> {};

// The frames the camera's sink receives while streaming: one per set of four DCS
// images, or in rolling mode one per DCS image once a first set is complete. Each
// frame's amplitude is the one of the DCS images it carries.
TEST_P(RollingMode, StreamingGivesADistanceFramePerDcsImage) {
    Rig rig(GetParam(), true, 31);
    rig.show(wall(1200.0f, 700.0f));
    const StageBase* sink = findStage("DistAmpSink 4DCS");
    ASSERT_NE(sink, nullptr);
    for (int rolling : {0, 1}) {
        SCOPED_TRACE(rolling);
        rig.set(ControlID::ENABLE_DCS_ROLLING_MODE, rolling);
        EXPECT_EQ(rig.get(ControlID::ENABLE_DCS_ROLLING_MODE), rolling);
        const uint32_t runs = sink->runCount;
        const uint64_t delivered = rig.vcam.deliveredFrames();
        ASSERT_EQ(rig.cam->startStream(), 0);
        for (int f = 0; f < 6; ++f) {
            ASSERT_TRUE(rig.capture());
            const std::vector<uint16_t> dcs[4] = {rig.dcs(0), rig.dcs(1), rig.dcs(2), rig.dcs(3)};
            const auto amp = rig.amplitude();
            const auto d = rig.distance();
            for (size_t i = 0; i < kPixels; ++i) {
                const double a = static_cast<double>(dcs[3][i]) - dcs[1][i];
                const double b = static_cast<double>(dcs[2][i]) - dcs[0][i];
                ASSERT_EQ(amp[i], static_cast<uint16_t>(0.5 * std::sqrt(a * a + b * b))) << "pixel " << i;
                ASSERT_NEAR(d[i], 1200.0, 80.0) << "pixel " << i;
            }
        }
        ASSERT_EQ(rig.cam->stopStream(), 0);
        const uint64_t images = rig.vcam.deliveredFrames() - delivered;
        const uint32_t frames = sink->runCount - runs;
        ASSERT_EQ(images % 4, 0u);
        // Six frames taken need six sets, or in rolling mode one set and five images.
        ASSERT_GE(images, rolling ? 12u : 24u);
        EXPECT_EQ(frames, rolling ? images - 3 : images / 4) << images << " DCS images";
    }
    // Back to whole sets: the next frame needs four fresh images.
    rig.set(ControlID::ENABLE_DCS_ROLLING_MODE, 0);
    const uint32_t runs = sink->runCount;
    ASSERT_TRUE(rig.capture());
    EXPECT_EQ(sink->runCount - runs, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothChips, RollingMode, ::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                         [](const auto& info) { return std::string(chipName(info.param)); });

}  // namespace
