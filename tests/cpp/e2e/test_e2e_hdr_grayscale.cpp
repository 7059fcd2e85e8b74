// Test labels: e2e
// The HDR distance mode and the grayscale corrections end to end: the virtual
// sensor's driver, the library's V4L2 layer, sensor sources, pipelines and camera.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/platform/system.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "sensor/V4l2Sensor.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"
#include "support/StageFixtures.h"
#include "support/VirtualRig.h"

using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::WARNING;

namespace {

constexpr uint32_t W = 160, H = 120;
constexpr size_t kPixels = size_t{W} * H;
// Values written to ACQUISITION_MODE; the tests switch among distance/amplitude (0), grayscale (1)
// and HDR (2).
constexpr int kModeDistAmp = 0, kModeGrayscale = 1, kModeHdr = 2;
// Microseconds; each value serves once as a single exposure and together they are the default HDR
// times passed by hdrMode().
constexpr int kTimes[3] = {125, 500, 2000};  // short, default, long integration time

const char* modelName(TOFSensor m) { return m == TOFSensor::kova310 ? "kova310" : "kova320"; }

// Every virtual camera here shares the W×H size and seed 11; tests that measure the fixed pattern
// or count frames pass noise = false.
VcamOptions options(TOFSensor model, bool noise = true) {
    return VcamOptions(model).size(W, H).noisy(noise).seeded(11);
}

// ---- a scene beyond one integration time ----------------------------------------

// Three vertical bands: a white target close by saturates at 500 us and more; a dark
// target far away is below the minimum amplitude (100) at 500 us and less.
struct Band {
    const char* name;
    float distanceMm, reflectivity;
};
// Order matches bandOf(): band 0 covers the left columns and band 2 the right ones.
const Band kBands[3] = {{"near white", 500.0f, 1.0f}, {"mid grey", 1500.0f, 0.5f}, {"far dark", 3000.0f, 0.25f}};
// Maps a pixel's column x to band x*3/W. For example, column 53 gives 159/160 = 0, column 54 gives
// 1, and column 107 gives 321/160 = 2. The bands are therefore 54, 53 and 53 columns wide.
size_t bandOf(size_t i) { return (i % W) * 3 / W; }

// Builds per-pixel distance and reflectivity from the column band, so each row repeats the same
// three bands; the third scene argument is left null.
void setHdrScene(VirtualCamera& vcam) {
    std::vector<float> distance(kPixels), reflectivity(kPixels);
    for (size_t i = 0; i < kPixels; ++i) {
        distance[i] = kBands[bandOf(i)].distanceMm;
        reflectivity[i] = kBands[bandOf(i)].reflectivity;
    }
    vcam.setScene(distance.data(), reflectivity.data(), nullptr);
}

// Per-band result of one distance frame; a band's mean error is only meaningful when usable()
// holds for it.
struct DistanceStats {
    size_t errors[3] = {};  // error-coded pixels per band
    double meanAbsError[3] = {};
    size_t total() const { return errors[0] + errors[1] + errors[2]; }
    // kPixels/3 is 6400, so a band is usable with fewer than 320 error-coded pixels, which is
    // under 5 % of a nominal third.
    bool usable(int band) const { return errors[band] * 20 < kPixels / 3; }  // 95 % valid
};

// Splits pixels by band. Values of 64000 or more count as error codes and are left out of the
// mean; all others add their absolute difference from the ground truth. A band with no valid pixel
// reports a mean of 0, which is why callers check usable() first.
DistanceStats evaluate(const TOFFrame& frame, const std::vector<float>& truth) {
    DistanceStats s;
    const uint16_t* d = frame.getData<uint16_t>(FrameType::DISTANCE);
    EXPECT_NE(d, nullptr);
    if (!d) return s;
    double sum[3] = {};
    size_t valid[3] = {};
    for (size_t i = 0; i < kPixels; ++i) {
        const size_t b = bandOf(i);
        if (d[i] >= 64000) {
            ++s.errors[b];
            continue;
        }
        sum[b] += std::fabs(d[i] - truth[i]);
        ++valid[b];
    }
    // Guards the division for a band in which every pixel was error-coded.
    for (int b = 0; b < 3; ++b) s.meanAbsError[b] = valid[b] ? sum[b] / valid[b] : 0.0;
    return s;
}

// Prints one line per capture; a band that fails usable() shows dashes, because its mean covers
// too few pixels to compare.
void report(const char* model, const char* what, const DistanceStats& s) {
    std::printf("[ figures  ] %s %-12s errors %5zu of %zu |", model, what, s.total(), kPixels);
    for (int b = 0; b < 3; ++b) {
        // The mean of an unusable band would rest on a small share of its pixels, so it is not
        // printed.
        if (s.usable(b)) {
            std::printf(" %s %6.2f mm", kBands[b].name, s.meanAbsError[b]);
        } else {
            std::printf(" %s   ---    ", kBands[b].name);
        }
    }
    std::printf("\n");
}

// Members are built in declaration order, so the LogCapture exists before both cameras and is
// destroyed after them. Each test gets a fresh virtual sensor with the banded scene and an opened
// camera of the same model.
class HdrEndToEnd : public ::testing::TestWithParam<TOFSensor> {
protected:
    void SetUp() override {
        ASSERT_TRUE(vcam.installed());
        setHdrScene(vcam);
        ASSERT_EQ(cam.open(), 0);
    }
    // Selects HDR mode before writing the three times. An ASSERT here only leaves this helper, so
    // callers continue after a failed set.
    void hdrMode(const int (&times)[3] = kTimes) {
        ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, kModeHdr), 0);
        const ControlID ids[3] = {ControlID::HDR_INTEGRATION_TIME1_US, ControlID::HDR_INTEGRATION_TIME2_US,
                                  ControlID::HDR_INTEGRATION_TIME3_US};
        for (int k = 0; k < 3; ++k) ASSERT_EQ(cam.setControl(ids[k], times[k]), 0);
    }
    // A failed capture is recorded by EXPECT_EQ; with no frame, default stats with zero errors are
    // returned.
    DistanceStats capture() {
        EXPECT_EQ(cam.captureFrame(frame), 0);
        if (!frame) return {};
        return evaluate(*frame, vcam.groundTruthDistance());
    }

    LogCapture log;
    VirtualCamera vcam{options(GetParam())};
    TOFCam cam{GetParam()};
    std::unique_ptr<TOFFrame> frame;
};

