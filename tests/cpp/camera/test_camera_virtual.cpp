// Test labels: unit threading
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <memory>
#include <string>
#include <thread>

#include "framework/platform/system.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "sensor/V4l2Sensor.h"
#include "support/LogCapture.h"
#include "support/VirtualRig.h"

using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::ERROR;
using tpx::platform::WARNING;

namespace {

// Frame geometry the virtual device is built with; the checks below compare width, height and
// per-pixel loops against it, so each DCS plane holds 64 × 48 = 3072 values.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 48;

// The fixture and the standalone HDR test build their virtual device from the same model and this
// geometry, so frames the library returns can be checked against kWidth and kHeight.
VcamOptions options(TOFSensor model) { return VcamOptions(model).size(kWidth, kHeight); }

// Parameterised over the sensor model: every TEST_P runs once per chip listed in
// INSTANTIATE_TEST_SUITE_P below.
class VirtualCam : public ::testing::TestWithParam<TOFSensor> {
protected:
    // The member initialisers have already built the log capture, the virtual device and a camera
    // for the same chip; if the device is not installed or the open fails, the test body does not
    // run.
    void SetUp() override {
        ASSERT_TRUE(vcam.installed());
        ASSERT_EQ(cam->open(), 0);
    }
    // Selects acquisition mode 4, which most tests need before capturing. An ASSERT in a void
    // helper only leaves the helper, so the test body goes on after a failure here.
    void dcs4() { ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 4), 0); }
    // Each capture replaces the fixture's frame and returns the camera's code, 0 on success.
    int capture() { return cam->captureFrame(frame); }

    // Members are built in declaration order, so the log capture exists before the device and
    // camera are constructed and is destroyed after them.
    LogCapture log;
    VirtualCamera vcam{options(GetParam())};
    // Held by pointer so a test can destroy the camera early with reset, as
    // TemperatureFallbackAndBadReadings does.
    std::unique_ptr<TOFCam> cam = std::make_unique<TOFCam>(GetParam());
    std::unique_ptr<TOFFrame> frame;
};

TEST_P(VirtualCam, OpenCloseReopen) {
    // SetUp's open found the virtual temperature source, so no fallback sensor was mentioned.
    EXPECT_FALSE(log.contains("FakeTempSensor"));
    EXPECT_EQ(cam->close(), 0);
    // Closing a camera that is already closed still returns 0.
    EXPECT_EQ(cam->close(), 0);
    ASSERT_EQ(cam->open(), 0);
    dcs4();
    ASSERT_EQ(capture(), 0);
    // Re-opening an open camera replaces its source; the camera works either way.
    const int reopened = cam->open();
    EXPECT_TRUE(reopened == 0 || reopened == -22) << reopened;
    // Only after a successful re-open is mode 4 selected again; on -22 the capture runs without
    // it, so the camera must still capture as it was.
    if (reopened == 0) dcs4();
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(cam->close(), 0);
}

TEST_P(VirtualCam, SingleShotFramesAreNumberedAndShaped) {
    dcs4();
    for (uint32_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(capture(), 0);
        // Numbering starts at 1 with the first capture after open and rises by one per single
        // shot.
        EXPECT_EQ(frame->getMetadata().frameNumber, n);
    }
    // One trigger per single shot: three captures, three triggers.
    EXPECT_EQ(vcam.triggerCount(), 3u);
    // Shift and (kova310) stack split give the application geometry and 12-bit data.
    EXPECT_EQ(frame->getWidth(), kWidth);
    EXPECT_EQ(frame->getHeight(), kHeight);
    // Each of the four DCS planes must exist, hold some nonzero value and stay within 12 bits,
    // 0x0FFF being the largest 12-bit value.
    for (size_t k = 0; k < 4; ++k) {
        const uint16_t* d = frame->getData<uint16_t>(FrameType::DCS, k);
        ASSERT_NE(d, nullptr);
        uint16_t maxValue = 0;
        for (size_t i = 0; i < kWidth * kHeight; ++i) maxValue = std::max(maxValue, d[i]);
        EXPECT_LE(maxValue, 0x0FFF);
        EXPECT_GT(maxValue, 0);
    }
    // Switching to mode 1 on the same camera continues the numbering at 4 and yields a GRAYSCALE
    // plane of the same size.
    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 4u);
    EXPECT_EQ(frame->getWidth(), kWidth);
    EXPECT_EQ(frame->getHeight(), kHeight);
    EXPECT_NE(frame->getData<uint16_t>(FrameType::GRAYSCALE), nullptr);

    // Another camera never restarts this one's numbering.
    TOFCam second(GetParam());
    // A second camera, constructed but never opened, leaves this one's count running, so the next
    // frame is 5.
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 5u);
}

