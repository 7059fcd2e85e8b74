// Test labels: unit threading
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "calibration/CalibrationData.h"
#include "calibration/GrayscaleProviders.h"
#include "camera/TOFFrameImpl.h"
#include "framework/platform/system.h"
#include "kova/TOFCam.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using kova::AcquisitionMode;
using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using tpx::platform::ERROR;
using tpx::platform::INFO;
using tpx::platform::WARNING;

namespace {

// A system root under a temporary directory; undone when the test ends.
class SystemRoot {
public:
    SystemRoot() { tpx::platform::setSystemRoot(dir.path().string()); }
    ~SystemRoot() { tpx::platform::setSystemRoot(""); }
    void node(const std::string& chip) {
        dir.write("run/" + chip + "/video", "");
        dir.write("run/" + chip + "/subdev", "");
    }
    void version(const std::string& chip, const std::string& text) {
        dir.write("sys/module/cam_" + chip + "/version", text);
    }
    void hwmon(const std::string& label, const std::string& input) {
        dir.write("sys/devices/hwmon0/temp1_label", label + "\n");
        dir.write("sys/devices/hwmon0/temp1_input", input);
        fs::create_directories(dir.path() / "sys/class/hwmon");
        fs::create_directory_symlink(dir.path() / "sys/devices/hwmon0", dir.path() / "sys/class/hwmon/hwmon0");
    }
    TempDir dir;
};

// ---- start-up ----

TEST(CameraStartup, AutodetectionPrefersKova320) {
    struct Case {
        bool k310;
        bool k320;
        const char* detected;
        const char* module;
    };
    const Case cases[] = {
        {true, true, "Detected kova320 sensor", "Using KOVA320 sensor module"},
        {false, true, "Detected kova320 sensor", "Using KOVA320 sensor module"},
        {true, false, "Detected kova310 sensor", "Using KOVA310 sensor module"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detected);
        SystemRoot root;
        if (c.k310) root.node("kova310");
        if (c.k320) root.node("kova320");
        LogCapture log;
        TOFCam cam(TOFSensor::autodetect);
        EXPECT_TRUE(log.contains("Autodetecting TOF sensor model...", INFO));
        EXPECT_TRUE(log.contains(c.detected, INFO));
        EXPECT_TRUE(log.contains(c.module, INFO));
        EXPECT_FALSE(log.contains("No supported TOF sensor", ERROR));
    }
}

TEST(CameraStartup, NoChipMeansNoModelAndOpenFails) {
    SystemRoot root;
    LogCapture log;
    TOFCam cam(TOFSensor::autodetect);
    EXPECT_TRUE(log.contains("No supported TOF sensor detected in /run/", ERROR));
    EXPECT_FALSE(log.contains("Using KOVA"));
    EXPECT_FALSE(log.contains("Driver"));  // no version check without a model
    EXPECT_EQ(cam.open(), -22);
    EXPECT_TRUE(log.contains("Unknown sensor paths. Cannot create KOVA sensor source.", ERROR));
    EXPECT_EQ(cam.startStream(), -11);
    EXPECT_EQ(cam.close(), 0);
}

TEST(CameraStartup, DriverVersionCheck) {
    struct Case {
        const char* line;  // null: no version file
        bool warns;
    };
    const Case cases[] = {
        {"1.0.0\n", false}, {"1.0.7\n", false}, {"1.3.0\nextra\n", false}, {"1\n", false},
        {"0.9.9\n", true},  {"2.0.0\n", true},  {"v1.0.0\n", true},        {nullptr, false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(missing)");
        SystemRoot root;
        if (c.line) root.version("kova310", c.line);
        LogCapture log;
        TOFCam cam(TOFSensor::kova310);
        if (c.line) {
            std::string line = c.line;
            line = line.substr(0, line.find('\n'));
            std::string expected = "Driver version: ";
            expected += line;
            EXPECT_TRUE(log.contains(expected, INFO));
            EXPECT_FALSE(log.contains("Driver not installed"));
            if (c.warns) {
                std::string warning = "Installed KOVA driver version ";
                warning += line;
                warning += " is incompatible with TPX version v0.0.0. Consider updating the driver to version 1.0.0 or "
                           "higher.";
                EXPECT_EQ(log.count(warning, WARNING), 1u) << log.dump();
            }
        } else {
            EXPECT_TRUE(log.contains("Driver not installed or not loaded.", ERROR));
        }
        EXPECT_EQ(log.contains("is incompatible", WARNING), c.warns);
    }
}

// Assumes no calibration directory is installed on the test machine.
TEST(CameraStartup, MissingCalibrationRegistersDefaultProviders) {
    SystemRoot root;
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    const char* messages[] = {
        "No phase offset calibration data available. Falling back to default provider with no calibration data",
        "No phase error LUT calibration data available. Falling back to default provider with no calibration data",
        "No grayscale DSNU data available. Falling back to default provider with no calibration data",
        "No grayscale PRNU data available. Falling back to default provider with no calibration data",
    };
    for (const char* m : messages) EXPECT_EQ(log.count(m, WARNING), 1u) << m;
    EXPECT_EQ(CalibrationDataRegistry::getStorage<PhaseOffsetData>(), &DefaultProvider<PhaseOffsetData>::getInstance());
    EXPECT_EQ(CalibrationDataRegistry::getStorage<PhaseErrorLUTData>(),
              &DefaultProvider<PhaseErrorLUTData>::getInstance());
    EXPECT_EQ(CalibrationDataRegistry::getStorage<DsnuOffsetData>(), &DefaultProvider<DsnuOffsetData>::getInstance());
    EXPECT_EQ(CalibrationDataRegistry::getStorage<PrnuGainData>(), &DefaultProvider<PrnuGainData>::getInstance());
}

TEST(CameraStartup, LoadedProviderIsRegisteredWithoutSearchingAgain) {
    SystemRoot root;
    DsnuOffsetProvider::initialized = true;  // as after an earlier camera's successful load
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    DsnuOffsetProvider::initialized = false;
    EXPECT_FALSE(log.contains("No grayscale DSNU data available"));
    EXPECT_EQ(CalibrationDataRegistry::getStorage<DsnuOffsetData>(), &DsnuOffsetProvider::getInstance());
    EXPECT_TRUE(log.contains("No grayscale PRNU data available", WARNING));
}

TEST(CameraStartup, ClosedCameraRefusesEverything) {
    SystemRoot root;
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    int v = 42;
    EXPECT_EQ(cam.setControl(ControlID::GAIN, 1), -22);
    EXPECT_TRUE(log.contains("Sensor not opened. Please call open() before setting controls.", ERROR));
    EXPECT_EQ(cam.getControl(ControlID::GAIN, v), -22);
    EXPECT_TRUE(log.contains("Sensor not opened. Please call open() before getting controls.", ERROR));
    EXPECT_EQ(v, 42);
    std::unique_ptr<TOFFrame> frame;
    EXPECT_EQ(cam.captureFrame(frame), -22);
    EXPECT_TRUE(log.contains("Sensor not opened. Please call open() before capturing frames.", ERROR));
    EXPECT_FALSE(frame);
    EXPECT_EQ(cam.startStream(), -11);
    EXPECT_EQ(cam.stopStream(), -11);
    EXPECT_EQ(cam.close(), 0);
    EXPECT_EQ(cam.close(), 0);
}

TEST(CameraStartup, MissingDeviceNodesFailOpen) {
    SystemRoot root;
    FakeV4l2 driver(tpx::platform::systemPath("/run/kova320/video"), tpx::platform::systemPath("/run/kova320/subdev"));
    driver.failVideoOpen = true;
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    EXPECT_EQ(cam.open(), -22);
    EXPECT_TRUE(log.contains("Failed to acquire V4L2 sensor", ERROR));
    EXPECT_EQ(cam.startStream(), -11);
    std::unique_ptr<TOFFrame> frame;
    EXPECT_EQ(cam.captureFrame(frame), -22);
}

// ---- an open camera on the fake driver ----

class OpenCamera : public ::testing::TestWithParam<TOFSensor> {
protected:
    std::string chip() const { return GetParam() == TOFSensor::kova310 ? "kova310" : "kova320"; }
    std::string label() const {
        return GetParam() == TOFSensor::kova310 ? "kova310_temp_sensor_tl" : "kova320_temp_sensor_1";
    }
    void SetUp() override {
        root.hwmon(label(), "41000\n");
        root.version(chip(), "1.0.0\n");
        driver = std::make_unique<FakeV4l2>(tpx::platform::systemPath("/run/" + chip() + "/video"),
                                            tpx::platform::systemPath("/run/" + chip() + "/subdev"));
        cam = std::make_unique<TOFCam>(GetParam());
        ASSERT_EQ(cam->open(), 0);
    }
    void TearDown() override {
        cam.reset();
        driver.reset();
    }
    size_t width() const { return GetParam() == TOFSensor::kova310 ? 4 : 8; }
    size_t height() const { return GetParam() == TOFSensor::kova310 ? 8 : 4; }

    SystemRoot root;
    LogCapture log;
    std::unique_ptr<FakeV4l2> driver;
    std::unique_ptr<TOFCam> cam;
};

TEST_P(OpenCamera, OpensInDistanceAmplitudeMode) {
    EXPECT_FALSE(log.contains("FakeTempSensor"));
    EXPECT_EQ(driver->requested, GetParam() == TOFSensor::kova310 ? 4u : 12u);
    int v = 9;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::DISTANCE), nullptr);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::AMPLITUDE), nullptr);
    EXPECT_NE(frame->getData<float>(FrameType::PHASE), nullptr);
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(frame->getData<uint16_t>(FrameType::DCS, i), nullptr);
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 4), nullptr);
    EXPECT_EQ(driver->triggers, 1);
    // The filter controls belong to this mode.
    EXPECT_EQ(cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), 0);
    ASSERT_EQ(cam->getControl(ControlID::MEDIAN_FILTER_ENABLE, v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(cam->setControl(ControlID::ENABLE_HDR_ROLLING_MODE, 1), -1);
}

TEST_P(OpenCamera, SingleShotFramesAreNumberedPerCamera) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    EXPECT_TRUE(log.contains("Switched to DCS4 pipeline", INFO));
    int v = -1;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 4);
    for (uint32_t n = 1; n <= 3; ++n) {
        std::unique_ptr<TOFFrame> frame;
        ASSERT_EQ(cam->captureFrame(frame), 0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getMetadata().frameNumber, n);
        EXPECT_GT(frame->getMetadata().timestamp, 1600000000000u);
        EXPECT_EQ(frame->getWidth(), width());
        EXPECT_EQ(frame->getHeight(), height());
        for (size_t i = 0; i < 4; ++i) EXPECT_NE(frame->getData<uint16_t>(FrameType::DCS, i), nullptr);
    }
    EXPECT_EQ(driver->triggers, 3);
    // Numbers belong to the camera: constructing another one leaves them alone.
    TOFCam other(GetParam());
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 4u);
}

