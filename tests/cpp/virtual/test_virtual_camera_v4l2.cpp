// Test labels: unit threading
// The emulated driver seen through raw V4L2 calls, as the library's V4L2 layer makes them.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sys/mman.h>
#include <thread>

#include <gtest/gtest.h>

#include "framework/platform/system.h"
#include "kova/VirtualCamera.h"
#include "support/VcamClient.h"
#include "support/VirtualRig.h"

using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::deviceIO;
namespace fs = std::filesystem;

namespace {

// Control ids the tests pass to getControl, setControl and VIDIOC_QUERYCTRL. They must match the
// ids the emulated driver accepts: the acquisition-type test shows that ids lying between these
// ones come back EINVAL.
constexpr uint32_t kGain = 0x00980913, kType = 0x00981902, kFreq = 0x00981903, kTrigger = 0x00981901,
                   kExposure = 0x00980911, kHdr1 = 0x00981905, kHdr2 = 0x00981906, kHdr3 = 0x00981907,
                   kLed = 0x00981909;

// Every test uses a 16x8 application size, so buffers stay small. A kova320 buffer is 16*8*2 = 256
// bytes of Y16. A kova310 has the same total: its readout is 32x4, and 32*4*2 is also 256. The
// model defaults to kova320 to match the fixture's "kova320" client.
VcamOptions fast(TOFSensor model = TOFSensor::kova320) { return VcamOptions(model).size(16, 8); }

// Fixture with a live kova320 emulation and a client that already has its nodes open.
class VirtualV4l2 : public ::testing::Test {
protected:
    // Members are built in declaration order, so cam must stay above dev. Otherwise the client
    // would try to open the nodes before the emulation creates them.
    VirtualCamera cam{fast()};
    VcamClient dev{"kova320"};
    // Failing here stops each test before its ioctl checks report errors that only reflect a
    // failed install or open.
    void SetUp() override {
        ASSERT_TRUE(cam.installed());
        ASSERT_EQ(dev.openError, 0);
    }
};

TEST(VirtualCameraInstall, BuildsTheSystemTreeAndRestoresDefaults) {
    {
        VirtualCamera cam(fast(TOFSensor::kova310));
        ASSERT_TRUE(cam.installed());
        const std::string root = cam.systemRoot();
        // While installed, the platform layer resolves paths under the emulation's root, and
        // deviceIO no longer points at the libc functions.
        EXPECT_EQ(tpx::platform::systemRoot(), root);
        EXPECT_NE(deviceIO().open, tpx::platform::libcDeviceIO().open);
        EXPECT_TRUE(fs::is_regular_file(root + "/run/kova310/video"));
        EXPECT_TRUE(fs::is_regular_file(root + "/run/kova310/subdev"));
        // Only the chosen model's device nodes and module directory are created.
        EXPECT_FALSE(fs::exists(root + "/run/kova320"));
        EXPECT_EQ(readTextFile(root + "/sys/module/cam_kova310/version"), "1.0.0\n");
        EXPECT_FALSE(fs::exists(root + "/sys/module/cam_kova320"));
        EXPECT_EQ(cam.calibrationDir(), root + "/usr/local/share/divavededi/calibration");
        EXPECT_TRUE(fs::exists(cam.calibrationDir() + "/calibration_info.json"));

        // Real sysfs layout: class entries are links to device directories.
        int found = 0;
        // Each hwmon class entry must be a symlink that resolves to a directory. Exactly one of
        // them must carry the kova310 label.
        for (const auto& e : fs::directory_iterator(root + "/sys/class/hwmon")) {
            EXPECT_TRUE(fs::is_symlink(e.path()));
            ASSERT_TRUE(fs::is_directory(e.path()));
            if (readTextFile(e.path().string() + "/temp1_label") == "kova310_temp_sensor_tl\n") {
                ++found;
                // hwmon reports millidegrees Celsius, so the starting temperature is 35 degrees.
                EXPECT_EQ(readTextFile(e.path().string() + "/temp1_input"), "35000\n");
            }
        }
        EXPECT_EQ(found, 1);
        // The temperature is written as degrees times 1000: 45.123 becomes "45123". Entries
        // without a temp1_label are skipped.
        cam.setTemperature(45.123f);
        for (const auto& e : fs::directory_iterator(root + "/sys/class/hwmon")) {
            if (fs::exists(e.path() / "temp1_label")) {
                EXPECT_EQ(readTextFile((e.path() / "temp1_input").string()), "45123\n");
            }
        }
    }
    // Destroying the camera clears the root and points deviceIO back at libc.
    EXPECT_EQ(tpx::platform::systemRoot(), "");
    EXPECT_EQ(deviceIO().open, tpx::platform::libcDeviceIO().open);
}

// The root directory is reused for the process's lifetime, but each install removes nodes left by
// earlier models.
TEST(VirtualCameraInstall, KeepsOneRootPerProcessAndRejectsBadOptions) {
    std::string first;
    {
        VirtualCamera a(fast());
        first = a.systemRoot();
    }
    VirtualCamera b(fast(TOFSensor::kova310));
    EXPECT_EQ(b.systemRoot(), first);
    EXPECT_FALSE(fs::exists(first + "/run/kova320")) << "nodes of a model that is gone stay behind";

    // A second kova310 is refused while b is still alive.
    VirtualCamera twice(fast(TOFSensor::kova310));
    EXPECT_FALSE(twice.installed());
    auto odd = fast(TOFSensor::kova310);
    // An odd height is refused here. The kova310 format cases below halve the height, for example
    // 240 becomes 120.
    odd.height = 7;
    EXPECT_FALSE(VirtualCamera(odd).installed());
    auto empty = fast();
    empty.width = 0;
    EXPECT_FALSE(VirtualCamera(empty).installed());
    // The refused constructions leave the existing install untouched.
    EXPECT_TRUE(b.installed());
}

TEST_F(VirtualV4l2, QueryCapReportsStreamingCapture) {
    v4l2_capability cap{};
    // VcamClient::call returns 0 or the errno value, so results compare directly with error codes.
    ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING);
    // rfind at position 0 checks for a prefix: bus_info must begin with "platform:".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cap.bus_info)).rfind("platform:", 0), 0u);
}

