// Test labels: unit threading
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "framework/platform/system.h"
#include "kova/VirtualCamera.h"
#include "sensor/V4l2Sensor.h"
#include "support/LogCapture.h"
#include "support/ProcessResources.h"
#include "support/VcamClient.h"
#include "support/VirtualRig.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::VirtualCamera;
using tpx::platform::ERROR;

namespace {

// The frame is 8 by 4 pixels of 16-bit words: a pitch of 16 bytes and an image of 64 bytes, which
// later tests check directly.
constexpr uint32_t kWidth = 8;
constexpr uint32_t kHeight = 4;
constexpr uint32_t kAcquisitionTypeId = 0x00981902;

// Members are built in declaration order, so fdsBefore is counted after vcam is up. The emulator's
// own descriptors are therefore part of the baseline that tests compare against after closing or
// failing.
class V4l2SensorTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp skips the test body, so no test runs against an emulator that is
    // not installed.
    void SetUp() override { ASSERT_TRUE(vcam.installed()); }

    // acquire hands back an owning pointer that is cast to V4l2Sensor, so tests can reach members
    // such as nextFrameShifted and bufferCount. A failed acquire stays null after the cast, which
    // is why callers assert on it.
    std::unique_ptr<V4l2Sensor> acquired(unsigned long buffers = 4) {
        auto dev = V4l2Sensor::acquire(video, subdev, buffers);
        return std::unique_ptr<V4l2Sensor>(static_cast<V4l2Sensor*>(dev.release()));
    }
    // The tests read four frames after each trigger, so one trigger yields one exposure of four
    // frames. The ASSERT inside this void helper only returns from the helper, not from the test.
    void trigger(V4l2Sensor& dev) { ASSERT_EQ(dev.setControl(kova::SHUTTER_TRIGGER, 1), 0); }
    // Each call gives a fresh 8 by 4 image, which holds 32 pixels or 64 bytes and matches the
    // driver's imageSize.
    static std::shared_ptr<Image<unsigned short>> image() { return Image<unsigned short>::create(kWidth, kHeight); }
    // The 12 data bits of each word; noiseless, so the same for every exposure of a scene.
    static std::vector<uint16_t> data(const Image<unsigned short>& img) {
        std::vector<uint16_t> out(img.data, img.data + img.pixelCount());
        // Shifting right by 4 drops the low junk nibble, for example 0x1237 becomes 0x123, so
        // frames can be compared on data alone.
        for (auto& w : out) w >>= 4;
        return out;
    }

    VirtualCamera vcam{VcamOptions().size(kWidth, kHeight)};
    const std::string video = tpx::platform::systemPath("/run/kova320/video");
    const std::string subdev = tpx::platform::systemPath("/run/kova320/subdev");
    const size_t fdsBefore = openFdCount();
    LogCapture log;
};

TEST_F(V4l2SensorTest, AcquireInitialisesModeFormatAndBuffers) {
    auto dev = acquired(4);
    ASSERT_TRUE(dev);
    // Right after acquire, the driver's acquisition type is 0.
    EXPECT_EQ(vcam.driverControl(kAcquisitionTypeId), 0);  // four-DCS acquisition type
    EXPECT_EQ(vcam.driverBufferCount(), 4u);
    // One mapping per requested buffer, plus the emulator's own.
    EXPECT_EQ(vcamMappingCount(), 4u + 1u);  // and the emulated driver's own
    // The pitch is 8 pixels times 2 bytes, which gives 16.
    EXPECT_TRUE(log.contains("Current format: width=8, height=4, pitch=16", tpx::platform::INFO));
    {
        // A second client in its own scope reads the format the sensor set on the driver, and is
        // closed before the sensor's own format is checked.
        VcamClient other("kova320");
        v4l2_format f{};
        ASSERT_EQ(other.format(f), 0);
        EXPECT_EQ(f.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_Y16));
    }

    VideoFormat f;
    ASSERT_EQ(dev->getFormat(f), 0);
    EXPECT_EQ(f.width, 8u);
    EXPECT_EQ(f.height, 4u);
    EXPECT_EQ(f.pitch, 16u);
    // imageSize is pitch times height, 16 times 4, which gives 64.
    EXPECT_EQ(f.imageSize, 64u);
}

