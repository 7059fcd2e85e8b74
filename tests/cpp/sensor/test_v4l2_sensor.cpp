#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <memory>

#include "sensor/V4l2Sensor.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"

using kova::AcquisitionMode;
using kova::ControlID;
using tpx::platform::ERROR;

namespace {

constexpr const char* kVideo = "/fake/video";
constexpr const char* kSubdev = "/fake/subdev";

class V4l2SensorTest : public ::testing::Test {
protected:
    FakeV4l2 driver{kVideo, kSubdev};
    LogCapture log;

    std::unique_ptr<V4l2Sensor> acquired(unsigned long buffers = 4) {
        auto dev = V4l2Sensor::acquire(kVideo, kSubdev, buffers);
        return std::unique_ptr<V4l2Sensor>(static_cast<V4l2Sensor*>(dev.release()));
    }
    void trigger(V4l2Sensor& dev) { ASSERT_EQ(dev.setControl(kova::SHUTTER_TRIGGER, 1), 0); }
};

TEST_F(V4l2SensorTest, AcquireInitialisesModeFormatAndBuffers) {
    auto dev = acquired(4);
    ASSERT_TRUE(dev);
    EXPECT_EQ(driver.ctrls[0x00981902u], 0);  // four-DCS acquisition type
    EXPECT_EQ(driver.pixelFormat, static_cast<uint32_t>(V4L2_PIX_FMT_Y16));
    EXPECT_EQ(driver.requested, 4u);
    EXPECT_EQ(driver.mapped, 4);
    EXPECT_TRUE(log.contains("Current format: width=8, height=4, pitch=16", tpx::platform::INFO));

    VideoFormat f;
    ASSERT_EQ(dev->getFormat(f), 0);
    EXPECT_EQ(f.width, 8u);
    EXPECT_EQ(f.height, 4u);
    EXPECT_EQ(f.pitch, 16u);
    EXPECT_EQ(f.imageSize, 64u);
}

TEST_F(V4l2SensorTest, CloseReleasesEverythingAndSecondCloseIsAlreadyClosed) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->close(), 0);
    EXPECT_EQ(driver.mapped, 0);
    EXPECT_EQ(driver.requested, 0u);
    EXPECT_TRUE(driver.openFds.empty());
    EXPECT_EQ(dev->close(), -114);
}

TEST_F(V4l2SensorTest, HalfOpenedDeviceClosesTheNodeThatOpened) {
    driver.failSubdevOpen = true;
    EXPECT_FALSE(V4l2Sensor::acquire(kVideo, kSubdev, 4));
    EXPECT_TRUE(driver.openFds.empty());
    EXPECT_EQ(driver.opens, 1);
    EXPECT_EQ(driver.closes, 1);
    EXPECT_TRUE(log.contains("Failed to open video device or subdevice", ERROR));
    EXPECT_TRUE(log.contains("Failed to open sensor device: No such file or directory", ERROR));
}