// Captures each single integration time first, then the HDR frame with the same three times, all
// on one scene and camera.
TEST_P(HdrEndToEnd, FarFewerErrorsThanAnySingleExposureAndAsAccurateAsTheBest) {
    const char* model = modelName(GetParam());
    DistanceStats single[3];
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(cam.setControl(ControlID::EXPOSURE_US, kTimes[k]), 0);
        single[k] = capture();
        report(model, (std::to_string(kTimes[k]) + " us").c_str(), single[k]);
    }
    hdrMode();
    const DistanceStats hdr = capture();
    report(model, "HDR", hdr);

    // Starts at kPixels so the first min() always takes a real count.
    size_t fewestSingle = kPixels;
    for (const auto& s : single) fewestSingle = std::min(fewestSingle, s.total());
    // The scene really needs HDR: every single time loses at least a band.
    EXPECT_GE(fewestSingle, kPixels / 4);
    // HDR must have under a fiftieth of the best single exposure's errors. For example, if the
    // best single time loses 4800 pixels, HDR may lose at most 95.
    EXPECT_LT(hdr.total() * 50, fewestSingle);
    for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(kBands[b].name);
        // Without a usable band the HDR mean is not comparable, so the band loop stops.
        ASSERT_TRUE(hdr.usable(b));
        // The 1e9 sentinel stays only if no single time covers the band, which the next assertion
        // rejects.
        double best = 1e9;
        for (const auto& s : single) {
            if (s.usable(b)) best = std::min(best, s.meanAbsError[b]);
        }
        ASSERT_LT(best, 1e9) << "some single time must cover each band";
        // Tolerance is 25 % plus 1 mm over the best single exposure: a best of 8 mm allows HDR up
        // to 11 mm.
        EXPECT_LE(hdr.meanAbsError[b], 1.25 * best + 1.0);
    }
}