TEST_F(V4l2SensorTest, CloseReleasesEverythingAndSecondCloseIsAlreadyClosed) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->close(), 0);
    EXPECT_EQ(vcamMappingCount(), 0u);
    EXPECT_EQ(vcam.driverBufferCount(), 0u);
    EXPECT_EQ(openFdCount(), fdsBefore);
    // A second close does not release anything twice. It reports -114 instead.
    EXPECT_EQ(dev->close(), -114);
}

TEST_F(V4l2SensorTest, HalfOpenedDeviceClosesTheNodeThatOpened) {
    vcam.failOpen(ENOENT, 1);  // the video node opens, the sub-device does not
    EXPECT_FALSE(V4l2Sensor::acquire(video, subdev, 4));
    EXPECT_EQ(vcam.injectedFaults(), 1u);
    // Getting back to the baseline count shows the video node that did open was closed when the
    // sub-device failed.
    EXPECT_EQ(openFdCount(), fdsBefore);
    EXPECT_TRUE(log.contains("Failed to open video device or subdevice", ERROR));
    EXPECT_TRUE(log.contains("Failed to open sensor device: No such file or directory", ERROR));
}

TEST_F(V4l2SensorTest, InitialisationFailuresAreReported) {
    struct Case {
        unsigned long request;
        const char* message;
    };
    // Each row fails one step of initialisation and names the log line that step must produce.
    // After that line, the general initialisation error must follow.
    const Case cases[] = {
        {VIDIOC_S_CTRL, "Failed to set acquisition mode"},
        {VIDIOC_G_FMT, "Failed to get format"},
        {VIDIOC_S_FMT, "Failed to set format"},
        {VIDIOC_REQBUFS, "Failed to request buffers"},
        {VIDIOC_QUERYBUF, "Failed to query buffer 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Clearing the log keeps matches from an earlier row from passing this one.
        log.clear();
        // Without this, the previous row's fault would still fire and the earlier step would fail
        // instead of the one under test.
        vcam.clearFaults();
        vcam.failIoctl(c.request, EIO, 0, INT_MAX);
        EXPECT_FALSE(V4l2Sensor::acquire(video, subdev, 4));
        EXPECT_TRUE(log.contains(c.message, ERROR));
        EXPECT_TRUE(log.contains("Failed to initialize sensor device", ERROR));
        // Every failure path must close both nodes and unmap whatever was mapped before the
        // failing step.
        EXPECT_EQ(openFdCount(), fdsBefore);
        EXPECT_EQ(vcamMappingCount(), 0u);
    }
    vcam.clearFaults();
    // mmap is not an ioctl, so its failure is injected separately from the table above.
    vcam.failMmap(EIO, 0, INT_MAX);
    EXPECT_FALSE(V4l2Sensor::acquire(video, subdev, 4));
    EXPECT_TRUE(log.contains("Failed to mmap buffer 0", ERROR));
    EXPECT_EQ(openFdCount(), fdsBefore);
}

TEST_F(V4l2SensorTest, ControlsTranslateAcquisitionModes) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    struct Case {
        AcquisitionMode mode;
        int driverType;
        int readBack;
    };
    // Each row gives the mode written, the driver type expected after the write, and the value
    // read back.
    const Case cases[] = {
        {AcquisitionMode::DIST_AMP, 0, 0},
        {AcquisitionMode::GRAYSCALE, 1, 1},
        {AcquisitionMode::DIST_AMP_HDR, 2, 2},
        {AcquisitionMode::DCS4, 0, 0},  // shares type 0, reads back as DIST_AMP
    };
    for (const auto& c : cases) {
        ASSERT_EQ(dev->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(c.mode)), 0);
        EXPECT_EQ(vcam.driverControl(kAcquisitionTypeId), c.driverType);
        int v = -1;
        ASSERT_EQ(dev->getControl(ControlID::ACQUISITION_MODE, v), 0);
        EXPECT_EQ(v, c.readBack);
    }
    // A driver type no mode maps to leaves the value alone.
    vcam.forceDriverControl(kAcquisitionTypeId, 9);
    int v = 77;
    EXPECT_EQ(dev->getControl(ControlID::ACQUISITION_MODE, v), 0);
    // getControl still returns 0 and leaves v as it was.
    EXPECT_EQ(v, 77);
}

