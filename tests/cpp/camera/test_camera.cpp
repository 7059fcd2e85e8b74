// Test labels: unit threading
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "calibration/CalibrationData.h"
#include "calibration/GrayscaleProviders.h"
#include "camera/TOFFrameImpl.h"
#include "framework/platform/system.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "sensor/KOVASources.h"
#include "sensor/V4l2Sensor.h"
#include "support/LogCapture.h"
#include "support/ProcessResources.h"
#include "support/TempDir.h"
#include "support/VcamClient.h"
#include "support/VirtualRig.h"

namespace fs = std::filesystem;
using kova::AcquisitionMode;
using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::ERROR;
using tpx::platform::INFO;
using tpx::platform::WARNING;

namespace {

// A system root under a temporary directory; undone when the test ends.
class SystemRoot {
public:
    // Points the platform's system root at the temporary directory, so the device nodes, module
    // version files and hwmon entries the tests create live below it rather than on the real
    // machine.
    SystemRoot() { tpx::platform::setSystemRoot(dir.path().string()); }
    // The destructor body runs before the member dir is destroyed, so the root setting is replaced
    // while the temporary directory still exists.
    ~SystemRoot() { tpx::platform::setSystemRoot(""); }
    // Creates empty video and subdev files under run/<chip>. The start-up tests create none, one
    // or both chips with it, and detection only depends on which of them are present.
    void node(const std::string& chip) {
        dir.write("run/" + chip + "/video", "");
        dir.write("run/" + chip + "/subdev", "");
    }
    // Writes the text verbatim, so callers supply any trailing newline or extra lines they want
    // the version check to see.
    void version(const std::string& chip, const std::string& text) {
        dir.write("sys/module/cam_" + chip + "/version", text);
    }
    // Builds a sysfs-style hwmon layout: label and input files under sys/devices/hwmon0, with
    // sys/class/hwmon/hwmon0 as a directory symlink to it. The label gets a newline appended; the
    // input is written as given.
    void hwmon(const std::string& label, const std::string& input) {
        dir.write("sys/devices/hwmon0/temp1_label", label + "\n");
        dir.write("sys/devices/hwmon0/temp1_input", input);
        // The symlink's parent must exist first; create_directories does nothing if it already
        // does.
        fs::create_directories(dir.path() / "sys/class/hwmon");
        fs::create_directory_symlink(dir.path() / "sys/devices/hwmon0", dir.path() / "sys/class/hwmon/hwmon0");
    }
    // Declared last and destroyed after the destructor body, so the temporary tree outlives the
    // root reset.
    TempDir dir;
};

// ---- start-up ----

TEST(CameraStartup, AutodetectionPrefersKova320) {
    // Each row says which chip nodes to create and which two INFO lines to expect. The first row
    // has both chips and still expects kova320, which is the preference the test name refers to.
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
    // Each iteration builds its own SystemRoot and LogCapture, so nodes and messages from one case
    // are gone before the next; SCOPED_TRACE labels any failure with the expected detection
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detected);
        SystemRoot root;
        if (c.k310) root.node("kova310");
        if (c.k320) root.node("kova320");
        LogCapture log;
        // Construction alone runs detection and logs the result; open() is never called in this
        // test.
        TOFCam cam(TOFSensor::autodetect);
        EXPECT_TRUE(log.contains("Autodetecting TOF sensor model...", INFO));
        EXPECT_TRUE(log.contains(c.detected, INFO));
        EXPECT_TRUE(log.contains(c.module, INFO));
        EXPECT_FALSE(log.contains("No supported TOF sensor", ERROR));
    }
}

// With an empty system root nothing is detected. Open then fails with -22 and startStream with
// -11, yet close still returns 0, so a camera without a model can still be torn down.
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