TEST_P(HdrEndToEnd, IntegrationTimesReachTheDriver) {
    // Times distinct from kTimes, so values left by the fixture or other defaults cannot satisfy
    // the checks.
    const int times[3] = {150, 600, 2400};
    hdrMode(times);
    ASSERT_EQ(cam.captureFrame(frame), 0);
    // On kova320 the times are checked as driver control values; the kova310 path below checks the
    // exposure history instead.
    if (GetParam() == TOFSensor::kova320) {
        // Driver HDR: the three times are driver controls.
        EXPECT_EQ(vcam.driverControl(0x00981905), 150);
        EXPECT_EQ(vcam.driverControl(0x00981906), 600);
        EXPECT_EQ(vcam.driverControl(0x00981907), 2400);
        return;
    }
    // kova310: one exposure per time, cycled by the source through the exposure control.
    auto history = vcam.exposureHistory();
    // The one capture must have written at least one exposure per time, and the newest three must
    // be in set order.
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(history.end() - 3, history.end()), (std::vector<uint32_t>{150, 600, 2400}));

    ASSERT_EQ(cam.startStream(), 0);
    // Four streamed frames add at least two more complete sets, hence the check for nine entries.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(cam.captureFrame(frame), 0);
    ASSERT_EQ(cam.stopStream(), 0);
    history = vcam.exposureHistory();
    ASSERT_GE(history.size(), 9u);
    // Newest last: ... 1, 2, 3, 1, 2, 3 with the drained set complete.
    for (size_t k = 0; k < history.size(); ++k) {
        // Walks back from the newest entry: k = 0 expects 2400, k = 1 expects 600, k = 2 expects
        // 150, and k = 3 wraps to 2400. Because every entry is checked down to the oldest, the
        // history must consist only of whole sets ending with the third time.
        EXPECT_EQ(history[history.size() - 1 - k], static_cast<uint32_t>(times[2 - k % 3])) << "exposure -" << k;
    }
    // The number of triggers must also come in whole sets of three.
    EXPECT_EQ(vcam.triggerCount() % 3, 0u);
}

TEST_P(HdrEndToEnd, RollingModeWhileStreaming) {
    // Streaming starts in HDR mode so the rolling switch is set on a live stream.
    hdrMode();
    ASSERT_EQ(cam.startStream(), 0);
    ASSERT_EQ(cam.captureFrame(frame), 0);
    // Set while streaming: the stream is stopped, the graph switched, the stream restarted.
    ASSERT_EQ(cam.setControl(ControlID::ENABLE_HDR_ROLLING_MODE, 1), 0);
    EXPECT_TRUE(log.contains("Stopping streaming to set control"));
    int v = 0;
    ASSERT_EQ(cam.getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), 0);
    EXPECT_EQ(v, 1);
    // In HDR mode the DCS rolling switch is refused with -1.
    EXPECT_EQ(cam.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 1), -1);
    for (int i = 0; i < 6; ++i) {
        const DistanceStats s = capture();
        // Below 1 % error-coded pixels, that is fewer than 192, and under 60 mm mean error per
        // band on every rolling frame.
        EXPECT_LT(s.total(), kPixels / 100) << "frame " << i;
        for (int b = 0; b < 3; ++b) EXPECT_LT(s.meanAbsError[b], 60.0) << kBands[b].name << ", frame " << i;
    }
    ASSERT_EQ(cam.stopStream(), 0);
    EXPECT_EQ(vcam.droppedFrames(), 0u);
    // The switch lives in the pipeline: a mode change starts from off again.
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, kModeDistAmp), 0);
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, kModeHdr), 0);
    ASSERT_EQ(cam.getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), 0);
    EXPECT_EQ(v, 0);
}

