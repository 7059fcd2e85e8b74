// Test labels: threading e2e
// The fault matrix: every request the V4L2 layer makes fails once at every point of
// the camera's life where it is made. Each case must end in its documented code and
// messages without hanging, give back every descriptor and mapping on close, and
// leave a camera that opens and streams again once the fault is gone.
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/LogCapture.h"
#include "support/ProcessResources.h"
#include "support/VirtualRig.h"

using kova::ControlID;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::ERROR;

namespace {

constexpr uint32_t kGainId = 0x00980913;
constexpr uint32_t kModeId = 0x00981902;
constexpr uint32_t kFrequencyId = 0x00981903;
constexpr uint32_t kTriggerId = 0x00981901;
constexpr uint32_t kExposureId = 0x00980911;

enum class Phase {
    Open,           // open()
    ModeSwitch,     // setControl(ACQUISITION_MODE, target)
    SingleCapture,  // captureFrame() without a stream
    StreamStart,    // startStream(), then captureFrame()
    MidStream,      // captureFrame() until the stream fails
    StreamStop,     // stopStream()
    SetControl,     // setControl(GAIN or MODULATION_FREQUENCY_HZ)
    GetControl,     // getControl(GAIN)
    SetWhileStreaming,
};

enum class Via {
    Vcam,    // the virtual camera's own injection: the next call of the request fails
    Chosen,  // the virtual camera's chosen call (after `skip`, or of one control id) fails
    Late,    // frames held back: the wait for a frame times out
    Short,   // frames shorter than the image
};

struct Fault {
    Via via;
    unsigned long request = 0;  // an ioctl, or kOpen / kMmap
    int skip = 0;
    uint32_t controlId = 0;
};

struct Case {
    const char* name;
    Phase phase;
    Fault fault;
    int expected;                       // result of the call the phase is about
    std::vector<const char*> messages;  // each logged at ERROR
    int mode = 0;                       // acquisition mode before the phase
    int target = 0;                     // ModeSwitch only
    // SingleCapture only: captures that still fail once the fault is gone, before
    // the camera recovers without being reopened.
    int failingAfter = 0;
};

// Stand for the two device calls that are no ioctl.
constexpr unsigned long kOpen = 0;
constexpr unsigned long kMmap = 1;

Fault vcam(unsigned long request) { return {Via::Vcam, request}; }
Fault chosen(unsigned long request, int skip, uint32_t controlId = 0) {
    return {Via::Chosen, request, skip, controlId};
}
Fault control(unsigned long request, uint32_t controlId, int skip = 0) {
    return {Via::Chosen, request, skip, controlId};
}
const Fault kLate{Via::Late};
const Fault kShort{Via::Short};

constexpr int kTimedOut = -110;
constexpr int kSingleFailed = -11;
constexpr int kRawFailure = -1;
constexpr int kRecovered = 0;
constexpr const char* kTimeout = "Timeout waiting for distance/amplitude frame";
constexpr const char* kSingleFailure = "Failed to capture single frame for distance/amplitude pipelines";
constexpr const char* kStartFailed = "Failed to start stream: the driver request failed";
constexpr const char* kAcquireFailed = "Failed to acquire V4L2 sensor";
constexpr const char* kSetupFailed = "Error setting up streaming: 1";

// Every case; the kova310 runs them all (its frame wait is the short one), the
// kova320 the streaming rows.
const std::vector<Case>& matrix() {
    static const std::vector<Case> cases = {
        // --- open: nodes, initialisation, buffers, the first pipeline -------------------
        {"open: video node",
         Phase::Open,
         vcam(kOpen),
         -22,
         {"Failed to open video device or subdevice", "Failed to open sensor device: Input/output error",
          kAcquireFailed}},
        {"open: sub-device node",
         Phase::Open,
         chosen(kOpen, 1),
         -22,
         {"Failed to open video device or subdevice", kAcquireFailed}},
        {"open: QUERYCAP is never asked", Phase::Open, vcam(VIDIOC_QUERYCAP), 0, {}},
        {"open: S_CTRL acquisition type",
         Phase::Open,
         vcam(VIDIOC_S_CTRL),
         -22,
         {"Failed to set control 1: Input/output error", "Failed to initialize sensor device", kAcquireFailed}},
        {"open: G_FMT",
         Phase::Open,
         vcam(VIDIOC_G_FMT),
         -22,
         {"Failed to get format: Input/output error", kAcquireFailed}},
        {"open: S_FMT",
         Phase::Open,
         vcam(VIDIOC_S_FMT),
         -22,
         {"Failed to set format: Input/output error", kAcquireFailed}},
        {"open: REQBUFS",
         Phase::Open,
         vcam(VIDIOC_REQBUFS),
         -22,
         {"Failed to request buffers: Input/output error", kAcquireFailed}},
        {"open: QUERYBUF of the third buffer",
         Phase::Open,
         chosen(VIDIOC_QUERYBUF, 2),
         -22,
         {"Failed to query buffer 2: Input/output error", kAcquireFailed}},
        {"open: mmap of the second buffer",
         Phase::Open,
         chosen(kMmap, 1),
         -22,
         {"Failed to mmap buffer 1: Input/output error", kAcquireFailed}},
        {"open: S_CTRL mode of the first pipeline",
         Phase::Open,
         control(VIDIOC_S_CTRL, kModeId, 2),
         -22,
         {"Failed to set control 1: Input/output error", "Failed to create the distance/amplitude pipeline"}},
        {"open: G_CTRL frequency of the first pipeline",
         Phase::Open,
         control(VIDIOC_G_CTRL, kFrequencyId),
         -22,
         {"Failed to get control 2: Input/output error", "Failed to create the distance/amplitude pipeline"}},

        // --- mode switch ---------------------------------------------------------------
        {"switch to GRAYSCALE: S_CTRL mode",
         Phase::ModeSwitch,
         vcam(VIDIOC_S_CTRL),
         -1,
         {"Failed to set control 1: Input/output error", "Failed to set acquisition mode"},
         0,
         1},
        {"switch to DCS4: S_CTRL mode",
         Phase::ModeSwitch,
         vcam(VIDIOC_S_CTRL),
         -1,
         {"Failed to set control 1: Input/output error", "Failed to set acquisition mode"},
         0,
         4},
        {"switch to DIST_AMP: G_CTRL frequency",
         Phase::ModeSwitch,
         vcam(VIDIOC_G_CTRL),
         -1,
         {"Failed to get control 2: Input/output error", "Failed to set acquisition mode"},
         4,
         0},

        // --- single capture: stream setup, trigger, frames, stream off -----------------
        {"single: G_FMT",
         Phase::SingleCapture,
         vcam(VIDIOC_G_FMT),
         kSingleFailed,
         {"Failed to get format: Input/output error", kSetupFailed, kSingleFailure}},
        {"single: S_CTRL mode",
         Phase::SingleCapture,
         vcam(VIDIOC_S_CTRL),
         kSingleFailed,
         {"Failed to set control 1: Input/output error", kSetupFailed, kSingleFailure}},
        {"single: QBUF of the first buffer",
         Phase::SingleCapture,
         vcam(VIDIOC_QBUF),
         kSingleFailed,
         {"Failed to queue buffer 0: Input/output error", kSetupFailed, kSingleFailure}},
        {"single: QBUF of the third buffer",
         Phase::SingleCapture,
         chosen(VIDIOC_QBUF, 2),
         kSingleFailed,
         {"Failed to queue buffer 2: Input/output error", kSetupFailed, kSingleFailure}},
        {"single: STREAMON",
         Phase::SingleCapture,
         vcam(VIDIOC_STREAMON),
         kSingleFailed,
         {"Failed to start streaming: Input/output error", kSetupFailed, kSingleFailure}},
        {"single: S_CTRL trigger",
         Phase::SingleCapture,
         control(VIDIOC_S_CTRL, kTriggerId),
         kSingleFailed,
         {"Failed to set control 3: Input/output error", "Error fetching next frame: 1", kSingleFailure}},
        {"single: DQBUF",
         Phase::SingleCapture,
         vcam(VIDIOC_DQBUF),
         kSingleFailed,
         {"Failed to dequeue buffer: -1", "Error capturing frame: 1", kSingleFailure}},
        {"single: QBUF giving a frame back",
         Phase::SingleCapture,
         chosen(VIDIOC_QBUF, 4),
         kSingleFailed,
         {"Failed to enqueue buffer: Input/output error", "Error capturing frame: 1", kSingleFailure}},
        {"single: frame time-out",
         Phase::SingleCapture,
         kLate,
         kSingleFailed,
         {"Failed to dequeue buffer: -110", "Error capturing frame: 110", kSingleFailure}},
        {"single: short frame",
         Phase::SingleCapture,
         kShort,
         kSingleFailed,
         {"Short frame", "Error capturing frame: 5", kSingleFailure}},
        // The driver keeps its queue after a failed stream-off: the next start cannot
        // queue the buffers again, fails, and takes them back for the one after.
        {"single: STREAMOFF after the frame",
         Phase::SingleCapture,
         vcam(VIDIOC_STREAMOFF),
         0,
         {"Failed to stop streaming: Input/output error", "Error stopping streaming: 1"},
         0,
         0,
         1},
        {"single HDR: S_CTRL first integration time",
         Phase::SingleCapture,
         control(VIDIOC_S_CTRL, kExposureId),
         kSingleFailed,
         {"Failed to set HDR integration time 1", kSetupFailed, kSingleFailure},
         2},
        {"single HDR: S_CTRL second integration time",
         Phase::SingleCapture,
         control(VIDIOC_S_CTRL, kExposureId, 1),
         kSingleFailed,
         {"Failed to set HDR integration time 2", "Error capturing frame: 1", kSingleFailure},
         2},

        // --- stream start ----------------------------------------------------------------
        {"start: G_FMT",
         Phase::StreamStart,
         vcam(VIDIOC_G_FMT),
         kRawFailure,
         {"Failed to get format: Input/output error", kSetupFailed, kStartFailed}},
        {"start: S_CTRL mode",
         Phase::StreamStart,
         control(VIDIOC_S_CTRL, kModeId),
         kRawFailure,
         {"Failed to set control 1: Input/output error", kSetupFailed, kStartFailed}},
        {"start: QBUF",
         Phase::StreamStart,
         vcam(VIDIOC_QBUF),
         kRawFailure,
         {"Failed to queue buffer 0: Input/output error", kSetupFailed, kStartFailed}},
        {"start: STREAMON",
         Phase::StreamStart,
         vcam(VIDIOC_STREAMON),
         kRawFailure,
         {"Failed to start streaming: Input/output error", kSetupFailed, kStartFailed}},
        {"start: S_CTRL trigger",
         Phase::StreamStart,
         control(VIDIOC_S_CTRL, kTriggerId),
         kRawFailure,
         {"Failed to set control 3: Input/output error", "Error fetching next frame: 1", kStartFailed}},

        // --- mid-stream: a fault that passes is ridden out, a lasting one times captures out ----
        {"mid-stream: DQBUF", Phase::MidStream, vcam(VIDIOC_DQBUF), kRecovered, {"Failed to dequeue buffer: -1"}},
        {"mid-stream: QBUF giving a frame back",
         Phase::MidStream,
         vcam(VIDIOC_QBUF),
         kRecovered,
         {"Failed to enqueue buffer: Input/output error"}},
        {"mid-stream: S_CTRL trigger",
         Phase::MidStream,
         control(VIDIOC_S_CTRL, kTriggerId),
         kRecovered,
         {"Failed to trigger shutter: -1"}},
        {"mid-stream: frame time-out",
         Phase::MidStream,
         kLate,
         kTimedOut,
         {"Failed to dequeue buffer: -110", kTimeout}},
        {"mid-stream: short frame", Phase::MidStream, kShort, kTimedOut, {"Short frame", kTimeout}},

        // --- stream stop: the drained set and the stream off are logged, stop succeeds ----
        {"stop: DQBUF of the drained set", Phase::StreamStop, vcam(VIDIOC_DQBUF), 0, {"Failed to dequeue buffer: -1"}},
        {"stop: STREAMOFF",
         Phase::StreamStop,
         vcam(VIDIOC_STREAMOFF),
         0,
         {"Failed to stop streaming: Input/output error", "Error stopping streaming: 1"}},

        // --- controls ------------------------------------------------------------------------
        {"control: S_CTRL gain",
         Phase::SetControl,
         control(VIDIOC_S_CTRL, kGainId),
         -1,
         {"Failed to set control 0: Input/output error"}},
        {"control: G_CTRL gain",
         Phase::GetControl,
         control(VIDIOC_G_CTRL, kGainId),
         -1,
         {"Failed to get control 0: Input/output error"}},
        {"control: S_CTRL frequency",
         Phase::SetControl,
         control(VIDIOC_S_CTRL, kFrequencyId),
         -1,
         {"Failed to set control 2: Input/output error"}},
        {"control: G_CTRL frequency read back",
         Phase::SetControl,
         control(VIDIOC_G_CTRL, kFrequencyId),
         -1,
         {"Failed to get control 2: Input/output error"}},
        {"control while streaming: S_CTRL gain",
         Phase::SetWhileStreaming,
         control(VIDIOC_S_CTRL, kGainId),
         -1,
         {"Failed to set control 0: Input/output error"}},
    };
    return cases;
}

bool streamingRow(const Case& c) {
    return c.phase == Phase::StreamStart || c.phase == Phase::MidStream || c.phase == Phase::StreamStop;
}

VcamOptions options(TOFSensor model) { return VcamOptions(model).size(32, 24).frameTime(1); }

class FaultMatrix : public ::testing::TestWithParam<TOFSensor> {
protected:
    void SetUp() override { ASSERT_TRUE(vcam->installed()); }