TEST_P(VirtualCam, StreamingDeliversAndTimesOutWhenFramesStop) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, 5u);
    // From here the virtual device holds frames back, so the stream's wait for a DCS frame runs
    // out.
    vcam.setLateFrames(true);
    // Drain what may already be in the sink, then frames stop.
    int r = 0;
    // Frames already waiting still return 0; the loop ends on the first failure, which must be the
    // time-out code -110 with its logged message.
    while ((r = capture()) == 0) {
    }
    EXPECT_EQ(r, -110);
    EXPECT_TRUE(log.contains("Timeout waiting for DCS frame", ERROR));
    vcam.setLateFrames(false);
    // Once frames flow again, a stop and a fresh start give a stream that delivers, so a time-out
    // does not leave the camera stuck.
    ASSERT_EQ(cam->stopStream(), 0);
    ASSERT_EQ(cam->startStream(), 0);
    EXPECT_EQ(capture(), 0);
    ASSERT_EQ(cam->stopStream(), 0);
}

TEST_P(VirtualCam, StopDrainsTheExposureInFlight) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(capture(), 0);
    ASSERT_EQ(cam->stopStream(), 0);
    // Every exposure triggered was read out; none is left in the driver.
    EXPECT_EQ(vcam.deliveredFrames(), 4 * vcam.triggerCount());
    EXPECT_EQ(vcam.droppedFrames(), 0u);
}

TEST_P(VirtualCam, ControlRoutingPerMode) {
    dcs4();
    ASSERT_EQ(cam->setControl(ControlID::GAIN, 3), 0);
    // The gain set through the camera reaches the driver control of this id unchanged.
    EXPECT_EQ(vcam.driverControl(0x00980913), 3);
    ASSERT_EQ(cam->setControl(ControlID::MODULATION_FREQUENCY_HZ, 20000000), 0);
    int v = 0;
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 4);
    // In mode 4 the median filter is refused with -22.
    EXPECT_EQ(cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), -22);

    ASSERT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    ASSERT_EQ(cam->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(vcam.driverControl(0x00981902), 1);
    // After the switch to mode 1 the median filter is refused for reading too, and the refusal is
    // logged as an invalid control id.
    EXPECT_EQ(cam->getControl(ControlID::MEDIAN_FILTER_ENABLE, v), -22);
    EXPECT_TRUE(log.contains("Invalid control ID: 21", ERROR));
    // Driver-held values survive the switch.
    ASSERT_EQ(cam->getControl(ControlID::GAIN, v), 0);
    EXPECT_EQ(v, 3);
    ASSERT_EQ(cam->getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    EXPECT_EQ(v, 20000000);
    // An exposure set after the switch applies to the next capture, which the virtual device
    // records as 800 µs.
    ASSERT_EQ(cam->setControl(ControlID::EXPOSURE_US, 800), 0);
    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(vcam.lastExposureUs(), 800u);
}

TEST_P(VirtualCam, TemperatureFallbackAndBadReadings) {
    vcam.removeHwmon();
    // The second camera is built before the fixture's is destroyed and the log is cleared, so only
    // what other.open logs is checked.
    TOFCam other(GetParam());
    cam.reset();
    log.clear();
    ASSERT_EQ(other.open(), 0);
    EXPECT_TRUE(log.contains("Falling back to FakeTempSensor with default temperature value of 25.0°C", WARNING));
    ASSERT_EQ(other.setControl(ControlID::ACQUISITION_MODE, 4), 0);
    EXPECT_EQ(other.captureFrame(frame), 0);
}

TEST_P(VirtualCam, UnparsableTemperatureFailsTheFrameSet) {
    dcs4();
    // With unparsable text in the temperature file the frame set cannot complete; a valid reading
    // afterwards restores capture without reopening.
    vcam.setHwmonRaw("garbage\n");
    // A failed single shot is reported at once, without waiting for a frame.
    EXPECT_EQ(capture(), -11);
    EXPECT_TRUE(log.contains("Failed to parse temperature value: invalid format", ERROR));
    vcam.setHwmonRaw("36000\n");
    EXPECT_EQ(capture(), 0);
}

TEST_P(VirtualCam, SingleShotDriverFailuresEndInCodesAndRecover) {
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
    // Each case fails the next call of one ioctl request with EIO: the capture that meets it
    // returns -11 with that case's message, and the following capture must succeed again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        vcam.failNextIoctl(c.request, 1, EIO);
        EXPECT_EQ(capture(), -11);
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
        ASSERT_EQ(capture(), 0);
    }
    // Frames shorter than expected fail the capture with -11 and a "Short frame" error until the
    // fault is switched off.
    vcam.setShortFrames(true);
    EXPECT_EQ(capture(), -11);
    EXPECT_TRUE(log.contains("Short frame", ERROR));
    vcam.setShortFrames(false);
    ASSERT_EQ(capture(), 0);
}

