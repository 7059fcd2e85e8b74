// Test labels: e2e
// Distance, amplitude and phase of DIST_AMP frames against the virtual sensor's
// ground truth, through the public camera API.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/E2eRig.h"
#include "support/LogCapture.h"

using kova::ControlID;
using kova::TOFSensor;
using kova::VirtualCamera;
using namespace e2e;

namespace {

constexpr uint32_t kFrequencyControl = 0x00981903;  // the driver's modulation frequency
constexpr float kWarm = 47.5f;                      // away from the calibration temperature
constexpr double kTwoPi = 6.283185307179586;

// A room: a slanted back wall, a near box, a tilted floor patch and a far
// retro-reflector (beyond the 20 MHz range). Amplitudes 500 to 1500 counts, so no
// pixel saturates or falls below the minimum amplitude.
Scene room() {
    Scene s;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x) {
            const float mm = 1100.0f + 500.0f * x / kWidth + 100.0f * y / kHeight;
            s.distance[at(x, y)] = mm;
            s.reflectivity[at(x, y)] = Scene::reflectivityFor(800.0f, mm);
        }
    }
    s.fill(20, 30, 60, 90, 650.0f, Scene::reflectivityFor(1500.0f, 650.0f));
    for (uint32_t y = 20; y < 100; ++y) {
        const float mm = 2000.0f + 15.0f * (y - 20);
        s.fill(90, y, 140, y + 1, mm, Scene::reflectivityFor(600.0f, mm));
    }
    s.fill(140, 0, 160, 40, 9000.0f, Scene::reflectivityFor(1000.0f, 9000.0f));
    return s;
}

double wrapMm(double mm, double range) {
    mm = std::fmod(mm, range);
    return mm < 0.0 ? mm + range : mm;
}

// Signed difference a - b on the circle of the unambiguous range.
double circularDiff(double a, double b, double range) {
    const double d = wrapMm(a - b, range);
    return d > range / 2 ? d - range : d;
}

struct Accuracy {
    double mean = 0.0, max = 0.0;
    size_t pixels = 0;
};

struct Case {
    TOFSensor chip;
    uint32_t frequency;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string n = chipName(info.param.chip);
    n += "_";
    n += std::to_string(info.param.frequency / 1000000);
    n += "MHz";
    return n;
}

class Distance : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        rig.show(room());
        rig.vcam.setTemperature(kWarm);
        rig.set(ControlID::MODULATION_FREQUENCY_HZ, static_cast<int>(frequency()));
        truth = rig.vcam.groundTruthDistance();
        amplitude = rig.vcam.groundTruthAmplitude();
    }
    uint32_t frequency() const { return GetParam().frequency; }
    double range() const { return rangeMm(frequency()); }

    // Worst error of one pixel: sample rounding moves each DCS difference by at most
    // one count, the CORDIC is off by a few counts and the table may step one entry
    // (about ten counts); the conversion truncates to whole millimetres.
    double tolerance(size_t i) const {
        return (std::sqrt(2.0) / (2.0 * amplitude[i]) / kTwoPi + 14.0 / 65536.0) * range() + 1.0;
    }

    Accuracy accuracy(const std::vector<uint16_t>& d) const {
        Accuracy a;
        for (size_t i = 0; i < kPixels; ++i) {
            if (d[i] >= kErrorMin) continue;
            const double err = std::fabs(circularDiff(d[i], truth[i], range()));
            a.mean += err;
            a.max = std::max(a.max, err);
            ++a.pixels;
        }
        if (a.pixels) a.mean /= static_cast<double>(a.pixels);
        return a;
    }

    LogCapture log;
    Rig rig{GetParam().chip, false};
    std::vector<float> truth, amplitude;
};