// Each row is the version file's content and whether an incompatibility warning is expected. Major
// version 1 passes, including a bare "1" and multi-line content; 0.9.9, 2.0.0 and a "v" prefix
// warn. A null line means no file at all, which logs an error instead.
TEST(CameraStartup, DriverVersionCheck) {
    struct Case {
        const char* line;  // null: no version file
        bool warns;
    };
    const Case cases[] = {
        {"1.0.0\n", false}, {"1.0.7\n", false}, {"1.3.0\nextra\n", false}, {"1\n", false}, {"0.9.9\n", true},
        {"2.0.0\n", true},  {"v1.0.0\n", true}, {nullptr, false},          {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "(missing)");
        SystemRoot root;
        // Only the kova310 module file is written, because the camera is built for kova310
        // explicitly and no detection runs.
        if (c.line) root.version("kova310", c.line);
        LogCapture log;
        TOFCam cam(TOFSensor::kova310);
        if (c.line) {
            std::string line = c.line;
            // The expected log text keeps only the first line: "1.3.0\nextra\n" gives "1.3.0".
            // With no newline, find returns npos and substr keeps the whole string.
            line = line.substr(0, line.find('\n'));
            std::string expected = "Driver version: ";
            expected += line;
            EXPECT_TRUE(log.contains(expected, INFO));
            EXPECT_FALSE(log.contains("Driver not installed"));
            if (c.warns) {
                std::string warning = "Installed KOVA driver version ";
                warning += line;
                warning +=
                    " is incompatible with TPX version v0.0.0. Consider updating the driver to version 1.0.0 or "
                    "higher.";
                // Counting rather than checking presence makes sure the warning is logged exactly
                // once; the whole log is printed on failure.
                EXPECT_EQ(log.count(warning, WARNING), 1u) << log.dump();
            }
        } else {
            EXPECT_TRUE(log.contains("Driver not installed or not loaded.", ERROR));
        }
        // Checked for every row, including the missing file, so no row may warn unless it says so.
        EXPECT_EQ(log.contains("is incompatible", WARNING), c.warns);
    }
}

// Assumes no calibration directory is installed on the test machine.
TEST(CameraStartup, MissingCalibrationRegistersDefaultProviders) {
    // A fresh root holds no calibration data, so each of the four calibration types must log
    // exactly one fallback warning.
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
    // Pointer comparison shows the registry holds each type's default provider singleton itself.
    EXPECT_EQ(CalibrationDataRegistry::getStorage<PhaseOffsetData>(), &DefaultProvider<PhaseOffsetData>::getInstance());
    EXPECT_EQ(CalibrationDataRegistry::getStorage<PhaseErrorLUTData>(),
              &DefaultProvider<PhaseErrorLUTData>::getInstance());
    EXPECT_EQ(CalibrationDataRegistry::getStorage<DsnuOffsetData>(), &DefaultProvider<DsnuOffsetData>::getInstance());
    EXPECT_EQ(CalibrationDataRegistry::getStorage<PrnuGainData>(), &DefaultProvider<PrnuGainData>::getInstance());
}

TEST(CameraStartup, LoadedProviderIsRegisteredWithoutSearchingAgain) {
    SystemRoot root;
    // The flag is static, so it is set just before construction and cleared right after it, which
    // keeps later tests from seeing it.
    DsnuOffsetProvider::initialized = true;  // as after an earlier camera's successful load
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    DsnuOffsetProvider::initialized = false;
    // Only the DSNU search and warning are skipped; PRNU, whose flag was not touched, still falls
    // back to its default provider.
    EXPECT_FALSE(log.contains("No grayscale DSNU data available"));
    EXPECT_EQ(CalibrationDataRegistry::getStorage<DsnuOffsetData>(), &DsnuOffsetProvider::getInstance());
    EXPECT_TRUE(log.contains("No grayscale PRNU data available", WARNING));
}