TEST_P(OpenCamera, Dcs4FrameHoldsOnlyDcsImages) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    const uint16_t* d0 = frame->getData<uint16_t>(FrameType::DCS, 0);
    ASSERT_NE(d0, nullptr);
    if (GetParam() == TOFSensor::kova320) {
        for (size_t i = 0; i < 32; ++i) ASSERT_EQ(d0[i], mockPixel(0, i));
    } else {
        // Stack split: output row 4 + r, left half, is driver row r.
        for (size_t r = 0; r < 4; ++r) {
            for (size_t x = 0; x < 4; ++x) ASSERT_EQ(d0[(4 + r) * 4 + x], mockPixel(0, r * 8 + x));
        }
    }
    log.clear();
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 5), nullptr);
    EXPECT_TRUE(log.contains("DCS image 5 not available in this acquisition mode", ERROR));
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::AMPLITUDE), nullptr);
    EXPECT_TRUE(log.contains("Amplitude image not available in this acquisition mode", ERROR));
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DISTANCE), nullptr);
    EXPECT_TRUE(log.contains("Distance image not available in this acquisition mode", ERROR));
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);
    EXPECT_TRUE(log.contains("Grayscale image not available in this acquisition mode", ERROR));
    EXPECT_EQ(frame->getData<float>(FrameType::PHASE), nullptr);
    EXPECT_TRUE(log.contains("Phase image not available in this acquisition mode", ERROR));
    log.clear();
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 12), nullptr);
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::PHASE), nullptr);
    EXPECT_EQ(frame->getData<float>(FrameType::DISTANCE), nullptr);
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