// Requests a node does not handle return ENOTTY. Formats live only on the video node and controls
// only on the subdev. A null argument for a handled request gives EFAULT.
TEST_F(VirtualV4l2, UnsupportedRequestsAreNotATypewriter) {
    v4l2_capability cap{};
    v4l2_control ctrl{kGain, 0};
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    EXPECT_EQ(VcamClient::call(dev.subdev, VIDIOC_QUERYCAP, &cap), ENOTTY);
    EXPECT_EQ(VcamClient::call(dev.subdev, VIDIOC_G_FMT, &fmt), ENOTTY);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_S_CTRL, &ctrl), ENOTTY);
    v4l2_input input{};
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_ENUMINPUT, &input), ENOTTY);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_G_FMT, nullptr), EFAULT);
}

// width and height go into the options. driverWidth and driverHeight are what VIDIOC_G_FMT must
// report.
struct FormatCase {
    TOFSensor model;
    uint32_t width, height;  // application size
    uint32_t driverWidth, driverHeight;
};

class VirtualFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VirtualFormat, IsY16AtTheChipsReadoutGeometry) {
    const auto& c = GetParam();
    auto o = fast(c.model);
    o.width = c.width;
    o.height = c.height;
    VirtualCamera cam(o);
    VcamClient dev(c.model == TOFSensor::kova310 ? "kova310" : "kova320");
    v4l2_format f{};
    ASSERT_EQ(dev.format(f), 0);
    EXPECT_EQ(f.fmt.pix.width, c.driverWidth);
    EXPECT_EQ(f.fmt.pix.height, c.driverHeight);
    EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_Y16);
    // Y16 uses two bytes per pixel, so bytesperline is width*2 and sizeimage is
    // bytesperline*height.
    EXPECT_EQ(f.fmt.pix.bytesperline, c.driverWidth * 2);
    EXPECT_EQ(f.fmt.pix.sizeimage, c.driverWidth * 2 * c.driverHeight);

    // Any other request is adjusted to the one format.
    f.fmt.pix.width = 7;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_GREY;
    // S_FMT does not fail on an unsupported request. It rewrites the struct to the single
    // supported format, and the caller reads the result back.
    ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, c.driverWidth);
    EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_Y16);
}