// Every accessor on an unopened camera returns -22 and logs which call needs open() first. Outputs
// stay untouched: v keeps 42 and frame stays empty. Stream calls return -11, while close succeeds
// even when repeated.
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
    // The virtual camera is installed and its nodes are removed before the TOFCam exists, so the
    // model is known but there is no device to acquire.
    VirtualCamera vcam{VcamOptions()};
    ASSERT_TRUE(vcam.installed());
    vcam.removeDeviceNodes();
    LogCapture log;
    TOFCam cam(TOFSensor::kova320);
    EXPECT_EQ(cam.open(), -22);
    EXPECT_TRUE(log.contains("Failed to acquire V4L2 sensor", ERROR));
    EXPECT_EQ(cam.startStream(), -11);
    std::unique_ptr<TOFFrame> frame;
    // Capture after a failed open reports -22, like a camera that was never opened.
    EXPECT_EQ(cam.captureFrame(frame), -22);
}

// ---- an open camera on the virtual camera ----

constexpr uint32_t kWidth = 64;
// Small frames keep captures and the pixel-by-pixel comparisons quick: 64 × 48 is 3072 pixels per
// image.
constexpr uint32_t kHeight = 48;
// Control IDs as the virtual driver records them, read back with vcam.driverControl to see which
// values actually reached the driver.
constexpr uint32_t kAcquisitionTypeId = 0x00981902;
constexpr uint32_t kGainId = 0x00980913;

// Runs each case on both chips. Members are initialized in declaration order, so log exists before
// rig and captures messages logged while the rig builds the virtual camera and TOFCam; the
// reference members bind to parts of rig only after it is constructed.
class OpenCamera : public ::testing::TestWithParam<TOFSensor> {
protected:
    // A failed ASSERT in SetUp skips the test body, so every test starts with an opened camera in
    // its default mode.
    void SetUp() override {
        ASSERT_TRUE(vcam.installed());
        ASSERT_EQ(cam->open(), 0);
    }
    // ASSERT_EQ needs a void function; a failure returns from this helper only and the calling
    // test carries on. Mode 4 is the DCS4 pipeline, as the "Switched to DCS4 pipeline" log
    // confirms.
    void dcs4() { ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0); }
    int capture() { return rig.capture(); }
    // Directory name under run/ for the current parameter, used to open the device directly with
    // VcamClient.
    const char* chip() const { return GetParam() == TOFSensor::kova310 ? "kova310" : "kova320"; }

    LogCapture log;
    CameraRig rig{VcamOptions(GetParam()).size(kWidth, kHeight)};
    VirtualCamera& vcam = rig.vcam;
    // cam and frame are references to the rig's owners, so resetting cam or assigning frame
    // changes the rig's state directly.
    std::unique_ptr<TOFCam>& cam = rig.cam;
    std::unique_ptr<TOFFrame>& frame = rig.frame;
};

// After SetUp the mode reads 0, and one capture yields distance, amplitude, phase and DCS 0 to 3,
// so DCS index 4 is out of range. The driver buffer count differs by chip: 4 on kova310, 12 on
// kova320.
TEST_P(OpenCamera, OpensInDistanceAmplitudeMode) {
    EXPECT_FALSE(log.contains("FakeTempSensor"));
    EXPECT_EQ(vcam.driverBufferCount(), GetParam() == TOFSensor::kova310 ? 4u : 12u);
    int v = 9;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::DISTANCE), nullptr);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::AMPLITUDE), nullptr);
    EXPECT_NE(frame->getData<float>(FrameType::PHASE), nullptr);
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(frame->getData<uint16_t>(FrameType::DCS, i), nullptr);
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 4), nullptr);
    // One single-shot capture in this mode triggers the driver exactly once.
    EXPECT_EQ(vcam.triggerCount(), 1u);
    // The filter controls belong to this mode.
    EXPECT_EQ(cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), 0);
    ASSERT_EQ(cam->getControl(ControlID::MEDIAN_FILTER_ENABLE, v), 0);
    EXPECT_EQ(v, 1);
    // HDR rolling mode is refused with -1 here, unlike the -22 returned for controls the driver
    // does not know.
    EXPECT_EQ(cam->setControl(ControlID::ENABLE_HDR_ROLLING_MODE, 1), -1);
}

