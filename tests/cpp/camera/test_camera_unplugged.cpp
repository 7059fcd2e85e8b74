// Test labels: unit threading
// A camera whose device went away, and a mode switch that cannot build its pipeline:
// every call that needs the device says the device is gone, the camera keeps the
// pipeline it has, and a caller retrying in a loop is told once, not on every attempt.
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/LogCapture.h"
#include "support/ProcessResources.h"
#include "support/VirtualRig.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using tpx::platform::ERROR;

namespace {

constexpr int kNoDevice = -19;
constexpr uint32_t kModeId = 0x00981902;
constexpr uint32_t kFrequencyId = 0x00981903;

VcamOptions options() { return VcamOptions(TOFSensor::kova320).size(32, 24); }

int capture(TOFCam& cam) {
    std::unique_ptr<TOFFrame> frame;
    return cam.captureFrame(frame);
}

// Frames the stream delivered before the device went are still handed out first.
int captureUntilFailure(TOFCam& cam) {
    int r = 0;
    for (int i = 0; i < 50 && (r = capture(cam)) == 0; ++i) {
    }
    return r;
}

struct Call {
    const char* name;
    std::function<int(TOFCam&)> run;
    bool first = true;  // deterministic as the first call after the unplug, also while streaming
};

const std::vector<Call>& deviceCalls() {
    static const std::vector<Call> calls = {
        {"setControl(GAIN)", [](TOFCam& c) { return c.setControl(ControlID::GAIN, 2); }},
        {"setControl(MODULATION_FREQUENCY_HZ)",
         [](TOFCam& c) { return c.setControl(ControlID::MODULATION_FREQUENCY_HZ, 20000000); }},
        {"getControl(GAIN)",
         [](TOFCam& c) {
             int v = 0;
             return c.getControl(ControlID::GAIN, v);
         }},
        {"getControl(EXPOSURE_US)",
         [](TOFCam& c) {
             int v = 0;
             return c.getControl(ControlID::EXPOSURE_US, v);
         }},
        // While streaming, the stream may not have met the unplug yet: busy then.
        {"startStream", [](TOFCam& c) { return c.startStream(); }, false},
        {"captureFrame", captureUntilFailure},
        {"mode switch to GRAYSCALE",
         [](TOFCam& c) { return c.setControl(ControlID::ACQUISITION_MODE, int(AcquisitionMode::GRAYSCALE)); }},
        {"mode switch to DIST_AMP_HDR",
         [](TOFCam& c) { return c.setControl(ControlID::ACQUISITION_MODE, int(AcquisitionMode::DIST_AMP_HDR)); }},
        {"mode switch to the mode it has",
         [](TOFCam& c) { return c.setControl(ControlID::ACQUISITION_MODE, int(AcquisitionMode::DIST_AMP)); }},
    };
    return calls;
}

TEST(Unplugged, EveryCallThatNeedsTheDeviceSaysItIsGone) {
    Watchdog dog(std::chrono::seconds(120), "calls on an unplugged camera");
    for (bool streaming : {false, true}) {
        for (const Call& first : deviceCalls()) {
            if (streaming && !first.first) continue;
            SCOPED_TRACE(std::string(first.name) + (streaming ? " while streaming" : ""));
            CameraRig rig(options());
            ASSERT_EQ(rig.cam->open(), 0);
            if (streaming) {
                ASSERT_EQ(rig.cam->startStream(), 0);
                ASSERT_EQ(rig.capture(), 0);
            }
            rig.vcam.unplug();
            LogCapture log;
            EXPECT_EQ(first.run(*rig.cam), kNoDevice) << log.dump();
            EXPECT_TRUE(log.contains("No such device", ERROR)) << log.dump();
            // Every later call too: the camera still has its pipeline, so nothing says
            // "no pipeline" (-11) instead.
            for (const Call& then : deviceCalls()) EXPECT_EQ(then.run(*rig.cam), kNoDevice) << then.name;
            EXPECT_EQ(rig.cam->stopStream(), 0);
            EXPECT_EQ(rig.cam->close(), 0);
            // Opened again on a device that is still gone: refused as before.
            EXPECT_EQ(rig.cam->open(), -22);
        }
    }
}

// An application retrying on an unplugged camera hears about it from the attempt that
// met the unplug; the attempts after it add no line.
TEST(Unplugged, ARetryLoopLogsTheFailureOnce) {
    Watchdog dog(std::chrono::seconds(60), "retry loop on an unplugged camera");
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "single captures");
        CameraRig rig(options());
        ASSERT_EQ(rig.cam->open(), 0);
        if (streaming) {
            ASSERT_EQ(rig.cam->startStream(), 0);
            ASSERT_EQ(rig.capture(), 0);
        }
        rig.vcam.unplug();
        LogCapture log;
        ASSERT_EQ(captureUntilFailure(*rig.cam), kNoDevice);
        // The streaming thread may still be telling its part of the story.
        for (int i = 0; i < 2000 && streaming && !log.contains("Error capturing frame"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const size_t lines = log.records().size();
        EXPECT_GT(lines, 0u);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(rig.capture(), kNoDevice);
        EXPECT_EQ(log.records().size(), lines) << log.dump();
        for (const Call& c : deviceCalls()) EXPECT_EQ(c.run(*rig.cam), kNoDevice) << c.name;
        EXPECT_EQ(log.records().size(), lines) << log.dump();
    }
}

// A mode switch whose new pipeline cannot be built (the driver refuses the new mode, or
// the frequency cannot be read) keeps the pipeline it has: same mode, same
// pipeline-held settings, frames as before, and a stream that ran runs on.
TEST(ModeSwitch, APipelineThatCannotBeBuiltKeepsTheOneThereIs) {
    struct Case {
        const char* name;
        unsigned long request;
        uint32_t controlId;
        AcquisitionMode target;
    };
    const Case cases[] = {
        {"the driver refuses the new mode", VIDIOC_S_CTRL, kModeId, AcquisitionMode::GRAYSCALE},
        {"the new pipeline cannot read the frequency", VIDIOC_G_CTRL, kFrequencyId, AcquisitionMode::DIST_AMP_HDR},
        {"the same mode again, refused", VIDIOC_S_CTRL, kModeId, AcquisitionMode::DIST_AMP},
    };
    Watchdog dog(std::chrono::seconds(60), "failed mode switches");
    for (bool streaming : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (streaming ? " while streaming" : ""));
            CameraRig rig(options());
            ASSERT_EQ(rig.cam->open(), 0);
            ASSERT_EQ(rig.cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), 0);
            if (streaming) {
                ASSERT_EQ(rig.cam->startStream(), 0);
                ASSERT_EQ(rig.capture(), 0);
            }
            LogCapture log;
            rig.vcam.failIoctl(c.request, EIO, 0, 1, c.controlId);
            EXPECT_EQ(rig.cam->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(c.target)), -1);
            EXPECT_TRUE(log.contains("Failed to set acquisition mode", ERROR)) << log.dump();
            int value = -1;
            EXPECT_EQ(rig.cam->getControl(ControlID::ACQUISITION_MODE, value), 0);
            EXPECT_EQ(value, static_cast<int>(AcquisitionMode::DIST_AMP));
            EXPECT_EQ(rig.cam->getControl(ControlID::MEDIAN_FILTER_ENABLE, value), 0);
            EXPECT_EQ(value, 1) << "a rebuilt pipeline would have its defaults";
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(rig.capture(), 0) << log.dump();
                EXPECT_NE(rig.frame->getData<uint16_t>(FrameType::DISTANCE), nullptr);
                EXPECT_EQ(rig.vcam.driverControl(kModeId), 0) << "the driver is back in four-DCS acquisition";
            }
            EXPECT_EQ(rig.cam->stopStream(), 0);
            // The camera still switches once the fault has passed.
            EXPECT_EQ(rig.cam->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(c.target)), 0);
            ASSERT_EQ(rig.capture(), 0);
        }
    }
}

}  // namespace