// The kova320 keeps the application size. The kova310 doubles the width and halves the height:
// 320x240 becomes 640x120, and 6x2 becomes 12x1. The pixel count stays the same.
INSTANTIATE_TEST_SUITE_P(Models, VirtualFormat,
                         ::testing::Values(FormatCase{TOFSensor::kova320, 320, 240, 320, 240},
                                           FormatCase{TOFSensor::kova310, 320, 240, 640, 120},
                                           FormatCase{TOFSensor::kova310, 6, 2, 12, 1}));

TEST_F(VirtualV4l2, FormatRequestsFollowTheQueueState) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // Only the capture buffer type is accepted. dev.format then refills the struct with a valid
    // capture format for the S_FMT calls.
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_G_FMT, &f), EINVAL);
    ASSERT_EQ(dev.format(f), 0);
    ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_S_FMT, &f), 0);
    ASSERT_EQ(dev.allocate(2), 0);
    // Once buffers exist, S_FMT is refused because it could change the buffer size. TRY_FMT
    // changes nothing, so it stays allowed.
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_S_FMT, &f), EBUSY);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_TRY_FMT, &f), 0);
    ASSERT_EQ(dev.queueAll(), 0);
    ASSERT_EQ(dev.streamOn(), 0);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_S_FMT, &f), EBUSY);
    ASSERT_EQ(dev.streamOff(), 0);
    // Freeing the buffers with a count of 0 makes the format changeable again.
    ASSERT_EQ(dev.allocate(0), 0);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_S_FMT, &f), 0);
}

TEST_F(VirtualV4l2, RequestBuffersRules) {
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    // Only MMAP memory and the capture type are accepted.
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_REQBUFS, &req), EINVAL);
    req.memory = V4L2_MEMORY_MMAP;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_REQBUFS, &req), EINVAL);

    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.count = 3;
    ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_REQBUFS, &req), 0);
    EXPECT_EQ(req.count, 3u);
    // Each buffer offset is page-aligned and distinct, so each one can be handed to mmap to select
    // its own buffer.
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.length, 16u * 8u * 2u);
        EXPECT_EQ(b.m.offset % page, 0u);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_QUEUED);
        offsets.push_back(b.m.offset);
    }
    EXPECT_NE(offsets[0], offsets[1]);
    EXPECT_NE(offsets[1], offsets[2]);
    v4l2_buffer bad{};
    bad.index = 3;
    bad.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    bad.memory = V4L2_MEMORY_MMAP;
    // With 3 buffers, valid indices are 0 to 2.
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYBUF, &bad), EINVAL);

    ASSERT_EQ(dev.start(2), 0);
    req.count = 0;
    // Freeing buffers while streaming gives EBUSY. After STREAMOFF it succeeds, and no index is
    // valid any more.
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_REQBUFS, &req), EBUSY);
    ASSERT_EQ(dev.streamOff(), 0);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_REQBUFS, &req), 0);
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYBUF, &bad), EINVAL);
}

// A client mapping must survive the driver freeing its buffers, as kernel buffers do while still
// mapped.
TEST_F(VirtualV4l2, MappingsStayValidAfterTheBuffersAreFreed) {
    ASSERT_EQ(dev.start(1), 0);
    ASSERT_EQ(dev.trigger(), 0);
    v4l2_buffer b{};
    ASSERT_EQ(dev.dequeue(b), 0);
    const std::vector<uint16_t> before = dev.words(b);
    ASSERT_EQ(dev.streamOff(), 0);
    ASSERT_EQ(dev.allocate(0), 0);  // unmaps in the client, so map again first
    ASSERT_EQ(dev.start(1), 0);
    ASSERT_EQ(dev.trigger(), 0);
    ASSERT_EQ(dev.dequeue(b), 0);
    // Keeping a raw pointer and clearing maps stops the client from unmapping buffer 0 when
    // allocate(0) runs below.
    auto* kept = static_cast<uint16_t*>(dev.maps[0].start);
    dev.maps.clear();  // keep the mapping while the buffers go away
    ASSERT_EQ(dev.streamOff(), 0);
    ASSERT_EQ(dev.allocate(0), 0);
    // Reading after the free must neither fault nor change the data. Each run's first frame is
    // expected to equal the first frame of the earlier run.
    EXPECT_EQ(std::vector<uint16_t>(kept, kept + before.size()), before);  // no SIGBUS, same data
    // The client no longer tracks this mapping, so it is unmapped by hand with the buffer length
    // of 256 bytes.
    EXPECT_EQ(deviceIO().munmap(kept, 16 * 8 * 2), 0);
}