TEST_P(VirtualCam, UnplugNeverHangs) {
    dcs4();
    ASSERT_EQ(cam->startStream(), 0);
    ASSERT_EQ(capture(), 0);
    vcam.unplug();
    int r = 0;
    // Frames already in flight at the unplug still come back with 0 until the loop meets the
    // unplug.
    while ((r = capture()) == 0) {
    }
    // Gone, not busy and not a time-out.
    EXPECT_EQ(r, -19);
    EXPECT_TRUE(log.contains("No such device", ERROR)) << log.dump();
    // Single shots say the same.
    ASSERT_EQ(cam->stopStream(), 0);
    EXPECT_EQ(capture(), -19);
    EXPECT_EQ(cam->close(), 0);
    // After close, opening on the gone device is refused and logged as a failure to acquire the
    // sensor.
    EXPECT_EQ(cam->open(), -22);
    EXPECT_TRUE(log.contains("Failed to acquire V4L2 sensor", ERROR));
}

TEST_P(VirtualCam, FailedOpenLeavesACameraThatOpensLater) {
    ASSERT_EQ(cam->close(), 0);
    // Only the next open fails, with ENOENT: the camera returns -22 once, and the following open
    // on the same object succeeds.
    vcam.failNextOpen(1, ENOENT);
    EXPECT_EQ(cam->open(), -22);
    ASSERT_EQ(cam->open(), 0);
    dcs4();
    EXPECT_EQ(capture(), 0);
}

// The name generator gives each instance the chip's name instead of a numeric index.
INSTANTIATE_TEST_SUITE_P(BothChips, VirtualCam, ::testing::Values(TOFSensor::kova310, TOFSensor::kova320),
                         [](const auto& info) { return info.param == TOFSensor::kova310 ? "kova310" : "kova320"; });

// The HDR pipeline is not built yet; the kova310 exposure cycle is checked at the source.
TEST(VirtualKova310, HdrExposureCycle) {
    // Drives a kova310 source directly, without TOFCam, to read the exposure cycle off the virtual
    // device.
    VirtualCamera vcam(options(TOFSensor::kova310));
    ASSERT_TRUE(vcam.installed());
    auto device = V4l2Sensor::acquire(tpx::platform::systemPath("/run/kova310/video"),
                                      tpx::platform::systemPath("/run/kova310/subdev"), 4);
    ASSERT_TRUE(device);
    // The source takes the acquired device and a fake temperature sensor fixed at 25.0, so no
    // hwmon reading is involved.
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
    // Six exposures are two full cycles of the three HDR times in order; 24 delivered frames over
    // six exposures is four frames per exposure.
    EXPECT_EQ(history, (std::vector<uint32_t>{100, 400, 1600, 100, 400, 1600}));
    EXPECT_EQ(vcam.deliveredFrames(), 24u);
}

}  // namespace
