// Test labels: unit threading
// The virtual sensor's frames against the reference formulas the library inverts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kova/VirtualCamera.h"
#include "support/LogCapture.h"
#include "support/VcamClient.h"
#include "support/VirtualRig.h"
#include "virtual/SensorModel.h"

using kova::TOFSensor;
using kova::VirtualCamera;

namespace {

constexpr uint32_t kType = 0x00981902, kFreq = 0x00981903, kExposure = 0x00980911;
constexpr double kC = 299792433152.0;  // mm/s, the library's float value
constexpr double kPi = 3.14159265358979323846;
// Every physics test uses a 24 x 10 image; toSamples and captureSet assume these sizes, so a
// camera built with other dimensions fails the size checks.
constexpr uint32_t W = 24, H = 10;

// A fixed seed makes every run of a test draw the same random values.
VcamOptions options(TOFSensor model, bool errors, bool noise = false) {
    return VcamOptions(model).size(W, H).noisy(noise).systematic(errors).seeded(7);
}

// Any model other than kova310 maps to the kova320 node name.
const char* name(TOFSensor m) { return m == TOFSensor::kova310 ? "kova310" : "kova320"; }

// Driver words -> samples in application orientation: drop the 4 junk bits, and undo
// the kova310 readout (output row H+r = left half of driver row r, row H-1-r = right half).
std::vector<int> toSamples(const std::vector<uint16_t>& words, TOFSensor model) {
    std::vector<int> out(W * H);
    if (model == TOFSensor::kova320) {
        // kova320 words map one to one; the shift keeps the upper 12 bits, so samples lie in
        // 0..4095.
        for (size_t i = 0; i < out.size(); ++i) out[i] = words[i] >> 4;
        return out;
    }
    // kova310 driver rows are twice as wide and half as many: with H = 10 there are 5 rows of 48
    // words, the same 240 words in all.
    const uint32_t half = H / 2, dw = 2 * W;
    for (uint32_t r = 0; r < half; ++r) {
        for (uint32_t x = 0; x < W; ++x) {
            // Worked: driver row 0 gives its left 24 words to output row 5 and its right 24 to
            // output row 4; driver row 4 fills rows 9 and 0.
            out[(half + r) * W + x] = words[r * dw + x] >> 4;
            out[(half - 1 - r) * W + x] = words[r * dw + W + x] >> 4;
        }
    }
    return out;
}

// One triggered frame set, as samples in application orientation.
std::vector<std::vector<int>> captureSet(TOFSensor model, int type, size_t frames, bool* junkNonZero = nullptr) {
    // Opens its own client, so the VirtualCamera for the model must already exist; the frame type
    // is set before streaming starts, and 12 buffers hold a full HDR set.
    VcamClient dev(name(model));
    EXPECT_EQ(dev.setControl(kType, type), 0);
    EXPECT_EQ(dev.start(12), 0);
    EXPECT_EQ(dev.trigger(), 0);
    const auto sets = dev.capture(frames, 0);
    EXPECT_EQ(sets.size(), frames);
    std::vector<std::vector<int>> out;
    // Starts true and falls to false at the first word whose low four bits are all zero, across
    // every frame.
    if (junkNonZero) *junkNonZero = true;
    for (const auto& words : sets) {
        EXPECT_EQ(words.size(), size_t{W} * H);
        // A wrong word count returns an empty set, so the caller's frame-count assertion stops the
        // test.
        if (words.size() != size_t{W} * H) return {};
        for (uint16_t w : words) {
            if (junkNonZero && (w & 0xF) == 0) *junkNonZero = false;
        }
        out.push_back(toSamples(words, model));
    }
    return out;
}

struct Reference {
    double phase, amplitude;  // radians in [0, 2pi), counts
};

// With samples modelled as 2048 - a*cos(phi - k*pi/2), x = 2a*cos(phi) and y = 2a*sin(phi), so
// atan2 returns phi and half the vector length returns a. Example: phi = 0, a = 1000 gives samples
// 1048, 2048, 3048, 2048, so x = 2000, y = 0, phase 0, amplitude 1000. first selects which group
// of four frames is used.
Reference reference(const std::vector<std::vector<int>>& dcs, size_t i, size_t first = 0) {
    const double y = dcs[first + 3][i] - dcs[first + 1][i];
    const double x = dcs[first + 2][i] - dcs[first + 0][i];
    double p = std::atan2(y, x);
    // atan2 returns (-pi, pi]; adding a turn maps negative phases into [0, 2pi).
    if (p < 0) p += 2 * kPi;
    return {p, 0.5 * std::hypot(x, y)};
}

std::vector<float> gradient(float from, float to) {
    std::vector<float> v(W * H);
    // Linear ramp by pixel index: pixel 0 gets from, the last pixel gets to; for 600 to 2500 over
    // 240 pixels each step is 1900/239, about 7.95 mm.
    for (size_t i = 0; i < v.size(); ++i) v[i] = from + (to - from) * static_cast<float>(i) / (v.size() - 1);
    return v;
}

TEST(VirtualPhysics, Kova310ReadoutIsUndoneByTheShiftAndTheStackSplit) {
    const auto distance = gradient(600.0f, 2500.0f);
    const auto reflect = gradient(0.2f, 0.9f);
    // Both chips see the same scene, seed and systematic errors, so once toSamples undoes the
    // kova310 readout the two frame sets must be identical.
    std::vector<std::vector<int>> frames[2];
    int n = 0;
    for (TOFSensor m : {TOFSensor::kova320, TOFSensor::kova310}) {
        VirtualCamera cam(options(m, true));
        cam.setScene(distance.data(), reflect.data(), nullptr);
        bool junk = false;
        frames[n++] = captureSet(m, 0, 4, &junk);
        EXPECT_TRUE(junk) << "every driver word carries non-zero junk bits";
    }
    ASSERT_EQ(frames[0].size(), 4u);
    EXPECT_EQ(frames[0], frames[1]);
}

struct DistanceCase {
    uint32_t frequency;
    float distance, reflectivity;
    int exposure;
};

class VirtualDistance : public ::testing::TestWithParam<DistanceCase> {};

TEST_P(VirtualDistance, ReferenceFormulasGiveBackTheTrueDistance) {
    const auto& c = GetParam();
    VirtualCamera cam(options(TOFSensor::kova320, false));
    VcamClient dev("kova320");
    // Settings made through this client must still hold for the separate client that captureSet
    // opens.
    ASSERT_EQ(dev.setControl(kFreq, static_cast<int>(c.frequency)), 0);
    ASSERT_EQ(dev.setControl(kExposure, c.exposure), 0);
    // A slanted plane, so the phase varies over the image.
    auto distance = gradient(c.distance, c.distance + 50.0f);
    std::vector<float> reflect(W * H, c.reflectivity);
    cam.setScene(distance.data(), reflect.data(), nullptr);
    const auto truth = cam.groundTruthDistance();
    const auto amplitude = cam.groundTruthAmplitude();
    const auto dcs = captureSet(TOFSensor::kova320, 0, 4);
    ASSERT_EQ(dcs.size(), 4u);

    // Unambiguous range c/(2f): about 14990 mm at 10 MHz and 7495 mm at 20 MHz.
    const double range = kC / (2.0 * c.frequency);
    for (size_t i = 0; i < truth.size(); ++i) {
        const Reference r = reference(dcs, i);
        const double mm = r.phase / (2 * kPi) * range;
        // Phase knows distance only modulo the range, so the error is taken the shorter way round:
        // the 9000 mm case at 20 MHz reads about 1505 mm, an error near 7495 that becomes near 0.
        double err = std::fabs(mm - truth[i]);
        err = std::min(err, range - err);  // across the wrap
        // Rounding each sample moves the difference vector by at most one count per axis.
        const double tolerance = std::sqrt(2.0) / (2.0 * amplitude[i]) / (2 * kPi) * range + 0.3;
        ASSERT_LE(err, tolerance) << "pixel " << i;
        ASSERT_NEAR(r.amplitude, amplitude[i], 1.0) << "pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VirtualDistance,
                         ::testing::Values(DistanceCase{10000000, 500.0f, 0.3f, 500},
                                           DistanceCase{10000000, 1000.0f, 0.5f, 500},
                                           DistanceCase{10000000, 3000.0f, 1.0f, 1000},
                                           DistanceCase{10000000, 14960.0f, 1.0f, 4000},  // across the wrap
                                           DistanceCase{20000000, 2000.0f, 1.0f, 500},
                                           DistanceCase{20000000, 9000.0f, 1.0f, 4000},  // beyond the range
                                           DistanceCase{15000000, 4000.0f, 1.0f, 1500}));

// The ramp from 150 to 1500 mm at full reflectivity must produce samples clipped high, clipped low
// and in range, as the counts at the end require.
TEST(VirtualPhysics, SaturatedAndZeroSamplesAppearWherePhysicsPutsThem) {
    VirtualCamera cam(options(TOFSensor::kova320, false));
    auto distance = gradient(150.0f, 1500.0f);
    std::vector<float> reflect(W * H, 1.0f);
    cam.setScene(distance.data(), reflect.data(), nullptr);
    const auto amplitude = cam.groundTruthAmplitude();
    const auto dcs = captureSet(TOFSensor::kova320, 0, 4);
    ASSERT_EQ(dcs.size(), 4u);
    int saturated = 0, zero = 0, inside = 0;
    for (size_t i = 0; i < W * H; ++i) {
        // Round-trip phase at 10 MHz, which is 2pi * distance / range.
        const double phi = 4 * kPi * 10000000.0 * distance[i] / kC;
        for (int k = 0; k < 4; ++k) {
            const double mean = 2048.0 - amplitude[i] * std::cos(phi - k * kPi / 2);
            const int s = dcs[k][i];
            // A mean beyond the last rounding boundary must clip, above 4095.5 to 4095 and below
            // -0.5 to 0; otherwise rounding keeps the sample within half a count.
            if (mean > 4095.5) {
                EXPECT_EQ(s, 4095) << i;
                ++saturated;
            } else if (mean < -0.5) {
                EXPECT_EQ(s, 0) << i;
                ++zero;
            } else {
                EXPECT_LE(std::fabs(s - mean), 0.51) << i;
                ++inside;
            }
        }
    }
    EXPECT_GT(saturated, 0);
    EXPECT_GT(zero, 0);
    EXPECT_GT(inside, 0);
}

TEST(VirtualPhysics, UnphysicalSceneValuesGiveNoReturnOrClippedSamples) {
    // Noise is on, so every value below also passes through the noise path.
    VirtualCamera cam(options(TOFSensor::kova320, false, true));
    std::vector<float> distance(W * H, 1000.0f), reflect(W * H, 0.5f), ambient(W * H, 0.0f);
    distance[0] = std::nanf("");
    distance[1] = -5.0f;
    distance[2] = 0.0f;
    distance[3] = INFINITY;
    // A vanishingly small distance gives an amplitude so large that its four samples clip at both
    // ends.
    distance[4] = 1e-30f;  // as close as it gets
    reflect[5] = std::nanf("");
    reflect[6] = 1e30f;
    ambient[7] = 3e38f;
    ambient[8] = -1.0f;
    cam.setScene(distance.data(), reflect.data(), ambient.data());
    const auto truth = cam.groundTruthDistance();
    const auto amplitude = cam.groundTruthAmplitude();
    // NaN, negative, zero and infinite distances count as no return: both truths are 0.
    for (size_t i : {0, 1, 2, 3}) {
        EXPECT_EQ(truth[i], 0.0f) << i;
        EXPECT_EQ(amplitude[i], 0.0f) << i;
    }
    EXPECT_EQ(amplitude[5], 0.0f);
    // Huge reflectivity and ambient values still leave every amplitude finite.
    for (float a : amplitude) EXPECT_TRUE(std::isfinite(a));
    const auto dcs = captureSet(TOFSensor::kova320, 0, 4);
    ASSERT_EQ(dcs.size(), 4u);
    const int near[4] = {dcs[0][4], dcs[1][4], dcs[2][4], dcs[3][4]};
    EXPECT_TRUE(*std::max_element(near, near + 4) == 4095 && *std::min_element(near, near + 4) == 0);

    LogCapture log;
    cam.setScene(nullptr, reflect.data(), nullptr);
    EXPECT_TRUE(log.contains("distance and reflectivity are required", tpx::platform::ERROR));
    // The rejected call is logged and the previous scene's truth stays in place.
    EXPECT_EQ(cam.groundTruthDistance(), truth) << "a rejected scene leaves the old one";
}

TEST(VirtualPhysics, HdrFrameSetsUseTheThreeIntegrationTimes) {
    VirtualCamera cam(options(TOFSensor::kova320, false));
    cam.setUniformScene(1500.0f, 0.5f);
    // Frame type 2 yields 12 frames, three groups of four, one group per integration time; group e
    // starts at frame 4e.
    const auto dcs = captureSet(TOFSensor::kova320, 2, 12);
    ASSERT_EQ(dcs.size(), 12u);
    const uint32_t times[3] = {125, 500, 2000};
    for (int e = 0; e < 3; ++e) {
        // The uniform scene lets pixel 0 stand for every pixel.
        const auto expected = cam.groundTruthAmplitude(times[e]);
        EXPECT_NEAR(reference(dcs, 0, 4 * e).amplitude, expected[0], 1.0) << "exposure " << e;
    }
}

// The library's corrections, written out: table by raw phase, then offset, then temperature.
TEST(VirtualPhysics, LibraryCorrectionsLandOnTheTruePhase) {
    VirtualCamera cam(options(TOFSensor::kova320, true));
    VcamClient dev("kova320");
    auto distance = gradient(800.0f, 4000.0f);
    std::vector<float> reflect(W * H, 0.5f);  // no saturation
    cam.setScene(distance.data(), reflect.data(), nullptr);
    cam.setTemperature(47.25f);
    const auto table = cam.phaseErrorTable();
    // drift10 uses the camera's reference temperature and only guards that 47.25 C moves the phase
    // by more than 100 counts; the loop computes the drift against 35 C, the temperature the
    // calibration files record.
    const uint16_t drift10 =
        kova::vcam::SensorModel::temperatureCounts(47.25f, VirtualCamera::kReferenceTemperature, 22.0f, 10000000);
    ASSERT_GT(drift10, 100) << "the temperature must matter for this test";

    for (uint32_t f : {10000000u, 20000000u}) {
        ASSERT_EQ(dev.setControl(kFreq, static_cast<int>(f)), 0);
        const auto offset = cam.phaseOffset(f);
        const uint16_t drift = kova::vcam::SensorModel::temperatureCounts(47.25f, 35.0f, 22.0f, f);
        const auto truth = cam.groundTruthDistance();
        const auto amplitude = cam.groundTruthAmplitude();
        const auto dcs = captureSet(TOFSensor::kova320, 0, 4);
        ASSERT_EQ(dcs.size(), 4u);
        const double range = kC / (2.0 * f);
        double uncorrected = 0;
        for (size_t i = 0; i < truth.size(); ++i) {
            // Phase in 16-bit counts, 65536 per turn; a full turn rounds to 65536, which the cast
            // wraps to 0.
            const uint16_t p = static_cast<uint16_t>(std::lround(reference(dcs, i).phase / (2 * kPi) * 65536.0));
            // The table is indexed by the top bits of p, index = p * size / 65536, so p = 32768
            // picks the middle entry; uint16 subtraction wraps modulo a turn, like the phase.
            const uint16_t p1 = static_cast<uint16_t>(p - table[(static_cast<uint64_t>(p) * table.size()) >> 16]);
            const uint16_t p2 = static_cast<uint16_t>(p1 - offset[i]);
            const uint16_t p3 = static_cast<uint16_t>(p2 - drift);
            const double mm = p3 / 65535.0 * range;
            double err = std::fabs(mm - truth[i]);
            err = std::min(err, range - err);
            // Quantisation plus one step of the table (its entries are a few counts apart).
            const double tolerance = (std::sqrt(2.0) / (2.0 * amplitude[i]) / (2 * kPi) + 6.0 / 65536.0) * range + 0.5;
            ASSERT_LE(err, tolerance) << "f " << f << " pixel " << i;
            double raw = std::fabs(p / 65536.0 * range - truth[i]);
            uncorrected += std::min(raw, range - raw);
        }
        // The uncorrected mean error must exceed 100 mm, else the corrections would not be
        // exercised.
        EXPECT_GT(uncorrected / truth.size(), 100.0) << "the injected errors are too small to notice";
    }
}

TEST(VirtualPhysics, TemperatureCorrectionMatchesTheLibrarysWorkedValues) {
    using kova::vcam::SensorModel;
    // Worked values: no drift at the reference temperature; +10 C gives 962 counts; -0.1 C gives
    // -11, which wraps to 65525.
    EXPECT_EQ(SensorModel::temperatureCounts(35.0f, 35.0f, 22.0f, 10000000), 0);
    EXPECT_EQ(SensorModel::temperatureCounts(45.0f, 35.0f, 22.0f, 10000000), 962);
    EXPECT_EQ(SensorModel::temperatureCounts(34.9f, 35.0f, 22.0f, 10000000), 65525);
}

TEST(VirtualPhysics, GrayscaleIsInvertedByDarkOffsetAndResponse) {
    VirtualCamera cam(options(TOFSensor::kova310, true));
    auto distance = gradient(700.0f, 2000.0f);
    auto reflect = gradient(0.1f, 1.0f);
    auto ambient = gradient(0.0f, 300.0f);
    cam.setScene(distance.data(), reflect.data(), ambient.data());
    const auto truth = cam.groundTruthGrayscale();
    const auto dsnu = cam.darkOffset();
    const auto prnu = cam.photoResponse();
    // Frame type 1 gives a single grayscale frame.
    const auto gray = captureSet(TOFSensor::kova310, 1, 1);
    ASSERT_EQ(gray.size(), 1u);
    for (size_t i = 0; i < truth.size(); ++i) {
        ASSERT_GE(prnu[i], 250) << "responses below a quarter read as unity";
        // Response in Q12: 1000 * 4096 / prnu, so prnu 1000 gives 4096 (unity) and prnu 2000 gives
        // 2048, halving the signal after the shift by 12.
        const uint32_t gain = 1000u * 4096u / prnu[i];
        // The dark offset is subtracted and clamped at 0 before scaling.
        const int dark = std::max(0, gray[0][i] - dsnu[i]);
        const double s = static_cast<double>((static_cast<uint32_t>(dark) * gain) >> 12);
        // Allowed error is 2 counts plus 0.2 % of the true value.
        ASSERT_NEAR(s, truth[i], 2.0 + truth[i] * 0.002) << "pixel " << i;
    }
}

TEST(VirtualPhysics, InterferenceBreaksTheDcsSumsOnlyWhereItShines) {
    VirtualCamera cam(options(TOFSensor::kova320, true));
    cam.setUniformScene(1200.0f, 0.6f);
    // The interference covers x 4 to 11 and y 2 to 6, the region the lit test below expects;
    // elsewhere pixels see the scene only.
    cam.setInterference(400.0f, 4, 2, 8, 5);
    const auto dsnu = cam.darkOffset();
    const auto dcs = captureSet(TOFSensor::kova320, 0, 4);
    ASSERT_EQ(dcs.size(), 4u);
    for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
            const size_t i = y * W + x;
            // Opposite samples cancel the cosine term: with no interference DCS0 + DCS2 and DCS1 +
            // DCS3 each equal twice the dark offset, to within rounding.
            const int d02 = std::abs(dcs[0][i] + dcs[2][i] - 2 * dsnu[i]);
            const int d13 = std::abs(dcs[1][i] + dcs[3][i] - 2 * dsnu[i]);
            const bool lit = x >= 4 && x < 12 && y >= 2 && y < 7;
            if (lit) {
                EXPECT_GT(std::max(d02, d13), 100) << x << "," << y;
            } else {
                // One count allows for rounding both samples.
                EXPECT_LE(std::max(d02, d13), 1) << x << "," << y;
            }
        }
    }
}