    // A new driver instance behind the same nodes, as after unplugging and plugging in.
    void replug() {
        vcam.reset();
        vcam = std::make_unique<VirtualCamera>(options(GetParam()));
        ASSERT_TRUE(vcam->installed());
    }

    int capture() { return cam->captureFrame(frame); }

    void inject(const Fault& f) {
        switch (f.via) {
            case Via::Vcam:
                if (f.request == kOpen) {
                    vcam->failNextOpen(1, EIO);
                } else {
                    vcam->failNextIoctl(f.request, 1, EIO);
                }
                break;
            case Via::Chosen:
                if (f.request == kOpen) {
                    vcam->failOpen(EIO, f.skip);
                } else if (f.request == kMmap) {
                    vcam->failMmap(EIO, f.skip);
                } else {
                    vcam->failIoctl(f.request, EIO, f.skip, 1, f.controlId);
                }
                break;
            case Via::Late: vcam->setLateFrames(true); break;
            case Via::Short: vcam->setShortFrames(true); break;
        }
    }

    void removeFaults() {
        vcam->clearFaults();
        vcam->setLateFrames(false);
        vcam->setShortFrames(false);
    }

    // Brings the camera to the phase, injects the fault there and returns the result
    // of the call the phase is about.
    int drive(const Case& c) {
        if (c.phase == Phase::Open) {
            inject(c.fault);
            return cam->open();
        }
        EXPECT_EQ(cam->open(), 0);
        if (c.mode != 0) {
            EXPECT_EQ(cam->setControl(ControlID::ACQUISITION_MODE, c.mode), 0);
        }
        int r = 0;
        int value = 0;
        switch (c.phase) {
            case Phase::ModeSwitch: inject(c.fault); return cam->setControl(ControlID::ACQUISITION_MODE, c.target);
            case Phase::SingleCapture: inject(c.fault); return capture();
            case Phase::StreamStart:
                inject(c.fault);
                r = cam->startStream();
                // The fault has passed: the next capture asks for the stream again.
                EXPECT_EQ(capture(), 0) << "a capture restarts a stream whose start failed";
                EXPECT_EQ(cam->stopStream(), 0);
                return r;
            case Phase::MidStream:
                EXPECT_EQ(cam->startStream(), 0);
                EXPECT_EQ(capture(), 0);
                inject(c.fault);
                // Frames already delivered are still handed out; then the stream has ended.
                for (int i = 0; i < 50 && (r = capture()) == 0; ++i) {
                }
                // A lasting fault may time the capture out before the stream has noticed it.
                for (int i = 0; i < 2000 && !log.contains("restarting the driver stream"); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                EXPECT_EQ(cam->stopStream(), 0);
                return r;
            case Phase::StreamStop:
                EXPECT_EQ(cam->startStream(), 0);
                EXPECT_EQ(capture(), 0);
                inject(c.fault);
                return cam->stopStream();
            case Phase::SetControl:
                inject(c.fault);
                return c.fault.controlId == kGainId ? cam->setControl(ControlID::GAIN, 2)
                                                    : cam->setControl(ControlID::MODULATION_FREQUENCY_HZ, 20000000);
            case Phase::GetControl: inject(c.fault); return cam->getControl(ControlID::GAIN, value);
            case Phase::SetWhileStreaming:
                EXPECT_EQ(cam->startStream(), 0);
                EXPECT_EQ(capture(), 0);
                inject(c.fault);
                r = cam->setControl(ControlID::GAIN, 2);
                EXPECT_EQ(capture(), 0) << "the stream goes on after a rejected control";
                EXPECT_EQ(cam->stopStream(), 0);
                return r;
            case Phase::Open: break;
        }
        return 0;
    }

    // Closed and opened again, the camera streams numbered frames.
    void expectStreamsAgain() {
        ASSERT_EQ(cam->open(), 0);
        ASSERT_EQ(cam->startStream(), 0);
        ASSERT_EQ(capture(), 0);
        const uint32_t first = frame->getMetadata().frameNumber;
        for (uint32_t k = 1; k <= 2; ++k) {
            ASSERT_EQ(capture(), 0);
            EXPECT_EQ(frame->getMetadata().frameNumber, first + k);
        }
        EXPECT_EQ(cam->stopStream(), 0);
        EXPECT_EQ(cam->close(), 0);
    }

    void run(const Case& c) {
        SCOPED_TRACE(c.name);
        const size_t fds = openFdCount();
        const size_t maps = vcamMappingCount();
        log.clear();
        {
            Watchdog dog(std::chrono::seconds(30), c.name);
            EXPECT_EQ(drive(c), c.expected) << log.dump();
            for (const char* m : c.messages)
                EXPECT_TRUE(log.contains(m, ERROR)) << "missing \"" << m << "\"\n" << log.dump();
            if (c.phase == Phase::MidStream) {
                EXPECT_TRUE(log.contains("restarting the driver stream", tpx::platform::WARNING)) << log.dump();
                if (c.expected == kRecovered) {
                    EXPECT_TRUE(log.contains("Stream recovered", tpx::platform::INFO));
                }
            }
            removeFaults();
            if (c.phase == Phase::SingleCapture) {
                for (int k = 0; k < c.failingAfter; ++k) EXPECT_EQ(capture(), kSingleFailed);
                EXPECT_EQ(capture(), 0) << "no recovery without reopening\n" << log.dump();
            }
            cam->stopStream();
            EXPECT_EQ(cam->close(), 0);
            EXPECT_EQ(openFdCount(), fds) << "descriptors left open";
            EXPECT_EQ(vcamMappingCount(), maps) << "buffers left mapped";
            expectStreamsAgain();
        }
        EXPECT_EQ(openFdCount(), fds);
        EXPECT_EQ(vcamMappingCount(), maps);
    }

    // Replaced by replug().
    std::unique_ptr<VirtualCamera> vcam = std::make_unique<VirtualCamera>(options(GetParam()));
    LogCapture log;
    std::unique_ptr<TOFCam> cam = std::make_unique<TOFCam>(GetParam());
    std::unique_ptr<TOFFrame> frame;
};

TEST_P(FaultMatrix, EveryRequestFailsAtEveryPointOfTheCamerasLife) {
    for (const Case& c : matrix()) {
        if (GetParam() == TOFSensor::kova320 && !streamingRow(c)) continue;
        run(c);
        if (HasFatalFailure()) return;
    }
}

// A frame the application never took must not stand in for one a failed capture did
// not deliver: it would come back as a new, successful frame.
TEST_P(FaultMatrix, AFailedCaptureNeverReturnsAnOlderFrame) {
    ASSERT_EQ(cam->open(), 0);
    ASSERT_EQ(cam->startStream(), 0);
    ASSERT_EQ(capture(), 0);
    const uint32_t taken = frame->getMetadata().frameNumber;
    ASSERT_EQ(cam->stopStream(), 0);  // the stream delivered more than was taken

    vcam->failIoctl(VIDIOC_STREAMON, EIO);
    EXPECT_EQ(capture(), kSingleFailed) << "single capture";
    EXPECT_EQ(frame->getMetadata().frameNumber, taken) << "the caller's frame is untouched";
    // The start fails, and so does the restart the capture asks for.
    vcam->failIoctl(VIDIOC_STREAMON, EIO, 0, 2);
    EXPECT_EQ(cam->startStream(), kRawFailure);
    EXPECT_EQ(capture(), kRawFailure) << "stream start";
    ASSERT_EQ(cam->stopStream(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, taken) << "the caller's frame is untouched";

    ASSERT_EQ(capture(), 0);
    EXPECT_EQ(frame->getMetadata().frameNumber, taken + 1);
}

// The device goes away mid-stream: captures end in "no such device", nothing hangs, close
// gives everything back, and a camera plugged in again streams.
TEST_P(FaultMatrix, UnplugMidStream) {
    const size_t fds = openFdCount();
    const size_t maps = vcamMappingCount();
    {
        Watchdog dog(std::chrono::seconds(30), "unplug mid-stream");
        ASSERT_EQ(cam->open(), 0);
        ASSERT_EQ(cam->startStream(), 0);
        ASSERT_EQ(capture(), 0);
        vcam->unplug();
        int r = 0;
        for (int i = 0; i < 50 && (r = capture()) == 0; ++i) {
        }
        // Gone, neither busy nor a time-out.
        EXPECT_EQ(r, -19);
        EXPECT_TRUE(log.contains("No such device", ERROR)) << log.dump();
        EXPECT_EQ(cam->stopStream(), 0);
        EXPECT_EQ(cam->setControl(ControlID::GAIN, 2), -19);
        EXPECT_EQ(cam->close(), 0);
        EXPECT_EQ(openFdCount(), fds);
        EXPECT_EQ(vcamMappingCount(), maps);
        EXPECT_EQ(cam->open(), -22);
        EXPECT_TRUE(log.contains("Failed to acquire V4L2 sensor", ERROR));
    }
    replug();
    expectStreamsAgain();
}

INSTANTIATE_TEST_SUITE_P(BothChips, FaultMatrix, ::testing::Values(TOFSensor::kova310, TOFSensor::kova320),
                         [](const auto& info) { return info.param == TOFSensor::kova310 ? "kova310" : "kova320"; });

}  // namespace