TEST_P(OpenCamera, GrayscaleFrameAndSwitches) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    EXPECT_TRUE(log.contains("Switched to Grayscale pipeline", INFO));
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 0), nullptr);
    EXPECT_EQ(frame->getWidth(), width());
    EXPECT_EQ(frame->getHeight(), height());
    EXPECT_EQ(driver->ctrls[0x00981902u], 1);

    int v = -1;
    ASSERT_EQ(cam->setControl(ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION, 0), 0);
    ASSERT_EQ(cam->getControl(ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION, v), 0);
    EXPECT_EQ(v, 0);
    // Filter controls have no layer here and reach the driver, which knows none.
    EXPECT_EQ(cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), -22);
    EXPECT_EQ(cam->getControl(ControlID::MEDIAN_FILTER_ENABLE, v), -22);
    EXPECT_TRUE(log.contains("Invalid control ID: 21", ERROR));
    // Pipeline-held switches return to their defaults at a mode change; driver values stay.
    ASSERT_EQ(cam->setControl(ControlID::GAIN, 7), 0);
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(cam->getControl(ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION, v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(cam->getControl(ControlID::GAIN, v), 0);
    EXPECT_EQ(v, 7);
}

TEST_P(OpenCamera, InvalidModeLeavesTheRunningPipelineAsItWas) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    ASSERT_EQ(cam->startStream(), 0);
    log.clear();
    EXPECT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 3), -22);
    EXPECT_TRUE(log.contains("Invalid pipeline value: 3", ERROR));
    std::string einval = "Failed to set acquisition mode: ";
    einval += std::strerror(EINVAL);
    EXPECT_TRUE(log.contains(einval, ERROR));
    // Still streaming in DCS4.
    EXPECT_EQ(cam->startStream(), -16);
    int v = 5;
    EXPECT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 4);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::DCS, 3), nullptr);
    EXPECT_EQ(cam->setControl(ControlID::GAIN, 1), 0);
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_EQ(cam->stopStream(), 0);
    // 260 has low 8 bits 4.
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 260), 0);
    ASSERT_EQ(cam->captureFrame(frame), 0);
    ASSERT_TRUE(frame);
}