TEST_P(HdrEndToEnd, FrequencyCarriesIntoHdrAndTheDriversValueIsUsed) {
    // Before HDR mode is selected, the HDR rolling switch is refused.
    EXPECT_EQ(cam.setControl(ControlID::ENABLE_HDR_ROLLING_MODE, 1), -1);
    // The frequency is set in the default mode; the read-back after hdrMode() checks that it
    // survives the mode change.
    ASSERT_EQ(cam.setControl(ControlID::MODULATION_FREQUENCY_HZ, 20000000), 0);
    hdrMode();
    int v = 0;
    ASSERT_EQ(cam.getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    EXPECT_EQ(v, 20000000);
    const DistanceStats s = capture();
    report(modelName(GetParam()), "HDR 20 MHz", s);
    EXPECT_LT(s.total(), kPixels / 100);
    for (int b = 0; b < 3; ++b) EXPECT_LT(s.meanAbsError[b], 30.0) << kBands[b].name;
    // Every image of the twelve-image set comes with the frame.
    for (size_t k = 0; k < 12; ++k) EXPECT_NE(frame->getData<uint16_t>(FrameType::DCS, k), nullptr) << k;
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 12), nullptr);
    EXPECT_NE(frame->getData<float>(FrameType::PHASE), nullptr);

    // The driver clamps to 100 MHz; the graphs take what it reports.
    ASSERT_EQ(cam.setControl(ControlID::MODULATION_FREQUENCY_HZ, 150000000), 0);
    ASSERT_EQ(cam.getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    EXPECT_EQ(v, 100000000);
    EXPECT_EQ(vcam.driverControl(0x00981903), 100000000);
}

// Runs each fixture test for both models; the name generator gives readable instance names.
INSTANTIATE_TEST_SUITE_P(Chips, HdrEndToEnd, ::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                         [](const auto& info) { return std::string(modelName(info.param)); });

// The number of distance frames of a bounded stream is exact, so rolling mode is
// counted below the camera, on the same driver, source and pipeline.
class HdrRollingCount : public ::testing::TestWithParam<TOFSensor> {};