TEST_P(OpenCamera, OpenCloseReopen) {
    EXPECT_EQ(cam->close(), 0);
    EXPECT_EQ(cam->close(), 0);
    ASSERT_EQ(cam->open(), 0);
    dcs4();
    ASSERT_EQ(capture(), 0);
    // Re-opening an open camera replaces its source; the camera works either way.
    const int reopened = cam->open();
    // Either result is accepted and only the capture that follows must succeed; after a successful
    // reopen the mode is back at its default, so DCS4 is set again.
    EXPECT_TRUE(reopened == 0 || reopened == -22) << reopened;
    if (reopened == 0) dcs4();
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(cam->close(), 0);
}

// Frame numbers start at 1 and grow by one per successful capture of this camera, across mode
// changes: three DCS4 captures, then a grayscale capture numbered 4 and, after another TOFCam is
// built, capture 5.
TEST_P(OpenCamera, SingleShotFramesAreNumberedPerCameraAndShaped) {
    dcs4();
    EXPECT_TRUE(log.contains("Switched to DCS4 pipeline", INFO));
    int v = -1;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 4);
    for (uint32_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(capture(), 0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getMetadata().frameNumber, n);
        // Only a fixed lower bound on the timestamp is checked, not its exact value.
        EXPECT_GT(frame->getMetadata().timestamp, 1600000000000u);
        EXPECT_EQ(frame->getWidth(), kWidth);
        EXPECT_EQ(frame->getHeight(), kHeight);
    }
    EXPECT_EQ(vcam.triggerCount(), 3u);
    // Shift and (kova310) stack split give the application geometry and 12-bit data.
    for (size_t k = 0; k < 4; ++k) {
        const uint16_t* d = frame->getData<uint16_t>(FrameType::DCS, k);
        ASSERT_NE(d, nullptr);
        // The product is taken in size_t: 64 × 48 gives 3072 elements per DCS image.
        const uint16_t maxValue = *std::max_element(d, d + size_t{kWidth} * kHeight);
        // Every value fits in 12 bits and at least one is non-zero, so the image holds real data
        // rather than zeros.
        EXPECT_LE(maxValue, 0x0FFF);
        EXPECT_GT(maxValue, 0);
    }
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 4u);
    EXPECT_EQ(frame->getWidth(), kWidth);
    EXPECT_EQ(frame->getHeight(), kHeight);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);

    // Numbers belong to the camera: constructing another one leaves them alone.
    TOFCam second(GetParam());
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 5u);
}

TEST_P(OpenCamera, Dcs4FrameHoldsOnlyDcsImages) {
    dcs4();
    ASSERT_EQ(capture(), 0);
    const uint16_t* d0 = frame->getData<uint16_t>(FrameType::DCS, 0);
    ASSERT_NE(d0, nullptr);
    // The same exposure read from the driver directly: noiseless, so only the junk bits
    // the shift drops differ.
    ASSERT_EQ(cam->close(), 0);
    std::vector<uint16_t> raw;
    {
        VcamClient dev(chip());
        ASSERT_EQ(dev.openError, 0);
        ASSERT_EQ(dev.start(4), 0);
        ASSERT_EQ(dev.trigger(), 0);
        v4l2_buffer b{};
        ASSERT_EQ(dev.dequeue(b), 0);
        raw = dev.words(b);
    }
    // The driver buffer holds exactly width × height 16-bit words, 3072 here, on both chips.
    ASSERT_EQ(raw.size(), size_t{kWidth} * kHeight);
    if (GetParam() == TOFSensor::kova320) {
        // kova320 output is each driver word shifted right by 4 bits, e.g. a driver word 0x1234
        // becomes 0x123.
        for (size_t i = 0; i < raw.size(); ++i) ASSERT_EQ(d0[i], raw[i] >> 4) << i;
    } else {
        // Stack split: output row H/2 + r, left half, is driver row r.
        for (size_t r = 0; r < kHeight / 2; ++r) {
            for (size_t x = 0; x < kWidth; ++x) {
                ASSERT_EQ(d0[(kHeight / 2 + r) * kWidth + x], raw[r * 2 * kWidth + x] >> 4) << r << "," << x;
            }
        }
    }
    log.clear();
    // Images absent from a DCS4 frame come back null, each with an error naming the missing image.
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
    // Cleared again so the next block can require an entirely empty log.
    log.clear();
    // Index 12 and element types that do not match the image (uint16_t for phase, float for
    // distance) also return null, but log nothing at all.
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 12), nullptr);
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::PHASE), nullptr);
    EXPECT_EQ(frame->getData<float>(FrameType::DISTANCE), nullptr);
    EXPECT_TRUE(log.records().empty()) << log.dump();
}