TEST_F(V4l2SensorTest, ModeWithoutDriverTypeIsRejectedWithoutThrowing) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    // GRAYSCALE is set first so the driver holds 1 rather than the initial 0. That way an
    // untouched value can be told apart from a write of 0.
    ASSERT_EQ(dev->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::GRAYSCALE)), 0);
    int r = 0;
    EXPECT_NO_THROW(r = dev->setControl(ControlID::ACQUISITION_MODE, 3));
    // Mode 3 fails with -22, and the driver keeps the earlier type 1.
    EXPECT_EQ(r, -22);
    EXPECT_EQ(vcam.driverControl(kAcquisitionTypeId), 1);
    EXPECT_TRUE(log.contains("No driver acquisition type for mode 3", ERROR));
}

TEST_F(V4l2SensorTest, DeviceControlsMapToDriverIds) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    struct Row {
        ControlID id;
        uint32_t v4l2;
        int value;  // inside the driver's range, away from its default
    };
    // Each row pairs a control with the driver id it must reach. Writing through setControl and
    // then reading the driver directly shows the id mapping, not just a round trip.
    const Row table[] = {
        {ControlID::GAIN, 0x00980913u, 5},
        {ControlID::MODULATION_FREQUENCY_HZ, 0x00981903u, 30000000},
        {ControlID::EXPOSURE_US, 0x00980911u, 1200},
        {ControlID::HDR_INTEGRATION_TIME1_US, 0x00981905u, 101},
        {ControlID::HDR_INTEGRATION_TIME2_US, 0x00981906u, 102},
        {ControlID::HDR_INTEGRATION_TIME3_US, 0x00981907u, 103},
        {ControlID::LED_DELAY_STEP, 0x00981909u, 104},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.v4l2);
        ASSERT_EQ(dev->setControl(row.id, row.value), 0);
        EXPECT_EQ(vcam.driverControl(row.v4l2), row.value);
        int back = 0;
        ASSERT_EQ(dev->getControl(row.id, back), 0);
        EXPECT_EQ(back, row.value);
    }
}

// MIN_AMPLITUDE is not a driver control. setControl rejects it without logging, while getControl
// logs its numeric id, 16, and leaves the output untouched.
TEST_F(V4l2SensorTest, NonDeviceControlsAreInvalid) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    log.clear();
    EXPECT_EQ(dev->setControl(ControlID::MIN_AMPLITUDE, 1), -22);
    EXPECT_TRUE(log.records().empty());
    int v = 5;
    EXPECT_EQ(dev->getControl(ControlID::MIN_AMPLITUDE, v), -22);
    EXPECT_TRUE(log.contains("Invalid control ID: 16", ERROR));
    EXPECT_EQ(v, 5);
}

// Driver failures return -1 rather than a negated errno. The errno text appears only in the log,
// next to the control's number (0 for GAIN).
TEST_F(V4l2SensorTest, DriverControlFailuresPassTheRawResult) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    vcam.failIoctl(VIDIOC_S_CTRL, EPERM, 0, INT_MAX);
    vcam.failIoctl(VIDIOC_G_CTRL, EPERM, 0, INT_MAX);
    EXPECT_EQ(dev->setControl(ControlID::GAIN, 3), -1);
    EXPECT_TRUE(log.contains("Failed to set control 0: Operation not permitted", ERROR));
    int v = 0;
    EXPECT_EQ(dev->getControl(ControlID::GAIN, v), -1);
    EXPECT_TRUE(log.contains("Failed to get control 0: Operation not permitted", ERROR));
}

TEST_F(V4l2SensorTest, StreamsFramesCopiedOutOfDriverBuffers) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setStreaming(true), 0);
    EXPECT_TRUE(vcam.driverStreaming());
    std::vector<std::vector<uint16_t>> first;
    // Two exposures of four frames each. The first exposure records each frame's data, and the
    // second must match it index by index, because the scene is noiseless.
    for (int exposure = 0; exposure < 2; ++exposure) {
        trigger(*dev);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(exposure * 4 + k);
            auto img = image();
            ASSERT_EQ(dev->nextFrame(img, 200), 0);
            // The driver's words as they are: the junk bits below the data are still there.
            bool junk = false;
            // At least one word must keep nonzero low bits, showing that nextFrame copies words
            // unmodified.
            for (size_t i = 0; i < img->pixelCount(); ++i) junk = junk || (img->data[i] & 0xF) != 0;
            EXPECT_TRUE(junk);
            if (exposure == 0) {
                first.push_back(data(*img));
                if (k > 0) {
                    // Neighbouring frames of one exposure differ, so a repeated buffer would be
                    // caught.
                    EXPECT_NE(first[k], first[k - 1]) << "each frame has its own buffer";
                }
            } else {
                EXPECT_EQ(data(*img), first[k]);
            }
        }
    }
    // Every buffer went back: the second exposure found four to fill.
    EXPECT_EQ(vcam.droppedFrames(), 0u);
    ASSERT_EQ(dev->setStreaming(false), 0);
    EXPECT_FALSE(vcam.driverStreaming());
}