// Builds the V4L2 device, source and HDR pipeline directly, so a bounded stream of three sets can
// be counted without the camera in between.
TEST_P(HdrRollingCount, OneFramePerSetOrOnePerExposureAfterTheFirstSet) {
    LogCapture log;
    const TOFSensor model = GetParam();
    // Noise is off so that the error-pixel check depends only on the pipeline.
    VirtualCamera vcam(options(model, false));
    ASSERT_TRUE(vcam.installed());
    setHdrScene(vcam);
    // Device nodes live under /run/<model>, for example /run/kova320/video and
    // /run/kova320/subdev.
    const std::string dir = std::string("/run/") + modelName(model);
    auto device = V4l2Sensor::acquire(tpx::platform::systemPath(dir + "/video"),
                                      tpx::platform::systemPath(dir + "/subdev"), model == TOFSensor::kova310 ? 4 : 12);
    ASSERT_TRUE(device);
    // Holding the mock temperature at the virtual camera's reference value keeps
    // temperature-dependent terms fixed between passes.
    auto temperature = std::make_shared<MockTempState>();
    temperature->celsius = VirtualCamera::kReferenceTemperature;
    std::unique_ptr<KOVASensorSourceIF> source;
    if (model == TOFSensor::kova310) {
        source = std::make_unique<KOVA310Source>(std::move(device), makeMockTemp(temperature), 4);
    } else {
        source = std::make_unique<KOVA320Source>(std::move(device), makeMockTemp(temperature), 4);
    }
    // kova310 needs three triggers per HDR set; kova320 needs one.
    const uint64_t exposuresPerSet = model == TOFSensor::kova310 ? 3 : 1;
    for (bool rolling : {false, true}) {
        SCOPED_TRACE(rolling ? "rolling" : "not rolling");
        // Each pass builds a new pipeline on the same source, so the rolling setting of the first
        // pass cannot carry into the second.
        HDRDistAmplitudePipeline p(*source);
        p.setControl(ControlID::HDR_INTEGRATION_TIME1_US, kTimes[0]);
        p.setControl(ControlID::HDR_INTEGRATION_TIME2_US, kTimes[1]);
        p.setControl(ControlID::HDR_INTEGRATION_TIME3_US, kTimes[2]);
        ASSERT_EQ(p.setControl(ControlID::ENABLE_HDR_ROLLING_MODE, rolling ? 1 : 0), 0);
        stages_test::CountingSink<Image<unsigned short>> distance(p.getDistanceOutput());
        // Baseline taken so that the difference below counts only this pass's triggers.
        const uint64_t triggers = vcam.triggerCount();
        ASSERT_EQ(p.startStream(3), 0);
        // Stopping after startStream(3) must have produced three sets, so triggers rise by 3 ×
        // exposuresPerSet: 9 on kova310 and 3 on kova320.
        ASSERT_EQ(p.stopStream(false), 0);
        EXPECT_EQ(vcam.triggerCount() - triggers, 3 * exposuresPerSet);
        // Not rolling gives one distance frame per set, 3 in all. Rolling gives one for the first
        // complete set, then one for each of the 2 × 3 later exposures, 7 in all.
        EXPECT_EQ(distance.count, rolling ? 1 + 2 * 3 : 3);
        ASSERT_TRUE(distance.last());
        size_t errors = 0;
        // A comparison of true adds 1, so this counts error-coded pixels of the last frame.
        for (size_t i = 0; i < kPixels; ++i) errors += distance.last()->data[i] >= 64000;
        EXPECT_LT(errors, kPixels / 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, HdrRollingCount, ::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                         [](const auto& info) { return std::string(modelName(info.param)); });

// ---- grayscale fixed-pattern noise ------------------------------------------------

struct Residual {
    // spread is the population standard deviation of the residual, and mean is its average offset.
    double mean = 0, spread = 0;  // of output minus the true scene brightness, counts
};

// Uses a single pass with E[r²] − mean². The clamp at zero keeps rounding from passing a small
// negative value to sqrt.
Residual residual(const uint16_t* gray, const std::vector<float>& truth) {
    double sum = 0, sq = 0;
    for (size_t i = 0; i < kPixels; ++i) {
        const double r = gray[i] - truth[i];
        sum += r;
        sq += r * r;
    }
    Residual out;
    out.mean = sum / kPixels;
    out.spread = std::sqrt(std::max(0.0, sq / kPixels - out.mean * out.mean));
    return out;
}

class GrayscaleEndToEnd : public ::testing::TestWithParam<TOFSensor> {};

TEST_P(GrayscaleEndToEnd, DsnuAndPrnuRemoveTheFixedPattern) {
    LogCapture log;
    // Without temporal noise what remains over a flat target is the fixed pattern.
    VirtualCamera vcam(options(GetParam(), false));
    ASSERT_TRUE(vcam.installed());
    // A flat target at 1000 mm with reflectivity 1 makes every pixel the same true brightness, so
    // any spread is pattern.
    vcam.setUniformScene(1000.0f, 1.0f);
    TOFCam cam(GetParam());
    ASSERT_EQ(cam.open(), 0);
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, kModeGrayscale), 0);
    const auto truth = vcam.groundTruthGrayscale();

    struct Setting {
        const char* what;
        int dsnu, prnu;
    };
    // Each DSNU/PRNU combination is captured with the same camera and scene, in this order.
    const Setting settings[4] = {{"raw", 0, 0}, {"DSNU only", 1, 0}, {"PRNU only", 0, 1}, {"DSNU+PRNU", 1, 1}};
    Residual r[4];
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(cam.setControl(ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION, settings[k].dsnu), 0);
        ASSERT_EQ(cam.setControl(ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION, settings[k].prnu), 0);
        std::unique_ptr<TOFFrame> frame;
        ASSERT_EQ(cam.captureFrame(frame), 0);
        const uint16_t* gray = frame->getData<uint16_t>(FrameType::GRAYSCALE);
        ASSERT_NE(gray, nullptr);
        r[k] = residual(gray, truth);
        std::printf("[ figures  ] %s grayscale %-10s fixed pattern %6.2f counts, offset %8.2f counts\n",
                    modelName(GetParam()), settings[k].what, r[k].spread, r[k].mean);
    }
    const Residual &raw = r[0], &dsnu = r[1], &prnu = r[2], &both = r[3];
    // Both corrections together must cut the spread more than tenfold.
    EXPECT_LT(both.spread * 10, raw.spread);
    // Each switch does its part: the dark offsets alone, and the gains on top of them.
    EXPECT_LT(dsnu.spread, raw.spread * 0.9);
    // With both on, the spread must be under a quarter of either single correction's spread.
    EXPECT_LT(both.spread * 4, dsnu.spread);
    EXPECT_LT(both.spread * 4, prnu.spread);
    // Corrected, the image is the scene brightness; raw it sits on the ~2048 dark level.
    EXPECT_LT(std::fabs(both.mean), 1.0);
    // Raw output must be within ±20 counts of 2048, so the dark level has not been removed.
    EXPECT_NEAR(raw.mean, 2048.0, 20.0);
    // With calibration present, the fallback warnings must not appear.
    EXPECT_FALSE(log.contains("no offset image available"));
    EXPECT_FALSE(log.contains("no gain image available"));
}