TEST_P(Distance, MatchesGroundTruthOverTheScene) {
    EXPECT_EQ(rig.get(ControlID::MODULATION_FREQUENCY_HZ), static_cast<int>(frequency()));
    EXPECT_EQ(rig.vcam.driverControl(kFrequencyControl), static_cast<int>(frequency()));
    ASSERT_TRUE(rig.capture());
    const auto d = rig.distance();
    const auto amp = rig.amplitude();

    size_t valid = 0, outside = 0;
    uint16_t farthest = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        ASSERT_LT(d[i], kErrorMin) << "pixel " << i << " carries an error code";
        ASSERT_NEAR(amp[i], amplitude[i], 1.5) << "pixel " << i;
        const double err = std::fabs(static_cast<double>(d[i]) - truth[i]);
        if (err > tolerance(i)) ++outside;
        EXPECT_LE(err, tolerance(i)) << "pixel " << i << " truth " << truth[i] << " got " << d[i];
        farthest = std::max(farthest, d[i]);
        ++valid;
        if (outside > 5) break;
    }
    EXPECT_EQ(valid, kPixels);
    // The far reflector folds into the range at 20 MHz and stays where it is below.
    EXPECT_LT(farthest, range());
    const double far = rangeMm(frequency()) > 9000.0 ? 9000.0 : 9000.0 - range();
    EXPECT_NEAR(d[at(150, 20)], far, 5.0);

    const Accuracy a = accuracy(d);
    char line[160];
    std::snprintf(line, sizeof line, "%s %u MHz, all compensation on, %.1f C: mean %.2f mm, max %.2f mm over %zu px",
                  chipName(GetParam().chip), frequency() / 1000000, kWarm, a.mean, a.max, a.pixels);
    note(line);
    EXPECT_LT(a.mean, 1.5);
    const bool interpolated = frequency() == 15000000;
    EXPECT_EQ(log.contains("Interpolating phase offset for modulation frequency"), interpolated);
    EXPECT_EQ(log.contains("Interpolating phase error LUT for modulation frequency"), interpolated);

    // A new distance pipeline takes the frequency over from the sensor.
    rig.set(ControlID::ACQUISITION_MODE, static_cast<int>(kova::AcquisitionMode::DCS4));
    rig.set(ControlID::ACQUISITION_MODE, static_cast<int>(kova::AcquisitionMode::DIST_AMP));
    EXPECT_EQ(rig.get(ControlID::MODULATION_FREQUENCY_HZ), static_cast<int>(frequency()));
    ASSERT_TRUE(rig.capture());
    EXPECT_EQ(rig.distance(), d);
}

TEST_P(Distance, PhaseIsInOneTurnAndConsistentWithDistance) {
    ASSERT_TRUE(rig.capture());
    const auto d = rig.distance();
    const auto p = rig.phase();
    // The phase image is taken before the temperature correction.
    const double drift = VirtualCamera::kDriftMmPerDegree * (kWarm - VirtualCamera::kReferenceTemperature);
    float lo = 10.0f, hi = -1.0f;
    for (size_t i = 0; i < kPixels; ++i) {
        ASSERT_GE(p[i], 0.0f) << i;
        ASSERT_LE(p[i], 6.2831855f) << i;  // a raw 65535 is a full turn
        lo = std::min(lo, p[i]);
        hi = std::max(hi, p[i]);
        const double fromPhase = wrapMm(p[i] / kTwoPi * range() - drift, range());
        ASSERT_LE(std::fabs(circularDiff(fromPhase, d[i], range())), 1.5)
            << "pixel " << i << " phase " << p[i] << " distance " << d[i];
    }
    EXPECT_GT(hi - lo, 1.0f) << "the scene should span a good part of the turn";
}

// The chip temperature is read for every frame; the drift it causes (22 mm per degree)
// is removed above and below the calibration temperature.
TEST_P(Distance, FollowsTheTemperatureFrameByFrame) {
    for (float celsius : {47.5f, 28.0f, 35.0f, 61.0f}) {
        SCOPED_TRACE(celsius);
        rig.vcam.setTemperature(celsius);
        ASSERT_TRUE(rig.capture());
        const auto d = rig.distance();
        for (size_t i = 0; i < kPixels; ++i) {
            ASSERT_LE(std::fabs(d[i] - truth[i]), tolerance(i)) << "pixel " << i << " got " << d[i];
        }
        EXPECT_LT(accuracy(d).mean, 1.5);
    }
}