TEST_F(V4l2SensorTest, InitialisationFailuresAreReported) {
    struct Case {
        unsigned long request;
        const char* message;
    };
    const Case cases[] = {
        {VIDIOC_S_CTRL, "Failed to set acquisition mode"},
        {VIDIOC_G_FMT, "Failed to get format"},
        {VIDIOC_S_FMT, "Failed to set format"},
        {VIDIOC_REQBUFS, "Failed to request buffers"},
        {VIDIOC_QUERYBUF, "Failed to query buffer 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        driver.failIoctl = {{c.request, EIO}};
        EXPECT_FALSE(V4l2Sensor::acquire(kVideo, kSubdev, 4));
        EXPECT_TRUE(log.contains(c.message, ERROR));
        EXPECT_TRUE(log.contains("Failed to initialize sensor device", ERROR));
        EXPECT_TRUE(driver.openFds.empty());
        EXPECT_EQ(driver.mapped, 0);
    }
    driver.failIoctl.clear();
    driver.failMmap = true;
    EXPECT_FALSE(V4l2Sensor::acquire(kVideo, kSubdev, 4));
    EXPECT_TRUE(log.contains("Failed to mmap buffer 0", ERROR));
}

TEST_F(V4l2SensorTest, ControlsTranslateAcquisitionModes) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    struct Case {
        AcquisitionMode mode;
        int driverType;
        int readBack;
    };
    const Case cases[] = {
        {AcquisitionMode::DIST_AMP, 0, 0},
        {AcquisitionMode::GRAYSCALE, 1, 1},
        {AcquisitionMode::DIST_AMP_HDR, 2, 2},
        {AcquisitionMode::DCS4, 0, 0},  // shares type 0, reads back as DIST_AMP
    };
    for (const auto& c : cases) {
        ASSERT_EQ(dev->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(c.mode)), 0);
        EXPECT_EQ(driver.ctrls[0x00981902u], c.driverType);
        int v = -1;
        ASSERT_EQ(dev->getControl(ControlID::ACQUISITION_MODE, v), 0);
        EXPECT_EQ(v, c.readBack);
    }
    // A driver type no mode maps to leaves the value alone.
    driver.ctrls[0x00981902u] = 9;
    int v = 77;
    EXPECT_EQ(dev->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 77);
}

TEST_F(V4l2SensorTest, ModeWithoutDriverTypeIsRejectedWithoutThrowing) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    driver.ctrls[0x00981902u] = 1;
    int r = 0;
    EXPECT_NO_THROW(r = dev->setControl(ControlID::ACQUISITION_MODE, 3));
    EXPECT_EQ(r, -22);
    EXPECT_EQ(driver.ctrls[0x00981902u], 1);
    EXPECT_TRUE(log.contains("No driver acquisition type for mode 3", ERROR));
}

TEST_F(V4l2SensorTest, DeviceControlsMapToDriverIds) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    const std::pair<ControlID, uint32_t> table[] = {
        {ControlID::GAIN, 0x00980913u},
        {ControlID::MODULATION_FREQUENCY_HZ, 0x00981903u},
        {ControlID::EXPOSURE_US, 0x00980911u},
        {ControlID::HDR_INTEGRATION_TIME1_US, 0x00981905u},
        {ControlID::HDR_INTEGRATION_TIME2_US, 0x00981906u},
        {ControlID::HDR_INTEGRATION_TIME3_US, 0x00981907u},
        {ControlID::LED_DELAY_STEP, 0x00981909u},
    };
    int value = 100;
    for (const auto& [id, v4l2] : table) {
        ASSERT_EQ(dev->setControl(id, value), 0);
        EXPECT_EQ(driver.ctrls[v4l2], value);
        int back = 0;
        ASSERT_EQ(dev->getControl(id, back), 0);
        EXPECT_EQ(back, value);
        ++value;
    }
}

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

TEST_F(V4l2SensorTest, DriverControlFailuresPassTheRawResult) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    driver.failIoctl = {{VIDIOC_S_CTRL, EPERM}, {VIDIOC_G_CTRL, EPERM}};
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
    EXPECT_TRUE(driver.streaming);
    EXPECT_EQ(driver.queued.size(), 4u);
    trigger(*dev);
    for (int f = 0; f < 4; ++f) {
        auto img = Image<unsigned short>::create(8, 4);
        ASSERT_EQ(dev->nextFrame(img, 200), 0);
        for (size_t i = 0; i < img->pixelCount(); ++i) ASSERT_EQ(img->data[i], mockRawPixel(f, i));
    }
    EXPECT_EQ(driver.queued.size(), 4u);  // every buffer went back
    ASSERT_EQ(dev->setStreaming(false), 0);
    EXPECT_FALSE(driver.streaming);
}

