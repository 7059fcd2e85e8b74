// Test labels: unit threading
// Behaviour the library had to decide on its own at the edges of the camera's
// contract, each pinned by a test: frames stay as they were handed out, mode value 3
// at the sensor source, controls read while a stream starts, and calibration
// requests from several threads at once. Run under ThreadSanitizer too.
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/CalibrationData.h"
#include "framework/platform/system.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "sensor/KOVASources.h"
#include "sensor/V4l2Sensor.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"
#include "support/VirtualRig.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::ERROR;

namespace {

// Noise on: consecutive frames differ in every image.
VcamOptions noisy(TOFSensor model) { return VcamOptions(model).size(24, 16).noisy(); }

// Deep copies of every image a frame holds, to compare with later.
struct Snapshot {
    explicit Snapshot(const TOFFrame& f) : n(size_t{f.getWidth()} * f.getHeight()) {
        LogCapture quiet;  // absent images are reported by design
        for (FrameType t : {FrameType::AMPLITUDE, FrameType::DISTANCE, FrameType::GRAYSCALE})
            add(f.getData<uint16_t>(t, 0));
        for (size_t k = 0; k < 12; ++k) add(f.getData<uint16_t>(FrameType::DCS, k));
        if (const float* p = f.getData<float>(FrameType::PHASE, 0)) {
            phase.assign(p, p + n);
        }
    }
    void add(const uint16_t* p) {
        images.emplace_back();
        if (p) images.back().assign(p, p + n);
    }
    bool operator==(const Snapshot& o) const { return images == o.images && phase == o.phase; }