// Each correction, switched off on its own, leaves exactly its error in the result.
TEST_P(Distance, EachCompensationRemovesItsError) {
    ASSERT_TRUE(rig.capture());
    const auto on = rig.distance();
    const Accuracy base = accuracy(on);
    const double mmPerCount = range() / 65535.0;
    const auto offset = rig.vcam.phaseOffset(frequency());
    const auto table = rig.vcam.phaseErrorTable();
    const double drift = VirtualCamera::kDriftMmPerDegree * (kWarm - VirtualCamera::kReferenceTemperature);

    // The table entry used is chosen by the raw phase, which sits near the true phase
    // plus offset plus drift; the neighbouring entries bound what it may be.
    auto tableBounds = [&](size_t i) {
        const double raw = wrapMm(truth[i] + offset[i] * mmPerCount + drift, range()) / range() * 65536.0;
        const int centre = static_cast<int>(raw * table.size() / 65536.0);
        double lo = 1e9, hi = -1e9;
        for (int j = centre - 1; j <= centre + 1; ++j) {
            const uint16_t v = table[(j + table.size()) % table.size()];
            const double counts = v >= 32768 ? v - 65536.0 : v;
            lo = std::min(lo, counts);
            hi = std::max(hi, counts);
        }
        return std::pair<double, double>{lo * mmPerCount, hi * mmPerCount};
    };

    struct Off {
        const char* name;
        ControlID control;
    };
    const Off cases[] = {
        {"phase offset", ControlID::ENABLE_PHASE_OFFSET_COMPENSATION},
        {"phase error table", ControlID::ENABLE_PHASE_ERROR_COMPENSATION},
        {"temperature", ControlID::ENABLE_TEMPERATURE_COMPENSATION},
    };
    for (const Off& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rig.get(c.control), 1);
        rig.set(c.control, 0);
        EXPECT_EQ(rig.get(c.control), 0);
        ASSERT_TRUE(rig.capture());
        const auto off = rig.distance();
        rig.set(c.control, 1);

        size_t wrong = 0;
        for (size_t i = 0; i < kPixels && wrong < 5; ++i) {
            ASSERT_LT(off[i], kErrorMin) << i;
            const double added = circularDiff(off[i], on[i], range());
            double lo = 0, hi = 0;
            if (c.control == ControlID::ENABLE_PHASE_OFFSET_COMPENSATION) {
                lo = hi = offset[i] * mmPerCount;
                // 15 MHz is interpolated from the calibrated 10 and 20 MHz offsets.
                lo -= 2 * mmPerCount;
                hi += 2 * mmPerCount;
            } else if (c.control == ControlID::ENABLE_PHASE_ERROR_COMPENSATION) {
                std::tie(lo, hi) = tableBounds(i);
            } else {
                lo = hi = drift;
            }
            if (added < lo - 1.5 || added > hi + 1.5) {
                ++wrong;
                ADD_FAILURE() << "pixel " << i << " added " << added << " mm, expected " << lo << " .. " << hi;
            }
        }
        const Accuracy a = accuracy(off);
        char line[160];
        std::snprintf(line, sizeof line, "%s %u MHz, %s compensation off: mean %.2f mm, max %.2f mm",
                      chipName(GetParam().chip), frequency() / 1000000, c.name, a.mean, a.max);
        note(line);
        EXPECT_GT(a.mean, 3.0 * base.mean + 2.0);
    }
    // Back on, the frame is as before.
    ASSERT_TRUE(rig.capture());
    EXPECT_EQ(rig.distance(), on);
}

// Outside the calibrated frequencies the camera says so and measures uncorrected.
TEST(DistanceUncalibrated, FrequencyOutsideTheCalibrationWarnsAndSkipsTheCorrections) {
    LogCapture log;
    Rig rig(TOFSensor::kova320, false);
    rig.show(room());
    rig.set(ControlID::MODULATION_FREQUENCY_HZ, 25000000);
    EXPECT_TRUE(log.contains("Selected modulation frequency 25000000 Hz is outside of calibrated range.",
                             tpx::platform::WARNING));
    EXPECT_TRUE(
        log.contains("No phase error LUT available for modulation frequency 25000000 Hz.", tpx::platform::WARNING));
    ASSERT_TRUE(rig.capture());
    const auto d = rig.distance();
    const auto truth = rig.vcam.groundTruthDistance();
    const double range = rangeMm(25000000);
    double sum = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        ASSERT_LT(d[i], range) << i;
        // The sensor's offset delay (110 to 210 mm) is left in, give or take the table.
        const double added = circularDiff(d[i], truth[i], range);
        ASSERT_GT(added, 90.0) << i;
        ASSERT_LT(added, 230.0) << i;
        sum += added;
    }
    char line[120];
    std::snprintf(line, sizeof line, "kova320 25 MHz (uncalibrated): mean error %.1f mm", sum / kPixels);
    note(line);
}