double stddev(const std::vector<int>& v) {
    const double mean = std::accumulate(v.begin(), v.end(), 0.0) / v.size();
    double s = 0;
    for (int x : v) s += (x - mean) * (x - mean);
    // Sample standard deviation, dividing by n - 1.
    return std::sqrt(s / (v.size() - 1));
}

TEST(VirtualPhysics, NoiseIsSeededAndSizedByTheSignal) {
    std::vector<std::vector<int>> runs[3];
    const uint64_t seeds[3] = {11, 11, 12};
    for (int r = 0; r < 3; ++r) {
        auto o = options(TOFSensor::kova320, false, true);
        // Seeds 11, 11, 12: the first two runs must match exactly, the third must differ.
        o.seed = seeds[r];
        VirtualCamera cam(o);
        cam.setUniformScene(1000.0f, 1.0f);  // a = 1500 counts
        runs[r] = captureSet(TOFSensor::kova320, 0, 4);
        ASSERT_EQ(runs[r].size(), 4u);
    }
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0], runs[2]);
    // A flat wall: DCS1 sits at the dark level, its spread is the noise alone.
    const double expected = std::sqrt(1.5 * 1.5 + 1500.0 / 25.0);
    // sqrt(2.25 + 60) is about 7.9 counts, allowed to miss by 30 %.
    EXPECT_NEAR(stddev(runs[0][1]), expected, 0.3 * expected);
}