// Mode 1 is the grayscale pipeline; after the switch the driver's acquisition-type control reads 1
// and the frame keeps the application width and height.
TEST_P(OpenCamera, GrayscaleFrameAndSwitches) {
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    EXPECT_TRUE(log.contains("Switched to Grayscale pipeline", INFO));
    ASSERT_EQ(capture(), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);
    EXPECT_EQ(frame->getData<uint16_t>(FrameType::DCS, 0), nullptr);
    EXPECT_EQ(frame->getWidth(), kWidth);
    EXPECT_EQ(frame->getHeight(), kHeight);
    EXPECT_EQ(vcam.driverControl(kAcquisitionTypeId), 1);

    int v = -1;
    // DSNU compensation is held by the grayscale pipeline: it can be cleared and read back as 0.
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

// In DCS4, gain and modulation frequency go to the driver, while the median filter has no owner
// there and is rejected with -22. After switching to grayscale the driver values are still
// readable, and an exposure set there reaches the next capture.
TEST_P(OpenCamera, ControlRoutingPerMode) {
    dcs4();
    ASSERT_EQ(cam->setControl(ControlID::GAIN, 3), 0);
    EXPECT_EQ(vcam.driverControl(kGainId), 3);
    ASSERT_EQ(cam->setControl(ControlID::MODULATION_FREQUENCY_HZ, 20000000), 0);
    int v = 0;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), -22);

    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(vcam.driverControl(kAcquisitionTypeId), 1);
    EXPECT_EQ(cam->getControl(ControlID::MEDIAN_FILTER_ENABLE, v), -22);
    EXPECT_TRUE(log.contains("Invalid control ID: 21", ERROR));
    // Driver-held values survive the switch.
    ASSERT_EQ(cam->getControl(ControlID::GAIN, v), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(cam->getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    EXPECT_EQ(v, 20000000);
    ASSERT_EQ(cam->setControl(ControlID::EXPOSURE_US, 800), 0);
    ASSERT_EQ(capture(), 0);
    // lastExposureUs reports what the virtual driver used, so the value took effect on the driver
    // side, not only in the camera.
    EXPECT_EQ(vcam.lastExposureUs(), 800u);
}

// A rejected mode value leaves the streaming DCS4 pipeline in place: startStream still reports
// busy, the mode reads 4, captures keep working and further controls still apply.
TEST_P(OpenCamera, InvalidModeLeavesTheRunningPipelineAsItWas) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    log.clear();
    // The second message carries strerror(EINVAL), so the failure is reported as an invalid
    // argument.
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
    ASSERT_EQ(capture(), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::DCS, 3), nullptr);
    EXPECT_EQ(cam->setControl(ControlID::GAIN, 1), 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(cam->stopStream(), 0);
    // 260 has low 8 bits 4.
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 260), 0);
    ASSERT_EQ(capture(), 0);
    ASSERT_TRUE(frame);
}