TEST_P(OpenCamera, StreamingSurvivesControlChangesAndModeSwitches) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    ASSERT_EQ(cam->startStream(), 0);
    EXPECT_EQ(cam->startStream(), -16);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 2u);

    log.clear();
    EXPECT_EQ(cam->setControl(ControlID::GAIN, 3), 0);
    EXPECT_TRUE(log.contains("Stopping streaming to set control", INFO));
    EXPECT_EQ(driver->ctrls[0x00980913u], 3);
    ASSERT_EQ(cam->captureFrame(frame), 0);
    // A rejected control still restarts the stream.
    EXPECT_EQ(cam->setControl(ControlID::MIN_AMPLITUDE, 3), -22);
    ASSERT_EQ(cam->captureFrame(frame), 0);

    // The new pipeline streams on at once.
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);
    EXPECT_EQ(cam->stopStream(), 0);
    EXPECT_EQ(cam->stopStream(), 0);
    EXPECT_FALSE(driver->streaming);
}

TEST_P(OpenCamera, FailedStreamSetUpIsReportedAndCaptureRestartsIt) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    driver->failIoctl = {{VIDIOC_STREAMON, EIO}};
    // The raw result of the failed request, not a success.
    EXPECT_EQ(cam->startStream(), -1);
    EXPECT_TRUE(log.contains("Error setting up streaming", ERROR));
    EXPECT_TRUE(log.contains("Failed to start stream: the driver request failed", ERROR));
    std::unique_ptr<TOFFrame> frame;
    // Still failing: reported at once, no one-second wait.
    EXPECT_EQ(cam->captureFrame(frame), -1);
    EXPECT_TRUE(log.contains("Failed to restart stream", ERROR));
    EXPECT_FALSE(frame);
    driver->failIoctl.clear();
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 1u);
    EXPECT_EQ(cam->startStream(), -16);
}

TEST_P(OpenCamera, SingleShotFailureAndShortFrames) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    driver->bytesusedOverride = 6;
    std::unique_ptr<TOFFrame> frame;
    EXPECT_EQ(cam->captureFrame(frame), -11);
    EXPECT_TRUE(log.contains("Short frame", ERROR));
    EXPECT_TRUE(log.contains("Failed to capture single frame for DCS pipelines", ERROR));
    EXPECT_FALSE(frame);
    driver->bytesusedOverride = -1;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 1u);  // failed captures do not count
}

TEST_P(OpenCamera, CloseAndReopen) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    ASSERT_EQ(cam->startStream(), 0);
    EXPECT_EQ(cam->close(), 0);
    EXPECT_TRUE(driver->openFds.empty());
    EXPECT_EQ(driver->mapped, 0);
    EXPECT_EQ(cam->close(), 0);
    ASSERT_EQ(cam->open(), 0);
    // A new open starts in DIST_AMP again.
    int v = -1;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::DISTANCE), nullptr);
}

TEST_P(OpenCamera, OpenWhileStreamingStopsTheOldStreamFirst) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    ASSERT_EQ(cam->startStream(), 0);
    // The old stream and device go first, so the driver hands its queue to the new open.
    EXPECT_EQ(cam->open(), 0);
    EXPECT_FALSE(driver->streaming);
    int v = -1;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
    std::unique_ptr<TOFFrame> frame;
    ASSERT_EQ(cam->captureFrame(frame), 0);
    EXPECT_EQ(cam->startStream(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothChips, OpenCamera, ::testing::Values(TOFSensor::kova310, TOFSensor::kova320),
                         [](const auto& info) { return info.param == TOFSensor::kova310 ? "kova310" : "kova320"; });

TEST(CameraTemperature, MissingHwmonFallsBackTo25Degrees) {
    SystemRoot root;
    FakeV4l2 driver(tpx::platform::systemPath("/run/kova320/video"), tpx::platform::systemPath("/run/kova320/subdev"));
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    EXPECT_TRUE(log.contains("Failed to acquire hardware monitoring sensor for temperature readings", ERROR));
    EXPECT_TRUE(log.contains("Falling back to FakeTempSensor with default temperature value of 25.0°C", WARNING));
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, 4), 0);
    std::unique_ptr<TOFFrame> frame;
    EXPECT_EQ(cam.captureFrame(frame), 0);
}

}  // namespace