// The calibration reader's exact-frequency round trip of one file value.
uint16_t readOffset(uint16_t v) {
    // Converts counts to radians and back in float; the test demands every stored value come back
    // unchanged.
    const float a = (static_cast<float>(v) * 6.2831855f) / 65535.0f;
    float r = std::fmod(a, 6.2831855f);
    if (r < 0.0f) r += 6.2831855f;
    return static_cast<uint16_t>(std::lround((r * 65535.0f) / 6.2831855f));
}
uint16_t readTable(uint16_t v) {
    float a = (static_cast<float>(v) * 6.2831855f) / 65535.0f;
    // Unlike offsets, table values above half a turn are first made negative, then wrapped back
    // into [0, 2pi).
    if (a > 3.1415927f) a -= 6.2831855f;
    float r = std::fmod(a, 6.2831855f);
    if (r < 0.0f) r += 6.2831855f;
    return static_cast<uint16_t>(std::lround((r * 65535.0f) / 6.2831855f));
}

std::vector<uint16_t> readBinary(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as raw bytes; values are taken in the machine's byte order.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size() % 2, 0u) << path;
    std::vector<uint16_t> v(bytes.size() / 2);
    // An odd trailing byte is reported and left out.
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

nlohmann::json readInfo(const VirtualCamera& cam) {
    // parse throws nlohmann::json::parse_error on malformed content, which CanBeLeftOutOrBroken
    // relies on.
    std::ifstream in(cam.calibrationDir() + "/calibration_info.json");
    return nlohmann::json::parse(in);
}

TEST(VirtualCalibration, FilesParseAndHoldTheInjectedErrors) {
    VirtualCamera cam(options(TOFSensor::kova320, true));
    const std::filesystem::path dir = cam.calibrationDir();
    const nlohmann::json info = readInfo(cam);
    ASSERT_EQ(info["phaseOffsetData"].size(), 2u);
    ASSERT_EQ(info["phaseErrorLUTData"].size(), 2u);
    const auto table = cam.phaseErrorTable();
    for (size_t e = 0; e < 2; ++e) {
        const auto& po = info["phaseOffsetData"][e];
        // Entry 0 is 10 MHz and entry 1 is 20 MHz; each carries the image size and four sensor
        // temperatures of 35 C.
        const uint32_t f = po["modulation_frequency_hz"].get<uint32_t>();
        EXPECT_EQ(f, e == 0 ? 10000000u : 20000000u);
        EXPECT_EQ(po["width"].get<uint16_t>(), W);
        EXPECT_EQ(po["height"].get<uint16_t>(), H);
        for (int s = 0; s < 4; ++s) {
            std::string key = "kova_temperature_sensor";
            key += std::to_string(s);
            key += "_c";
            EXPECT_EQ(po[key].get<float>(), 35.0f);
        }
        const auto offset = readBinary(dir / po["offset_file"].get<std::string>());
        EXPECT_EQ(offset, cam.phaseOffset(f));
        // At 10 MHz one count is about 14990 / 65535, 0.229 mm; at 20 MHz half that.
        const double mmPerCount = kC / (2.0 * f) / 65535.0;
        double sum = 0, lo = 1e9, hi = 0;
        for (uint16_t v : offset) {
            EXPECT_EQ(readOffset(v), v) << "a file value the reader would change";
            sum += v * mmPerCount;
            lo = std::min(lo, v * mmPerCount);
            hi = std::max(hi, v * mmPerCount);
        }
        // The mean offset must lie between 50 and 400 mm and vary by over 5 mm across pixels.
        EXPECT_GT(sum / offset.size(), 50.0);
        EXPECT_LT(sum / offset.size(), 400.0);
        EXPECT_GT(hi - lo, 5.0) << "per-pixel spread";

        const auto& lut = info["phaseErrorLUTData"][e];
        EXPECT_EQ(lut["modulation_frequency_hz"].get<uint32_t>(), f);
        EXPECT_EQ(lut["lut_size"].get<size_t>(), VirtualCamera::kLutSize);
        const auto lutValues = readBinary(dir / lut["lut_file"].get<std::string>());
        EXPECT_EQ(lutValues, table);
        for (uint16_t v : lutValues) EXPECT_EQ(readTable(v), v);
    }
    int peak = 0;
    // Table entries are signed: the cast to int16 reads 65535 as -1, so peak is the largest
    // deviation either way.
    for (uint16_t v : table) peak = std::max(peak, std::abs(static_cast<int16_t>(v)));
    // kC / 2e7 is the 10 MHz range; the peak must fall between 3 and 40 mm.
    const double peakMm = peak * kC / 2e7 / 65535.0;  // at 10 MHz
    EXPECT_GT(peakMm, 3.0);
    EXPECT_LT(peakMm, 40.0);

    const auto& g = info["grayscale"];
    EXPECT_EQ(g["prnu_scale_factor"].get<uint16_t>(), 1000);
    EXPECT_EQ(g["width"].get<size_t>(), W);
    EXPECT_EQ(g["height"].get<size_t>(), H);
    const auto dsnu = readBinary(dir / g["dsnu_file"].get<std::string>());
    const auto prnu = readBinary(dir / g["prnu_file"].get<std::string>());
    EXPECT_EQ(dsnu, cam.darkOffset());
    EXPECT_EQ(prnu, cam.photoResponse());
    const auto [dlo, dhi] = std::minmax_element(dsnu.begin(), dsnu.end());
    // Dark offsets lie within 100 of 2048 and must vary; responses lie in 300..3000 on the 1000
    // scale and must vary too.
    EXPECT_GT(*dlo, 1948);
    EXPECT_LT(*dhi, 2148);
    EXPECT_NE(*dlo, *dhi);
    const auto [plo, phi] = std::minmax_element(prnu.begin(), prnu.end());
    EXPECT_GE(*plo, 300);
    EXPECT_LE(*phi, 3000);
    EXPECT_NE(*plo, *phi);
}

TEST(VirtualCalibration, ErrorFreeSensorWritesNeutralCalibration) {
    VirtualCamera cam(options(TOFSensor::kova320, false));
    // Without systematic errors every calibration value is neutral: no phase offset or table
    // error, dark offset at 2048, response 1000, which is unity on the 1000 scale.
    for (uint16_t v : cam.phaseOffset(10000000)) ASSERT_EQ(v, 0);
    for (uint16_t v : cam.phaseErrorTable()) ASSERT_EQ(v, 0);
    for (uint16_t v : cam.darkOffset()) ASSERT_EQ(v, 2048);
    for (uint16_t v : cam.photoResponse()) ASSERT_EQ(v, 1000);
    EXPECT_NO_THROW(readInfo(cam));
}

TEST(VirtualCalibration, CanBeLeftOutOrBroken) {
    auto o = options(TOFSensor::kova320, true);
    // With writeCalibration off no info file is written; the scoped camera is destroyed before the
    // second one is built.
    o.writeCalibration = false;
    {
        VirtualCamera cam(o);
        EXPECT_FALSE(std::ifstream(cam.calibrationDir() + "/calibration_info.json").good());
    }
    o.writeCalibration = true;
    o.brokenCalibration = true;
    VirtualCamera cam(o);
    // brokenCalibration writes an info file the JSON parser rejects.
    EXPECT_THROW(readInfo(cam), nlohmann::json::parse_error);
}

}  // namespace