// While streaming, a second startStream returns -16. Setting a control stops the stream, applies
// the value and restarts, logging that it stopped; the driver then holds the new gain.
TEST_P(OpenCamera, StreamingSurvivesControlChangesAndModeSwitches) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    EXPECT_EQ(cam->startStream(), -16);
    ASSERT_EQ(capture(), 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 2u);

    log.clear();
    EXPECT_EQ(cam->setControl(ControlID::GAIN, 3), 0);
    EXPECT_TRUE(log.contains("Stopping streaming to set control", INFO));
    EXPECT_EQ(vcam.driverControl(kGainId), 3);
    ASSERT_EQ(capture(), 0);
    // A rejected control still restarts the stream.
    EXPECT_EQ(cam->setControl(ControlID::MIN_AMPLITUDE, 3), -22);
    ASSERT_EQ(capture(), 0);

    // The new pipeline streams on at once.
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);
    // A second stopStream on a stopped stream also returns 0, and the driver is left not
    // streaming.
    EXPECT_EQ(cam->stopStream(), 0);
    EXPECT_EQ(cam->stopStream(), 0);
    EXPECT_FALSE(vcam.driverStreaming());
}

// Frames already buffered may still be delivered after setLateFrames, so the loop captures until
// the first failure, which must be the time-out -110 with its log line. After the fault is
// cleared, stopping and restarting the stream gives a working capture again.
TEST_P(OpenCamera, StreamingDeliversAndTimesOutWhenFramesStop) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 5u);
    vcam.setLateFrames(true);
    // Drain what may already be in the sink, then frames stop.
    int r = 0;
    while ((r = capture()) == 0) {
    }
    EXPECT_EQ(r, -110);
    EXPECT_TRUE(log.contains("Timeout waiting for DCS frame", ERROR));
    vcam.setLateFrames(false);
    ASSERT_EQ(cam->stopStream(), 0);
    ASSERT_EQ(cam->startStream(), 0);
    EXPECT_EQ(capture(), 0);
    ASSERT_EQ(cam->stopStream(), 0);
}

// Each DCS4 trigger yields four DCS frames: if the driver saw 4 triggers while streaming, 16
// frames must have been delivered and none dropped, so stopStream read out the exposure still in
// flight.
TEST_P(OpenCamera, StopDrainsTheExposureInFlight) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(capture(), 0);
    ASSERT_EQ(cam->stopStream(), 0);
    // Every exposure triggered was read out; none is left in the driver.
    EXPECT_EQ(vcam.deliveredFrames(), 4 * vcam.triggerCount());
    EXPECT_EQ(vcam.droppedFrames(), 0u);
}

// The injected STREAMON failure stays in force until clearFaults. startStream returns -1 and logs
// two lines; a capture then tries to restart the stream, fails with -1 and leaves frame empty.
// After clearFaults the capture restarts streaming and yields frame 1, so startStream then reports
// busy.
TEST_P(OpenCamera, FailedStreamSetUpIsReportedAndCaptureRestartsIt) {
    dcs4();
    vcam.failIoctl(VIDIOC_STREAMON, EIO, 0, INT_MAX);
    // The raw result of the failed request, not a success.
    EXPECT_EQ(cam->startStream(), -1);
    EXPECT_TRUE(log.contains("Error setting up streaming", ERROR));
    EXPECT_TRUE(log.contains("Failed to start stream: the driver request failed", ERROR));
    // Still failing: reported at once, no one-second wait.
    EXPECT_EQ(capture(), -1);
    EXPECT_TRUE(log.contains("Failed to restart stream", ERROR));
    EXPECT_FALSE(frame);
    vcam.clearFaults();
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 1u);
    EXPECT_EQ(cam->startStream(), -16);
}