INSTANTIATE_TEST_SUITE_P(Chips, GrayscaleEndToEnd, ::testing::Values(TOFSensor::kova320, TOFSensor::kova310),
                         [](const auto& info) { return std::string(modelName(info.param)); });

// ---- no calibration --------------------------------------------------------------

// The providers load once per process, so this runs in a fresh one. Returns the
// number of failed checks, each described on stderr.
int neutralGrayscaleWithoutCalibration(TOFSensor model) {
    int failures = 0;
    // Failures are counted and printed instead of using gtest assertions, because this runs in a
    // child process whose exit code and stderr are the only result.
    auto check = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", modelName(model), what.c_str());
            ++failures;
        }
    };
    LogCapture log;
    VirtualCamera vcam(options(model, false).uncalibrated());
    vcam.setUniformScene(1000.0f, 1.0f);
    TOFCam cam(model);
    check(cam.open() == 0, "open");
    check(cam.setControl(ControlID::ACQUISITION_MODE, kModeGrayscale) == 0, "grayscale mode");
    // Returns an empty vector if capture fails or the frame has no grayscale image, so the checks
    // below can compare by value.
    auto grab = [&] {
        std::unique_ptr<TOFFrame> frame;
        std::vector<uint16_t> out;
        if (cam.captureFrame(frame) != 0) return out;
        const uint16_t* gray = frame->getData<uint16_t>(FrameType::GRAYSCALE);
        if (gray) out.assign(gray, gray + kPixels);
        return out;
    };
    // Two corrected frames prove each fallback warning is logged once and not once per frame.
    const auto corrected1 = grab();
    const auto corrected2 = grab();
    check(!corrected1.empty(), "frame with both corrections on");
    check(log.count("DNSU compensation enabled but no offset image available. Using zero offset.", WARNING) == 1,
          "one DSNU warning");
    check(log.count("PRNU compensation enabled but no gain image available. Using unity gain.", WARNING) == 1,
          "one PRNU warning");
    check(log.contains("No grayscale DSNU data available", WARNING), "DSNU provider fallback");
    check(log.contains("No grayscale PRNU data available", WARNING), "PRNU provider fallback");
    // Return values are not checked; the equality check below shows whether passthrough took
    // effect.
    cam.setControl(ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION, 0);
    cam.setControl(ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION, 0);
    const auto passedThrough = grab();
    // Exact equality holds because noise is off and zero offset with unity gain must leave every
    // count unchanged.
    check(!passedThrough.empty() && corrected1 == passedThrough && corrected2 == passedThrough,
          "neutral correction leaves the image as it is");
    return failures;
}

TEST(GrayscaleWithoutCalibration, NeutralCorrectionWithOneWarningPerStage) {
    // The threadsafe style re-runs the test binary for the child, so the calibration providers
    // load fresh there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int failures = 0;
            for (TOFSensor m : {TOFSensor::kova320, TOFSensor::kova310}) {
                // Both models run in the same child, and their failure counts are added together.
                failures += neutralGrayscaleWithoutCalibration(m);
            }
            if (failures == 0) std::fprintf(stderr, "neutral grayscale checked\n");
            std::exit(failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "neutral grayscale checked");
}

}  // namespace