// One mmap request that must be refused. offsetPages is multiplied by the page size, and a length
// of 0 means one 256-byte buffer.
struct MmapCase {
    const char* what;
    int prot, flags;
    long offsetPages;  // from buffer 0
    long length;       // 0: the buffer length
};

class VirtualMmap : public VirtualV4l2, public ::testing::WithParamInterface<MmapCase> {};

TEST_P(VirtualMmap, RejectsAnythingButASharedMappingOfABuffer) {
    const auto& c = GetParam();
    ASSERT_EQ(dev.allocate(2), 0);
    const long page = sysconf(_SC_PAGESIZE);
    // Each case breaks exactly one rule that a valid mapping keeps: a shared, readable mapping of
    // a whole buffer at its page-aligned offset.
    void* p = deviceIO().mmap(nullptr, c.length ? c.length : 256, c.prot, c.flags, dev.video, c.offsetPages * page);
    EXPECT_EQ(p, MAP_FAILED) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, VirtualMmap,
                         ::testing::Values(MmapCase{"private", PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, 0},
                                           MmapCase{"write only", PROT_WRITE, MAP_SHARED, 0, 0},
                                           MmapCase{"offset of no buffer", PROT_READ | PROT_WRITE, MAP_SHARED, 2, 0},
                                           MmapCase{"longer than the buffer", PROT_READ | PROT_WRITE, MAP_SHARED, 0,
                                                    1 << 20},
                                           MmapCase{"unaligned offset", PROT_READ | PROT_WRITE, MAP_SHARED, -1, 0}));

// Without buffers, even offset 0 names nothing to map.
TEST_F(VirtualV4l2, MmapWithoutBuffersFails) {
    void* p = deviceIO().mmap(nullptr, 256, PROT_READ, MAP_SHARED, dev.video, 0);
    EXPECT_EQ(p, MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(VirtualV4l2, QueueAndDequeueRules) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_QBUF, &b), EINVAL) << "no buffers yet";
    ASSERT_EQ(dev.allocate(2), 0);
    // Index 2 is out of range for 2 buffers, and a buffer that is already queued cannot be queued
    // twice.
    EXPECT_EQ(dev.queue(2), EINVAL);
    EXPECT_EQ(dev.queue(0), 0);
    EXPECT_EQ(dev.queue(0), EINVAL) << "already queued";
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_DQBUF, &b), EINVAL) << "not streaming";
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_STREAMON, &type), 0);
    // A second STREAMON while streaming is accepted, not reported as an error.
    ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_STREAMON, &type), 0) << "second STREAMON";

    // A done buffer cannot be queued again before it is dequeued.
    ASSERT_EQ(dev.trigger(), 0);
    EXPECT_EQ(dev.queue(0), EINVAL);
    ASSERT_EQ(dev.dequeue(b), 0);
    EXPECT_EQ(b.index, 0u);
    EXPECT_EQ(dev.queue(0), 0);
}

TEST_F(VirtualV4l2, TheFileThatAllocatedOwnsTheQueueUntilItCloses) {
    v4l2_buffer b{};
    {
        // O_NONBLOCK makes DQBUF return EAGAIN instead of waiting when no frame is done.
        VcamClient owner("kova320", O_NONBLOCK);
        ASSERT_EQ(owner.start(2), 0);
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(VcamClient::call(owner.video, VIDIOC_DQBUF, &b), EAGAIN);

        // Any other open file gets EBUSY for requests that change the queue, while the owner holds
        // it.
        EXPECT_EQ(dev.allocate(2), EBUSY);
        EXPECT_EQ(dev.queue(0), EBUSY);
        EXPECT_EQ(dev.streamOff(), EBUSY);
        EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_DQBUF, &b), EBUSY);
        b.index = 1;
        // QUERYBUF only reads, so it works from any file and shows buffer 1 as queued by the
        // owner.
        EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYBUF, &b), 0) << "anyone may look";
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
    }
    // Closing the owner stops streaming, so dev sees POLLERR and can then allocate and stream
    // itself.
    EXPECT_EQ(dev.pollOnce(0), POLLERR) << "closing the owner ended the stream";
    EXPECT_EQ(dev.start(2), 0);
}