// Each row injects EIO into a different driver request: buffer dequeue, stream on or the mode
// control. The single-shot capture fails with -11 and logs the row's message, and the next capture
// is expected to succeed without clearFaults.
TEST_P(OpenCamera, SingleShotDriverFailuresEndInCodesAndRecover) {
    dcs4();
    struct Case {
        const char* name;
        unsigned long request;
        const char* message;
    };
    const Case cases[] = {
        {"dequeue", VIDIOC_DQBUF, "Failed to dequeue buffer"},
        {"stream on", VIDIOC_STREAMON, "Error setting up streaming"},
        {"mode control", VIDIOC_S_CTRL, "Failed to set control 1: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        vcam.failIoctl(c.request, EIO);
        EXPECT_EQ(capture(), -11);
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
        ASSERT_EQ(capture(), 0);
    }
}

// Short frames fail the capture with -11 and two log lines while frame stays empty; once they
// stop, the next capture succeeds.
TEST_P(OpenCamera, SingleShotFailureAndShortFrames) {
    dcs4();
    vcam.setShortFrames(true);
    EXPECT_EQ(capture(), -11);
    EXPECT_TRUE(log.contains("Short frame", ERROR));
    EXPECT_TRUE(log.contains("Failed to capture single frame for DCS pipelines", ERROR));
    EXPECT_FALSE(frame);
    vcam.setShortFrames(false);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 1u);  // failed captures do not count
}

// Closing while streaming releases every buffer mapping and driver buffer. The descriptor count
// taken after the first close is compared with the count after a reopen, capture and close, so
// that cycle must give back every descriptor it opened.
TEST_P(OpenCamera, CloseAndReopen) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    EXPECT_EQ(cam->close(), 0);
    EXPECT_EQ(vcamMappingCount(), 0u);
    EXPECT_EQ(vcam.driverBufferCount(), 0u);
    const size_t fds = openFdCount();
    EXPECT_EQ(cam->close(), 0);
    ASSERT_EQ(cam->open(), 0);
    // A new open starts in DIST_AMP again.
    int v = -1;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::DISTANCE), nullptr);
    // Both nodes go with the camera.
    EXPECT_EQ(cam->close(), 0);
    EXPECT_EQ(openFdCount(), fds);
}

// Opening a streaming camera succeeds, leaves the driver not streaming and resets the mode to 0; a
// capture then works and a new stream starts with 0 rather than busy.
TEST_P(OpenCamera, OpenWhileStreamingStopsTheOldStreamFirst) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    // The old stream and device go first, so the driver hands its queue to the new open.
    EXPECT_EQ(cam->open(), 0);
    EXPECT_FALSE(vcam.driverStreaming());
    int v = -1;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(cam->startStream(), 0);
}

// The hwmon entry is removed before another camera is built; the fixture's camera is destroyed and
// the log cleared so only other's open messages are checked. Open still succeeds through the
// fallback sensor, and a DCS4 capture works.
TEST_P(OpenCamera, TemperatureFallbackAndBadReadings) {
    vcam.removeHwmon();
    TOFCam other(GetParam());
    cam.reset();
    log.clear();
    ASSERT_EQ(other.open(), 0);
    EXPECT_TRUE(log.contains("Failed to acquire hardware monitoring sensor for temperature readings", ERROR));
    EXPECT_TRUE(log.contains("Falling back to FakeTempSensor with default temperature value of 25.0°C", WARNING));
    ASSERT_EQ(other.setControl(ControlID::ACQUISITION_MODE, 4), 0);
    EXPECT_EQ(other.captureFrame(frame), 0);
}

// Unparsable hwmon text fails the capture with -11 and a parse error; writing a numeric reading
// back lets the next capture on the same open camera succeed.
TEST_P(OpenCamera, UnparsableTemperatureFailsTheFrameSet) {
    dcs4();
    vcam.setHwmonRaw("garbage\n");
    // A failed single shot is reported at once, without waiting for a frame.
    EXPECT_EQ(capture(), -11);
    EXPECT_TRUE(log.contains("Failed to parse temperature value: invalid format", ERROR));
    vcam.setHwmonRaw("36000\n");
    EXPECT_EQ(capture(), 0);
}