// The driver clamps the frequency to what it supports; the distance scale follows the
// frequency it reports, not the one asked for.
TEST(DistanceFrequency, TheDriversFrequencyIsTheOneUsed) {
    struct Clamp {
        int requested, applied;
    };
    Rig rig(TOFSensor::kova320, false, 1, false);
    Scene s;
    s.fill(0, 0, kWidth, kHeight, 1200.0f, Scene::reflectivityFor(1000.0f, 1200.0f));
    rig.show(s);
    for (const Clamp c : {Clamp{4000000, 5000000}, Clamp{120000000, 100000000}, Clamp{12500000, 12500000}}) {
        SCOPED_TRACE(c.requested);
        rig.set(ControlID::MODULATION_FREQUENCY_HZ, c.requested);
        EXPECT_EQ(rig.get(ControlID::MODULATION_FREQUENCY_HZ), c.applied);
        ASSERT_TRUE(rig.capture());
        const auto d = rig.distance();
        const auto truth = rig.vcam.groundTruthDistance();
        const double range = rangeMm(static_cast<uint32_t>(c.applied));
        for (size_t i = 0; i < kPixels; ++i) {
            ASSERT_LT(d[i], range) << i;
            ASSERT_NEAR(d[i], truth[i], 5.0) << i;
        }
    }
}

// While streaming, a control change is followed by a frame taken with the new setting,
// never by the frame that was in flight when the stream stopped.
TEST(DistanceFrequency, FirstFrameAfterAChangeWhileStreamingUsesTheNewSetting) {
    Rig rig(TOFSensor::kova320, false, 1, false);
    Scene s;
    s.fill(0, 0, kWidth, kHeight, 9000.0f, Scene::reflectivityFor(1000.0f, 9000.0f));
    rig.show(s);
    ASSERT_EQ(rig.cam->startStream(), 0);
    ASSERT_TRUE(rig.capture());
    EXPECT_NEAR(rig.distance()[at(80, 60)], 9000.0, 5.0);
    for (int round = 0; round < 3; ++round) {
        rig.set(ControlID::MODULATION_FREQUENCY_HZ, 20000000);
        ASSERT_TRUE(rig.capture());
        EXPECT_NEAR(rig.distance()[at(80, 60)], 9000.0 - rangeMm(20000000), 5.0) << round;
        rig.set(ControlID::MODULATION_FREQUENCY_HZ, 10000000);
        ASSERT_TRUE(rig.capture());
        EXPECT_NEAR(rig.distance()[at(80, 60)], 9000.0, 5.0) << round;
    }
    EXPECT_EQ(rig.cam->stopStream(), 0);
}

class ModeRoundTrip : public ::testing::TestWithParam<TOFSensor> {};

// A visit to HDR leaves DIST_AMP as it was: same exposure, same frame.
TEST_P(ModeRoundTrip, HdrVisitLeavesDistanceModeUnchanged) {
    Rig rig(GetParam(), false);
    rig.show(room());
    rig.set(ControlID::EXPOSURE_US, 400);
    ASSERT_TRUE(rig.capture());
    const auto distance = rig.distance();
    const auto amplitude = rig.amplitude();

    rig.set(ControlID::HDR_INTEGRATION_TIME1_US, 100);
    rig.set(ControlID::HDR_INTEGRATION_TIME2_US, 300);
    rig.set(ControlID::HDR_INTEGRATION_TIME3_US, 900);
    rig.set(ControlID::ACQUISITION_MODE, static_cast<int>(kova::AcquisitionMode::DIST_AMP_HDR));
    ASSERT_TRUE(rig.capture());
    rig.set(ControlID::ACQUISITION_MODE, static_cast<int>(kova::AcquisitionMode::DIST_AMP));
    EXPECT_EQ(rig.get(ControlID::EXPOSURE_US), 400);
    ASSERT_TRUE(rig.capture());
    EXPECT_EQ(rig.vcam.lastExposureUs(), 400u);
    EXPECT_EQ(rig.amplitude(), amplitude);
    EXPECT_EQ(rig.distance(), distance);
}

INSTANTIATE_TEST_SUITE_P(BothChips, ModeRoundTrip, ::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                         [](const auto& info) { return std::string(chipName(info.param)); });

INSTANTIATE_TEST_SUITE_P(BothChips, Distance,
                         ::testing::Values(Case{TOFSensor::kova320, 10000000}, Case{TOFSensor::kova320, 15000000},
                                           Case{TOFSensor::kova320, 20000000}, Case{TOFSensor::kova310, 10000000},
                                           Case{TOFSensor::kova310, 15000000}, Case{TOFSensor::kova310, 20000000}),
                         caseName);

}  // namespace