TEST_F(VirtualV4l2, StreamOnNeedsBuffersAndStreamOffReturnsThemAll) {
    // STREAMON with no buffers is EINVAL, but STREAMOFF on an idle queue is a no-op.
    EXPECT_EQ(dev.streamOn(), EINVAL);
    EXPECT_EQ(dev.streamOff(), 0) << "STREAMOFF when not streaming";
    ASSERT_EQ(dev.start(4), 0);
    ASSERT_EQ(dev.trigger(), 0);  // four frames done, nothing dequeued
    // STREAMOFF puts every buffer, queued or done, back into the dequeued state, so each one can
    // be queued again.
    ASSERT_EQ(dev.streamOff(), 0);
    for (uint32_t i = 0; i < 4; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
        EXPECT_EQ(dev.queue(i), 0) << "returned to the dequeued state";
    }
    ASSERT_EQ(dev.streamOn(), 0);
    // A timeout of 0 returns 0: buffers are queued, but no frame survived the STREAMOFF.
    EXPECT_EQ(dev.pollOnce(0), 0) << "frames done before STREAMOFF are gone";
}

// POLLERR means there is nothing to wait for: the queue is not streaming or has no queued buffer.
// 0 means the wait timed out, and POLLIN means a done buffer is ready.
TEST_F(VirtualV4l2, PollReportsErrorsReadinessAndTimeouts) {
    EXPECT_EQ(dev.pollOnce(0), POLLERR) << "not streaming";
    ASSERT_EQ(dev.allocate(1), 0);
    ASSERT_EQ(dev.streamOn(), 0);
    EXPECT_EQ(dev.pollOnce(0), POLLERR) << "nothing queued";
    ASSERT_EQ(dev.queue(0), 0);
    EXPECT_EQ(dev.pollOnce(20), 0) << "queued, nothing triggered";
    ASSERT_EQ(dev.trigger(), 0);
    EXPECT_EQ(dev.pollOnce(0), POLLIN);
    // The descriptor itself is readable to a plain poll as well.
    pollfd p{dev.video, POLLIN, 0};
    EXPECT_EQ(tpx::platform::libcDeviceIO().poll(&p, 1, 0), 1);
}

// A DQBUF blocked in another thread must return when the queue stops, not hang.
TEST_F(VirtualV4l2, StreamOffWakesABlockedDequeue) {
    ASSERT_EQ(dev.start(2), 0);
    int result = -1;
    std::thread waiter([&] {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        // No frame is triggered, so this blocks until STREAMOFF. If STREAMOFF wins the race, DQBUF
        // on a stopped queue also gives EINVAL, so both orders meet the expectation.
        result = VcamClient::call(dev.video, VIDIOC_DQBUF, &b);
    });
    ASSERT_EQ(dev.streamOff(), 0);
    waiter.join();
    EXPECT_EQ(result, EINVAL);
}

struct ControlCase {
    uint32_t id;
    int defaultValue, minimum, maximum;
};

class VirtualControls : public VirtualV4l2, public ::testing::WithParamInterface<ControlCase> {};