// Buffered frames may still arrive after unplug, so the loop captures until the first failure. It
// must be -19 with "No such device", as must a single shot after stopping; close still returns 0,
// and a new open fails to acquire the device with -22.
TEST_P(OpenCamera, UnplugNeverHangs) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    ASSERT_EQ(capture(), 0);
    vcam.unplug();
    int r = 0;
    while ((r = capture()) == 0) {
    }
    // Gone, not busy and not a time-out.
    EXPECT_EQ(r, -19);
    EXPECT_TRUE(log.contains("No such device", ERROR)) << log.dump();
    // Single shots say the same.
    ASSERT_EQ(cam->stopStream(), 0);
    EXPECT_EQ(capture(), -19);
    EXPECT_EQ(cam->close(), 0);
    EXPECT_EQ(cam->open(), -22);
    EXPECT_TRUE(log.contains("Failed to acquire V4L2 sensor", ERROR));
}

// failOpen makes the next open of the device fail with ENOENT, which open reports as -22; the
// following open succeeds without any reset, and the mode must be set again before capturing.
TEST_P(OpenCamera, FailedOpenLeavesACameraThatOpensLater) {
    ASSERT_EQ(cam->close(), 0);
    vcam.failOpen(ENOENT);
    EXPECT_EQ(cam->open(), -22);
    ASSERT_EQ(cam->open(), 0);
    dcs4();
    EXPECT_EQ(capture(), 0);
}

// The name generator gives each instantiation its chip name, e.g.
// BothChips/OpenCamera.OpenCloseReopen/kova310.
INSTANTIATE_TEST_SUITE_P(BothChips, OpenCamera, ::testing::Values(TOFSensor::kova310, TOFSensor::kova320),
                         [](const auto& info) { return info.param == TOFSensor::kova310 ? "kova310" : "kova320"; });

// The HDR pipeline is not built yet; the kova310 exposure cycle is checked at the source.
TEST(VirtualKova310, HdrExposureCycle) {
    // Drives KOVA310Source directly: acquire the video and subdev nodes through systemPath, pair
    // them with a fake 25.0 temperature sensor, set three HDR integration times and mode 2, then
    // stream.
    VirtualCamera vcam(VcamOptions(TOFSensor::kova310).size(kWidth, kHeight));
    ASSERT_TRUE(vcam.installed());
    auto device = V4l2Sensor::acquire(tpx::platform::systemPath("/run/kova310/video"),
                                      tpx::platform::systemPath("/run/kova310/subdev"), 4);
    ASSERT_TRUE(device);
    KOVA310Source source(std::move(device), std::make_unique<FakeTempSensor>(25.0f), 4);
    ASSERT_EQ(source.setControl(ControlID::HDR_INTEGRATION_TIME1_US, 100), 0);
    ASSERT_EQ(source.setControl(ControlID::HDR_INTEGRATION_TIME2_US, 400), 0);
    ASSERT_EQ(source.setControl(ControlID::HDR_INTEGRATION_TIME3_US, 1600), 0);
    ASSERT_EQ(source.setControl(ControlID::ACQUISITION_MODE, 2), 0);
    ASSERT_EQ(source.setupStreaming(), 0);
    ASSERT_EQ(source.fetchNext(), 0);
    ASSERT_EQ(source.captureNext(true), 0);
    ASSERT_EQ(source.captureNext(false), 0);
    ASSERT_EQ(source.stopStreaming(), 0);
    const std::vector<uint32_t> history = vcam.exposureHistory();
    // The virtual driver records the exposure of each trigger; two full cycles of the three
    // integration times, in the order they were set, are expected.
    EXPECT_EQ(history, (std::vector<uint32_t>{100, 400, 1600, 100, 400, 1600}));
    // 24 delivered frames over six recorded exposures is four frames per exposure, the same ratio
    // StopDrainsTheExposureInFlight checks.
    EXPECT_EQ(vcam.deliveredFrames(), 24u);
}

}  // namespace