TEST_F(V4l2SensorTest, FrameFailuresEndInTheirCodes) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setStreaming(true), 0);
    auto img = Image<unsigned short>::create(8, 4);

    std::shared_ptr<Image<unsigned short>> none;
    EXPECT_EQ(dev->nextFrame(none, 10), -22);

    EXPECT_EQ(dev->nextFrame(img, 10), -110);
    EXPECT_TRUE(log.contains("Failed to dequeue buffer: -110", ERROR));

    trigger(*dev);
    driver.pollWithoutData = true;
    EXPECT_EQ(dev->nextFrame(img, 10), -16);
    driver.pollWithoutData = false;

    driver.failIoctl = {{VIDIOC_DQBUF, EAGAIN}};
    EXPECT_EQ(dev->nextFrame(img, 10), -1);
    EXPECT_TRUE(log.contains("No buffer available to dequeue (EAGAIN)", ERROR));

    driver.failIoctl = {{VIDIOC_QBUF, EIO}};
    EXPECT_EQ(dev->nextFrame(img, 10), -1);
    EXPECT_TRUE(log.contains("Failed to enqueue buffer: Input/output error", ERROR));
    EXPECT_TRUE(log.contains("Failed to enqueue buffer: -1", ERROR));
}

TEST_F(V4l2SensorTest, OversizedBytesusedCopiesNoMoreThanImageAndMapping) {
    // The driver claims far more than it mapped, and maps more than the image holds.
    driver.bytesusedOverride = 1 << 20;
    driver.bufferBytes = 128;
    auto dev = acquired();
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->setStreaming(true), 0);
    trigger(*dev);
    auto img = Image<unsigned short>::create(8, 4);
    ASSERT_EQ(dev->nextFrame(img, 10), 0);
    for (size_t i = 0; i < img->pixelCount(); ++i) ASSERT_EQ(img->data[i], mockRawPixel(0, i));
}

TEST_F(V4l2SensorTest, ShortFramesAreRejectedAndTheBufferRequeued) {
    struct Case {
        long bytesused;
        size_t bufferBytes;
    };
    // Reported short, and mapping shorter than the image.
    const Case cases[] = {{10, 0}, {-1, 32}};
    for (const auto& c : cases) {
        FakeV4l2 fresh{kVideo, kSubdev};
        fresh.bytesusedOverride = c.bytesused;
        fresh.bufferBytes = c.bufferBytes;
        log.clear();
        auto dev = acquired();
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->setStreaming(true), 0);
        trigger(*dev);
        auto img = Image<unsigned short>::create(8, 4);
        EXPECT_EQ(dev->nextFrame(img, 10), -5);
        EXPECT_TRUE(log.contains("Short frame", ERROR));
        EXPECT_EQ(fresh.queued.size(), 1u);  // the rejected buffer went back to the driver
        dev.reset();
    }
}

TEST_F(V4l2SensorTest, StreamingRequestFailures) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    driver.failIoctl = {{VIDIOC_QBUF, EINVAL}};
    EXPECT_EQ(dev->setStreaming(true), -1);
    EXPECT_TRUE(log.contains("Failed to queue buffer 0", ERROR));
    EXPECT_TRUE(log.contains("Failed to queue buffers before starting stream", ERROR));
    driver.failIoctl = {{VIDIOC_STREAMON, EIO}};
    EXPECT_EQ(dev->setStreaming(true), -1);
    EXPECT_TRUE(log.contains("Failed to start streaming: Input/output error", ERROR));
    // The buffers queued for the failed start were taken back: a retry works.
    driver.failIoctl.clear();
    EXPECT_EQ(dev->setStreaming(true), 0);
    driver.failIoctl = {{VIDIOC_STREAMOFF, EIO}};
    EXPECT_EQ(dev->setStreaming(false), -1);
    EXPECT_TRUE(log.contains("Failed to stop streaming: Input/output error", ERROR));
}

TEST_F(V4l2SensorTest, PrepareZeroBuffersReleasesAll) {
    auto dev = acquired();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->prepareBuffers(0), 0);
    EXPECT_EQ(driver.mapped, 0);
    EXPECT_EQ(driver.requested, 0u);
    EXPECT_EQ(dev->bufferCount(), 0u);
}

}  // namespace