    size_t n;
    std::vector<std::vector<uint16_t>> images;
    std::vector<float> phase;
};

struct ModeCase {
    const char* name;
    int mode;
    std::vector<std::pair<ControlID, int>> controls;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FramesStay : public ::testing::TestWithParam<ModeCase> {};

// A frame shares its images with the graph. Stages that keep history (temporal and
// Kalman filters, latch, rolling inputs) must keep it in images they never hand out,
// so a frame the caller holds never changes while later frames are captured.
TEST_P(FramesStay, UnchangedByLaterCaptures) {
    for (TOFSensor model : {TOFSensor::kova310, TOFSensor::kova320}) {
        SCOPED_TRACE(model == TOFSensor::kova310 ? "kova310" : "kova320");
        VirtualCamera vcam(noisy(model));
        ASSERT_TRUE(vcam.installed());
        TOFCam cam(model);
        ASSERT_EQ(cam.open(), 0);
        ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, GetParam().mode), 0);
        if (model == TOFSensor::kova310 && GetParam().mode == 2) {
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME1_US, 200), 0);
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME2_US, 500), 0);
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME3_US, 1000), 0);
        }
        for (const auto& [id, value] : GetParam().controls) ASSERT_EQ(cam.setControl(id, value), 0);
        ASSERT_EQ(cam.startStream(), 0);
        std::unique_ptr<TOFFrame> held, later;
        ASSERT_EQ(cam.captureFrame(held), 0);
        ASSERT_EQ(cam.captureFrame(held), 0);  // history exists from here on
        const Snapshot before(*held);
        for (int i = 0; i < 8; ++i) ASSERT_EQ(cam.captureFrame(later), 0);
        EXPECT_FALSE(Snapshot(*later) == before) << "noise makes every frame differ";
        EXPECT_TRUE(Snapshot(*held) == before) << "a held frame changed";
        ASSERT_EQ(cam.stopStream(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FramesStay,
                         ::testing::Values(ModeCase{"dist_amp_all_history",
                                                    0,
                                                    {{ControlID::TEMPORAL_FILTER_ENABLE, 1},
                                                     {ControlID::KALMAN_FILTER_ENABLE, 1},
                                                     {ControlID::MEDIAN_FILTER_ENABLE, 1},
                                                     {ControlID::INTERFERENCE_DETECTION_ENABLE, 1},
                                                     {ControlID::INTERFERENCE_ENABLE_LATCHING, 1}}},
                                           ModeCase{"dist_amp_rolling", 0, {{ControlID::ENABLE_DCS_ROLLING_MODE, 1}}},
                                           ModeCase{"hdr_rolling",
                                                    2,
                                                    {{ControlID::ENABLE_HDR_ROLLING_MODE, 1},
                                                     {ControlID::TEMPORAL_FILTER_ENABLE, 1}}},
                                           ModeCase{"grayscale", 1, {}}, ModeCase{"dcs4", 4, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Mode value 3 is no acquisition mode. The source treats it like GRAYSCALE (one
// frame, the grayscale output, no DCS outputs); a driver that has no acquisition
// type for it refuses it, and the source keeps its mode.
TEST(ModeThree, TheSourceTreatsItLikeGrayscaleAndTheDriverRefusesIt) {
    LogCapture log;
    auto state = std::make_shared<MockDeviceState>();
    KOVA320Source accepting(makeMockDevice(state), std::make_unique<FakeTempSensor>(25.0f), 4);
    ASSERT_EQ(accepting.setControl(ControlID::ACQUISITION_MODE, 3), 0);
    EXPECT_EQ(accepting.dcsCount(), 1u);
    EXPECT_NE(accepting.getGrayscaleSource(), nullptr);
    EXPECT_EQ(accepting.getDCSSource(0), nullptr);
    int v = -1;
    ASSERT_EQ(accepting.getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 3);

    VirtualCamera vcam(noisy(TOFSensor::kova320));
    ASSERT_TRUE(vcam.installed());
    auto device = V4l2Sensor::acquire(tpx::platform::systemPath("/run/kova320/video"),
                                      tpx::platform::systemPath("/run/kova320/subdev"), 12);
    ASSERT_TRUE(device);
    KOVA320Source real(std::move(device), std::make_unique<FakeTempSensor>(25.0f), 4);
    ASSERT_EQ(real.setControl(ControlID::ACQUISITION_MODE, 4), 0);
    log.clear();
    EXPECT_EQ(real.setControl(ControlID::ACQUISITION_MODE, 3), -22);
    EXPECT_TRUE(log.contains("No driver acquisition type for mode 3", ERROR));
    EXPECT_EQ(real.mode(), AcquisitionMode::DCS4);
    EXPECT_NE(real.getDCSSource(3), nullptr);
}

// Controls may be read while a stream runs; every stream start re-applies the mode on
// the streaming thread, which must not race with reading it.
TEST(StreamingControls, ReadWhileTheStreamStarts) {
    VirtualCamera vcam(noisy(TOFSensor::kova310));
    ASSERT_TRUE(vcam.installed());
    TOFCam cam(TOFSensor::kova310);
    ASSERT_EQ(cam.open(), 0);
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, 4), 0);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(cam.startStream(), 0);
        int mode = -1, gain = -1;
        ASSERT_EQ(cam.getControl(ControlID::ACQUISITION_MODE, mode), 0);
        ASSERT_EQ(cam.getControl(ControlID::GAIN, gain), 0);
        EXPECT_EQ(mode, 4);
        EXPECT_EQ(gain, 1);
        ASSERT_EQ(cam.stopStream(), 0);
    }
}

// Requests for calibration only read the directory the provider found and its files,
// so several threads may ask at once and all get the same data. (Loading runs once,
// when a camera is created, and is not made safe against requests running meanwhile.)
TEST(CalibrationRequests, SeveralThreadsAtOnceGetTheSameData) {
    VirtualCamera vcam(noisy(TOFSensor::kova320));
    ASSERT_TRUE(vcam.installed());
    TOFCam registers(TOFSensor::kova320);  // loads and registers the four providers
    auto& offsets = CalibrationDataRegistry::provider<PhaseOffsetData>();
    auto& tables = CalibrationDataRegistry::provider<PhaseErrorLUTData>();
    auto& dark = CalibrationDataRegistry::provider<DsnuOffsetData>();
    auto& gain = CalibrationDataRegistry::provider<PrnuGainData>();

    PhaseOffsetData offset0;
    PhaseErrorLUTData table0;
    ASSERT_EQ(offsets.getCalibrationData(15000000, offset0), 0);
    ASSERT_EQ(tables.getCalibrationData(15000000, table0), 0);
    ASSERT_TRUE(offset0.offsetImage);
    const size_t pixels = offset0.offsetImage->pixelCount();

    constexpr int kThreads = 4;
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                PhaseOffsetData o;
                PhaseErrorLUTData l;
                DsnuOffsetData d;
                PrnuGainData g;
                if (offsets.getCalibrationData(15000000, o) != 0 || !o.offsetImage ||
                    std::memcmp(o.offsetImage->data, offset0.offsetImage->data, pixels * 2) != 0)
                    ++mismatches[t];
                if (tables.getCalibrationData(15000000, l) != 0 || l.size != table0.size ||
                    std::memcmp(l.lut.get(), table0.lut.get(), l.size * 2) != 0)
                    ++mismatches[t];
                if (dark.getCalibrationData(0, d) != 0 || !d.offsetImage) ++mismatches[t];
                if (gain.getCalibrationData(0, g) != 0 || !g.gainImage) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