// Out-of-range values are clamped, not rejected, and applied reports the clamped value. Reading
// the control back and VIDIOC_QUERYCTRL on the subdev both agree with the same range and default.
TEST_P(VirtualControls, DefaultsAndClampingLikeTheControlCore) {
    const auto& c = GetParam();
    int v = -12345;
    ASSERT_EQ(dev.getControl(c.id, v), 0);
    EXPECT_EQ(v, c.defaultValue);
    int applied = 0;
    ASSERT_EQ(dev.setControl(c.id, c.minimum - 1, &applied), 0);
    EXPECT_EQ(applied, c.minimum);
    ASSERT_EQ(dev.setControl(c.id, c.maximum + 1, &applied), 0);
    EXPECT_EQ(applied, c.maximum);
    ASSERT_EQ(dev.getControl(c.id, v), 0);
    EXPECT_EQ(v, c.maximum);
    v4l2_queryctrl q{};
    q.id = c.id;
    ASSERT_EQ(VcamClient::call(dev.subdev, VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_EQ(q.minimum, c.minimum);
    EXPECT_EQ(q.maximum, c.maximum);
    EXPECT_EQ(q.default_value, c.defaultValue);
}

INSTANTIATE_TEST_SUITE_P(IntegerControls, VirtualControls,
                         ::testing::Values(ControlCase{kGain, 1, 1, 8},
                                           ControlCase{kFreq, 10000000, 5000000, 100000000},
                                           ControlCase{kExposure, 500, 1, 4000}, ControlCase{kHdr1, 125, 1, 4000},
                                           ControlCase{kHdr2, 500, 1, 4000}, ControlCase{kHdr3, 2000, 1, 4000},
                                           ControlCase{kLed, 0, 0, 255}));

// The acquisition type accepts only 0 to 2 on the kova320. Values outside that range, and ids that
// are not listed, give EINVAL.
TEST_F(VirtualV4l2, AcquisitionTypeIsAMenuAndUnknownIdsAreRejected) {
    int applied = -1;
    EXPECT_EQ(dev.setControl(kType, 2, &applied), 0);
    EXPECT_EQ(applied, 2);
    EXPECT_EQ(dev.setControl(kType, 3), EINVAL);
    EXPECT_EQ(dev.setControl(kType, -1), EINVAL);
    int v = -1;
    EXPECT_EQ(dev.getControl(kType, v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(dev.setControl(0x00981904, 1), EINVAL);
    EXPECT_EQ(dev.getControl(0x00981908, v), EINVAL);

    // A kova310 installs alongside the fixture's kova320 and gets its own nodes.
    VirtualCamera other(fast(TOFSensor::kova310));
    VcamClient k310("kova310");
    EXPECT_EQ(k310.setControl(kType, 2), EINVAL) << "no driver-side HDR on the kova310";
    EXPECT_EQ(k310.setControl(kType, 1), 0);
}

// frames is how many frames one trigger produces for the given model and acquisition type.
struct TriggerCase {
    TOFSensor model;
    int type;
    size_t frames;
};

class VirtualTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(VirtualTrigger, EachWriteOfOneYieldsTheFrameSetOfTheType) {
    const auto& c = GetParam();
    VirtualCamera cam(fast(c.model));
    VcamClient dev(c.model == TOFSensor::kova310 ? "kova310" : "kova320");
    ASSERT_EQ(dev.setControl(kType, c.type), 0);
    // Twelve buffers: both triggers fit for types 0 and 1, but type 2 produces 24 frames and only
    // 12 can be delivered.
    ASSERT_EQ(dev.start(12), 0);
    ASSERT_EQ(dev.trigger(), 0);
    ASSERT_EQ(dev.trigger(), 0) << "a repeated write of 1 triggers again";
    // Writing 0 is not counted as a trigger, so the count stays at the two writes of 1.
    ASSERT_EQ(dev.setControl(kTrigger, 0), 0);
    EXPECT_EQ(cam.triggerCount(), 2u);

    // Worked example: type 0 gives 2*4 = 8 delivered and 0 dropped. Type 2 gives min(24, 12) = 12
    // delivered and 12 dropped.
    const size_t expected = std::min<size_t>(2 * c.frames, 12);
    timeval lastStamp{};
    for (size_t i = 0; i < expected; ++i) {
        v4l2_buffer b{};
        ASSERT_EQ(dev.dequeue(b, 0), 0) << "frame " << i;
        EXPECT_EQ(b.bytesused, 16u * 8u * 2u);
        // Sequence numbers run from 0 without gaps across both triggers, and timestamps never go
        // backwards.
        EXPECT_EQ(b.sequence, i);
        EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        EXPECT_TRUE(b.timestamp.tv_sec > lastStamp.tv_sec ||
                    (b.timestamp.tv_sec == lastStamp.tv_sec && b.timestamp.tv_usec >= lastStamp.tv_usec));
        lastStamp = b.timestamp;
    }
    // With buffers left the queue waits; with every buffer dequeued there is nothing to wait for.
    EXPECT_EQ(dev.pollOnce(0), expected < 12 ? 0 : POLLERR);
    EXPECT_EQ(cam.deliveredFrames(), expected);
    EXPECT_EQ(cam.droppedFrames(), 2 * c.frames - expected);
}

INSTANTIATE_TEST_SUITE_P(Types, VirtualTrigger,
                         ::testing::Values(TriggerCase{TOFSensor::kova320, 0, 4}, TriggerCase{TOFSensor::kova320, 1, 1},
                                           TriggerCase{TOFSensor::kova320, 2, 12},
                                           TriggerCase{TOFSensor::kova310, 0, 4},
                                           TriggerCase{TOFSensor::kova310, 1, 1}));

TEST_F(VirtualV4l2, FramesWithoutAQueuedBufferAreDroppedAndCounted) {
    // The default type yields four frames per trigger, as the trigger cases show.
    ASSERT_EQ(dev.trigger(), 0);  // not streaming: the whole set is lost
    EXPECT_EQ(cam.droppedFrames(), 4u);
    ASSERT_EQ(dev.start(3), 0);
    ASSERT_EQ(dev.trigger(), 0);
    // Four frames with three queued buffers: 3 delivered, and 1 more dropped on top of the first
    // 4, giving 5.
    EXPECT_EQ(cam.deliveredFrames(), 3u);
    EXPECT_EQ(cam.droppedFrames(), 5u);
    v4l2_buffer b{};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_EQ(dev.dequeue(b, 0), 0);
        // Sequence numbers start at 0 for this stream even though four frames were dropped before
        // it.
        EXPECT_EQ(b.sequence, i);
    }
}

// CPU time of the whole process in nanoseconds, covering all its threads, so emulation work done
// on other threads is included.
double processCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Benchmarks subtract this from the process CPU time, so it must grow with the
// emulation's work and never exceed what the process spent.
TEST_F(VirtualV4l2, EmulationCpuTimeCountsRenderingAndDelivery) {
    // Both rendering on trigger and delivery through capture must add to the emulation's time. The
    // total growth must stay within the process's own CPU time over the same span.
    ASSERT_EQ(dev.start(4), 0);
    const uint64_t before = cam.emulationCpuNs();
    const double processBefore = processCpuNs();
    ASSERT_EQ(dev.trigger(), 0);
    const uint64_t afterOne = cam.emulationCpuNs();
    EXPECT_GT(afterOne, before);
    EXPECT_EQ(dev.capture(4).size(), 4u);
    ASSERT_EQ(dev.trigger(), 0);
    const double process = processCpuNs() - processBefore;
    EXPECT_GT(cam.emulationCpuNs(), afterOne);
    EXPECT_LE(static_cast<double>(cam.emulationCpuNs() - before), process);
}

// With a frame time set, the frames arrive after the trigger returns, so capture has to wait for
// them in poll instead of finding them already done.
TEST_F(VirtualV4l2, TimedFramesArriveWhilePollWaits) {
    auto o = fast(TOFSensor::kova310);
    o.frameTimeMs = 2;
    VirtualCamera timed(o);
    VcamClient k310("kova310");
    ASSERT_EQ(k310.start(4), 0);
    ASSERT_EQ(k310.trigger(), 0);
    EXPECT_EQ(k310.capture(4, 5000).size(), 4u);
    EXPECT_EQ(timed.deliveredFrames(), 4u);
}

// Descriptors that are not emulated nodes pass through to libc. A regular file therefore gets the
// kernel's ENOTTY, and a mixed poll reports both kinds of descriptor in one call.
TEST_F(VirtualV4l2, ForeignDescriptorsGoToLibc) {
    const std::string path = cam.systemRoot() + "/plain-file";
    { std::ofstream(path) << "x"; }
    const int fd = deviceIO().open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(VcamClient::call(fd, VIDIOC_QUERYCAP, &cap), ENOTTY);
    pollfd p[2] = {{fd, POLLIN, 0}, {dev.video, POLLIN, 0}};
    EXPECT_EQ(deviceIO().poll(p, 2, 0), 2);  // a regular file is readable, the idle node errs
    EXPECT_EQ(p[0].revents, POLLIN);
    EXPECT_EQ(p[1].revents, POLLERR);
    EXPECT_EQ(deviceIO().close(fd), 0);
    fs::remove(path);
}

}  // namespace