// The copy out of the driver's buffer can drop the low bits on the way: the words of
// the same exposure, shifted as the source's shift stage would.
TEST_F(V4l2SensorTest, ShiftedCopyIsTheDriverWordsShiftedRight) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setStreaming(true), 0);
    std::vector<std::vector<uint16_t>> raw;
    // The unshifted words of one exposure are the reference for every shift below.
    trigger(*dev);
    for (int k = 0; k < 4; ++k) {
        auto img = image();
        ASSERT_EQ(dev->nextFrame(img, 200), 0);
        raw.emplace_back(img->data, img->data + img->pixelCount());
    }
    // Counts at and past the word width leave nothing.
    for (const unsigned shift : {1u, 4u, 11u, 15u, 16u, 40u}) {
        SCOPED_TRACE(shift);
        trigger(*dev);
        for (size_t k = 0; k < 4; ++k) {
            auto img = image();
            bool shifted = false;
            ASSERT_EQ(dev->nextFrameShifted(img, 200, shift, shifted), 0);
            EXPECT_TRUE(shifted);
            std::vector<uint16_t> expected = raw[k];
            // Each word is promoted to int, and shifting it by 40 would be undefined. So counts of
            // 16 and above are mapped to 0 explicitly, matching what the copy must produce.
            for (auto& w : expected) w = static_cast<uint16_t>(shift >= 16 ? 0 : w >> shift);
            EXPECT_EQ(std::vector<uint16_t>(img->data, img->data + img->pixelCount()), expected) << "frame " << k;
        }
    }
}

TEST_F(V4l2SensorTest, ShiftedCopyFailsAsThePlainOne) {
    struct Case {
        const char* what;
        bool image;
        bool trigger;
        uint32_t bytesused;  // 0: the image size
        int code;
    };
    // Each row fails nextFrameShifted in the same way nextFrame fails: a null image, no trigger
    // within the timeout, and a frame shorter than the image.
    const Case cases[] = {
        {"no image", false, true, 0, -22},
        {"no frame", true, false, 0, -110},
        {"short frame", true, true, 10, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The byte count is set before acquiring, so each case uses a fresh device with its own
        // setting.
        vcam.setFrameBytesUsed(c.bytesused);
        auto dev = acquired();
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->setStreaming(true), 0);
        if (c.trigger) trigger(*dev);
        auto img = c.image ? image() : nullptr;
        // Starting from true shows that a failed call clears the flag rather than leaving it
        // unset.
        bool shifted = true;
        EXPECT_EQ(dev->nextFrameShifted(img, 10, 4, shifted), c.code);
        EXPECT_FALSE(shifted);
    }
}

TEST_F(V4l2SensorTest, FrameFailuresEndInTheirCodes) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setStreaming(true), 0);
    auto img = image();

    std::shared_ptr<Image<unsigned short>> none;
    // A null image is rejected with -22.
    EXPECT_EQ(dev->nextFrame(none, 10), -22);

    // Without a trigger nothing arrives within 10 ms, so the call times out with -110.
    EXPECT_EQ(dev->nextFrame(img, 10), -110);
    EXPECT_TRUE(log.contains("Failed to dequeue buffer: -110", ERROR));

    trigger(*dev);
    // With a frame waiting, a poll error still ends the call, with -16.
    vcam.setPollError(true);
    EXPECT_EQ(dev->nextFrame(img, 10), -16);
    vcam.setPollError(false);

    // A single EAGAIN from the dequeue gives -1 and its own log line.
    vcam.failIoctl(VIDIOC_DQBUF, EAGAIN);
    EXPECT_EQ(dev->nextFrame(img, 10), -1);
    EXPECT_TRUE(log.contains("No buffer available to dequeue (EAGAIN)", ERROR));

    // If requeueing fails after a frame was read, the call returns -1 and logs both the errno text
    // and the code.
    vcam.failIoctl(VIDIOC_QBUF, EIO);
    EXPECT_EQ(dev->nextFrame(img, 10), -1);
    EXPECT_TRUE(log.contains("Failed to enqueue buffer: Input/output error", ERROR));
    EXPECT_TRUE(log.contains("Failed to enqueue buffer: -1", ERROR));
}

