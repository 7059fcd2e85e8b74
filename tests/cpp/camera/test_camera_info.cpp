/*
 * Checks that kova::getCameraInfo and kova::readChipTemperature report on a virtual camera. With a
 * camera installed, the record gets the detected sensor, its video node, the first line of the
 * driver version, a calibration directory, both calibrated frequencies and the temperature. With
 * no matching camera, both calls return -19, log the paths they searched and leave their outputs
 * as they were. Without a version file or hwmon entry, the record gets an empty version and no
 * temperature sensor.
 */
#include <gtest/gtest.h>

#include "kova/CameraInfo.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/LogCapture.h"
#include "support/VirtualRig.h"

using kova::CameraInfo;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::ERROR;

namespace {

// A 16x8 noisy virtual camera of the given model.
VcamOptions small(TOFSensor model) { return VcamOptions(model).size(16, 8).noisy(); }

// The model installed, the model asked for, the model expected in the record, and the video node
// expected for it.
struct Case {
    TOFSensor installed;
    TOFSensor asked;
    TOFSensor found;
    const char* node;
};

class CameraInfoOf : public ::testing::TestWithParam<Case> {};

TEST_P(CameraInfoOf, DescribesTheInstalledChip) {
    const Case c = GetParam();
    VirtualCamera vcam(small(c.installed));
    ASSERT_TRUE(vcam.installed());
    vcam.setTemperature(41.5f);
    // The version text has two lines; only the first is expected back, without its newline.
    vcam.setDriverVersion("1.2.3\nsecond line\n");
    CameraInfo info;
    ASSERT_EQ(kova::getCameraInfo(c.asked, info), 0);
    EXPECT_EQ(info.sensor, c.found);
    EXPECT_EQ(info.videoDevice, c.node);
    EXPECT_EQ(info.driverVersion, "1.2.3");
    EXPECT_FALSE(info.calibrationDir.empty());
    EXPECT_EQ(info.calibratedFrequencies, (std::vector<uint32_t>{10000000, 20000000}));
    EXPECT_TRUE(info.hasTemperatureSensor);
    EXPECT_FLOAT_EQ(info.temperature, 41.5f);
    float celsius = 0.0f;
    ASSERT_EQ(kova::readChipTemperature(c.asked, celsius), 0);
    EXPECT_FLOAT_EQ(celsius, 41.5f);
}

// Autodetect finds either model; the last row names the installed model explicitly.
INSTANTIATE_TEST_SUITE_P(
    Models, CameraInfoOf,
    ::testing::Values(Case{TOFSensor::kova320, TOFSensor::autodetect, TOFSensor::kova320, "/run/kova320/video"},
                      Case{TOFSensor::kova310, TOFSensor::autodetect, TOFSensor::kova310, "/run/kova310/video"},
                      Case{TOFSensor::kova310, TOFSensor::kova310, TOFSensor::kova310, "/run/kova310/video"}));

TEST(CameraInfo, NoCameraLeavesTheRecordAlone) {
    LogCapture log;
    CameraInfo info;
    info.driverVersion = "untouched";
    float celsius = -1.0f;
    EXPECT_EQ(kova::getCameraInfo(TOFSensor::autodetect, info), -19);
    EXPECT_TRUE(log.contains("No camera found at /run/kova320/video or /run/kova310/video", ERROR));
    EXPECT_EQ(info.driverVersion, "untouched");
    EXPECT_EQ(kova::readChipTemperature(TOFSensor::autodetect, celsius), -19);
    EXPECT_EQ(celsius, -1.0f);

    // An installed kova310 does not satisfy a request for kova320, so only the kova320 path is
    // searched and logged.
    VirtualCamera other(small(TOFSensor::kova310));
    EXPECT_EQ(kova::getCameraInfo(TOFSensor::kova320, info), -19);
    EXPECT_TRUE(log.contains("No camera found at /run/kova320/video", ERROR));
}

TEST(CameraInfo, MissingDriverAndTemperatureSensor) {
    LogCapture log;
    VirtualCamera vcam(small(TOFSensor::kova320));
    vcam.removeVersionFile();
    vcam.removeHwmon();
    CameraInfo info;
    ASSERT_EQ(kova::getCameraInfo(TOFSensor::kova320, info), 0);
    EXPECT_EQ(info.driverVersion, "");
    EXPECT_FALSE(info.hasTemperatureSensor);
    float celsius = -1.0f;
    // The camera is found, so this returns -2, not -19.
    EXPECT_EQ(kova::readChipTemperature(TOFSensor::kova320, celsius), -2);
    EXPECT_TRUE(log.contains("No temperature reading for label kova320_temp_sensor_1", ERROR));
    EXPECT_EQ(celsius, -1.0f);
}

}  // namespace