TEST_F(V4l2SensorTest, OversizedBytesusedCopiesNoMoreThanImageAndMapping) {
    std::vector<uint16_t> expected;
    {
        auto dev = acquired();
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->setStreaming(true), 0);
        trigger(*dev);
        auto img = image();
        ASSERT_EQ(dev->nextFrame(img, 10), 0);
        expected = data(*img);
    }
    // The driver claims far more than it mapped, and maps more than the image holds.
    vcam.setFrameBytesUsed(1 << 20);
    vcam.setBufferLength(128);
    auto dev = acquired();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setStreaming(true), 0);
    trigger(*dev);
    auto img = image();
    ASSERT_EQ(dev->nextFrame(img, 10), 0);
    EXPECT_EQ(data(*img), expected);
}

TEST_F(V4l2SensorTest, ShortFramesAreRejectedAndTheBufferRequeued) {
    struct Case {
        uint32_t bytesused;  // 0: the image size
        uint32_t bufferLength;
    };
    // Reported short, and mapping shorter than the image.
    const Case cases[] = {{10, 0}, {0, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesused);
        vcam.setFrameBytesUsed(c.bytesused);
        vcam.setBufferLength(c.bufferLength);
        log.clear();
        auto dev = acquired();
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->setStreaming(true), 0);
        trigger(*dev);
        auto img = image();
        EXPECT_EQ(dev->nextFrame(img, 10), -5);
        EXPECT_TRUE(log.contains("Short frame", ERROR));
        // The rejected buffer went back to the driver: of the next exposure's four frames
        // one finds a buffer, the other three find the queue empty.
        const uint64_t dropped = vcam.droppedFrames();
        trigger(*dev);
        EXPECT_EQ(vcam.droppedFrames() - dropped, 3u);
        // The device is released before the next case changes the emulator's frame settings.
        dev.reset();
    }
}

TEST_F(V4l2SensorTest, StreamingRequestFailures) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    // With every QBUF failing, setStreaming fails before STREAMON is ever reached.
    vcam.failIoctl(VIDIOC_QBUF, EINVAL, 0, INT_MAX);
    EXPECT_EQ(dev->setStreaming(true), -1);
    EXPECT_TRUE(log.contains("Failed to queue buffer 0", ERROR));
    EXPECT_TRUE(log.contains("Failed to queue buffers before starting stream", ERROR));
    vcam.clearFaults();
    vcam.failIoctl(VIDIOC_STREAMON, EIO, 0, INT_MAX);
    EXPECT_EQ(dev->setStreaming(true), -1);
    EXPECT_TRUE(log.contains("Failed to start streaming: Input/output error", ERROR));
    // The buffers queued for the failed start were taken back: a retry works.
    vcam.clearFaults();
    // This succeeds only if the failed start took back the buffers it had queued.
    EXPECT_EQ(dev->setStreaming(true), 0);
    vcam.failIoctl(VIDIOC_STREAMOFF, EIO, 0, INT_MAX);
    EXPECT_EQ(dev->setStreaming(false), -1);
    EXPECT_TRUE(log.contains("Failed to stop streaming: Input/output error", ERROR));
    vcam.clearFaults();
}

// Zero buffers unmaps everything, frees the driver's buffers and leaves the sensor's own count at
// 0.
TEST_F(V4l2SensorTest, PrepareZeroBuffersReleasesAll) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->prepareBuffers(0), 0);
    EXPECT_EQ(vcamMappingCount(), 0u);
    EXPECT_EQ(vcam.driverBufferCount(), 0u);
    EXPECT_EQ(dev->bufferCount(), 0u);
}

}  // namespace
