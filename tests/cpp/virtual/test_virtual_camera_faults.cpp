// Test labels: unit threading
// Fault injection: every failure the library must survive can be produced on demand.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/platform/system.h"
#include "kova/VirtualCamera.h"
#include "support/LogCapture.h"
#include "support/VcamClient.h"
#include "support/VirtualRig.h"

using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::deviceIO;
namespace fs = std::filesystem;

namespace {

// Every fixture camera uses 8 x 4 frames; the rest are VcamOptions' test defaults: kova320,
// noiseless, each exposure delivered within its trigger.
VcamOptions fast() { return VcamOptions().size(8, 4); }

class VirtualFaults : public ::testing::Test {
protected:
    // Members are built in declaration order, so the virtual camera exists before the client opens
    // its nodes, and the client is destroyed first.
    VirtualCamera cam{fast()};
    VcamClient dev{"kova320"};
    // A failed open would make every later expectation meaningless, so the test stops here.
    void SetUp() override { ASSERT_EQ(dev.openError, 0); }
    // Returns the temp1_input of the first hwmon entry that has a temp1_label, or an empty string
    // when none has one; the hwmon class directory itself must exist, since directory_iterator
    // throws on a missing path.
    std::string labelledHwmonInput() const {
        for (const auto& e : fs::directory_iterator(cam.systemRoot() + "/sys/class/hwmon")) {
            if (fs::exists(e.path() / "temp1_label")) return (e.path() / "temp1_input").string();
        }
        return "";
    }
};

// The fault counts only QBUF calls: two queue attempts fail with EIO, the G_FMT between them
// passes untouched, and the third queue succeeds.
TEST_F(VirtualFaults, IoctlFailsForTheNextCallsOfOneRequest) {
    ASSERT_EQ(dev.allocate(2), 0);
    cam.failNextIoctl(VIDIOC_QBUF, 2, EIO);
    EXPECT_EQ(dev.queue(0), EIO);
    v4l2_format f{};
    EXPECT_EQ(dev.format(f), 0) << "other requests are unaffected";
    EXPECT_EQ(dev.queue(0), EIO);
    EXPECT_EQ(dev.queue(0), 0);

    cam.failNextIoctl(VIDIOC_S_CTRL, 1, EBUSY);
    EXPECT_EQ(dev.trigger(), EBUSY);
    EXPECT_EQ(cam.triggerCount(), 0u) << "a failed trigger starts no exposure";
    EXPECT_EQ(dev.trigger(), 0);
    EXPECT_EQ(cam.triggerCount(), 1u);

    cam.failNextIoctl(VIDIOC_DQBUF, 5, EPIPE);
    cam.failNextIoctl(VIDIOC_DQBUF, 0, 0);  // withdrawn
    ASSERT_EQ(dev.streamOn(), 0);
    ASSERT_EQ(dev.trigger(), 0);
    v4l2_buffer b{};
    // This succeeds only because the five pending EPIPE faults were withdrawn before streaming
    // started.
    EXPECT_EQ(dev.dequeue(b, 0), 0);
}

TEST_F(VirtualFaults, OpenFailsForTheNextCalls) {
    // The first client's two node opens use up both faults, which is why both its descriptors are
    // negative and the second client opens normally.
    cam.failNextOpen(2, EACCES);
    VcamClient first("kova320");
    EXPECT_EQ(first.openError, EACCES);
    EXPECT_LT(first.video, 0);
    EXPECT_LT(first.subdev, 0);
    VcamClient second("kova320");
    EXPECT_EQ(second.openError, 0);
}

TEST_F(VirtualFaults, ChosenCallsFailAfterSkippingMatchingOnes) {
    constexpr uint32_t kGain = 0x00980913;
    // A control's rule passes the other controls by without counting them.
    cam.failIoctl(VIDIOC_S_CTRL, EPERM, 1, 2, kGain);
    // The trigger's own S_CTRL carries a different control, so it neither fails nor uses up the
    // skip.
    EXPECT_EQ(dev.trigger(), 0);
    EXPECT_EQ(dev.setControl(kGain, 2), 0) << "skipped";
    EXPECT_EQ(dev.trigger(), 0);
    // Skip 1, count 2: the first gain set passes, the next two fail, and the rule is then spent,
    // so the driver ends at the last value, 5.
    EXPECT_EQ(dev.setControl(kGain, 3), EPERM);
    EXPECT_EQ(dev.setControl(kGain, 4), EPERM);
    EXPECT_EQ(dev.setControl(kGain, 5), 0) << "used up";
    EXPECT_EQ(cam.driverControl(kGain), 5);
    EXPECT_EQ(cam.injectedFaults(), 2u);

    // The second mapping fails; the first stays usable.
    cam.failMmap(ENOMEM, 1);
    // With skip 1 the first of the three buffer mappings succeeds and the second fails; allocate
    // stops there, keeping one map.
    EXPECT_EQ(dev.allocate(3), ENOMEM);
    EXPECT_EQ(dev.maps.size(), 1u);
    // The mmap rule fired once and is gone, so a second allocate maps all three buffers.
    EXPECT_EQ(dev.allocate(3), 0);
    EXPECT_EQ(dev.maps.size(), 3u);

    // Opens count both nodes in order: the second is the sub-device.
    cam.failOpen(ENXIO, 1);
    // Skip 1 lets the video node open and fails the sub-device, which is the second open.
    VcamClient half("kova320");
    EXPECT_GE(half.video, 0);
    EXPECT_LT(half.subdev, 0);
    EXPECT_EQ(half.openError, ENXIO);
    // Four injected so far: two gain sets, one mmap, one open.
    EXPECT_EQ(cam.injectedFaults(), 4u);

    // Rules that cannot fire are refused with a message.
    struct Bad {
        int err, skip, count;
    };
    // A zero errno, a negative skip and a zero count are each refused with the same logged error
    // and install no rule, which the G_FMT below confirms.
    for (const Bad& b : {Bad{0, 0, 1}, Bad{EIO, -1, 1}, Bad{EIO, 0, 0}}) {
        LogCapture log;
        cam.failIoctl(VIDIOC_G_FMT, b.err, b.skip, b.count);
        EXPECT_TRUE(log.contains("VirtualCamera: a fault needs a positive errno", tpx::platform::ERROR)) << log.dump();
    }
    v4l2_format unaffected{};
    EXPECT_EQ(dev.format(unaffected), 0);

    // Withdrawn rules never fire.
    cam.failIoctl(VIDIOC_G_FMT, EIO);
    cam.failIoctl(VIDIOC_QBUF, EIO, 3);
    // clearFaults withdraws both rules but keeps the injected count, which still reads 4.
    cam.clearFaults();
    v4l2_format f{};
    EXPECT_EQ(dev.format(f), 0);
    EXPECT_EQ(cam.injectedFaults(), 4u);
}

TEST_F(VirtualFaults, OneFaultApiForNextAndChosenCalls) {
    // Each case chooses faults for G_FMT, then asks for the format until the faults are spent.
    struct Case {
        const char* name;
        std::function<void(VirtualCamera&)> choose;
        std::vector<int> results;
    };
    // Each case lists the G_FMT results in call order; a 0 means the call ran normally.
    const Case cases[] = {
        {"chosen faults add up, in order",
         [](VirtualCamera& c) {
             c.failIoctl(VIDIOC_G_FMT, EIO);
             c.failIoctl(VIDIOC_G_FMT, EPERM);
         },
         {EIO, EPERM, 0}},
        {"a next-call fault replaces the pending ones",
         [](VirtualCamera& c) {
             c.failIoctl(VIDIOC_G_FMT, EIO, 1, 3);
             c.failNextIoctl(VIDIOC_G_FMT, 1, EPERM);
         },
         {EPERM, 0, 0}},
        {"a count of 0 withdraws chosen faults too",
         [](VirtualCamera& c) {
             c.failIoctl(VIDIOC_G_FMT, EIO, 1);
             c.failNextIoctl(VIDIOC_G_FMT, 0, 0);
         },
         {0, 0, 0}},
        {"clearing one request keeps the others' faults",
         [](VirtualCamera& c) {
             c.failIoctl(VIDIOC_G_FMT, EIO);
             c.failIoctl(VIDIOC_S_FMT, EIO);
             c.clearIoctlFaults(VIDIOC_S_FMT);
         },
         {EIO, 0}},
        {"clearing a request withdraws next-call faults too",
         [](VirtualCamera& c) {
             c.failNextIoctl(VIDIOC_G_FMT, 2, EIO);
             c.clearIoctlFaults(VIDIOC_G_FMT);
         },
         {0}},
        {"no errno is no fault: the call runs", [](VirtualCamera& c) { c.failNextIoctl(VIDIOC_G_FMT, 1, 0); }, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults left from the previous case would shift this case's results, so every case starts
        // clean.
        cam.clearFaults();
        c.choose(cam);
        for (const int expected : c.results) {
            v4l2_format f{};
            ASSERT_EQ(dev.format(f), expected);
            if (expected == 0) {
                // A zero result must also fill in the format, not merely skip the error.
                EXPECT_GT(f.fmt.pix.width, 0u) << "a call that does not fail does its work";
            }
        }
    }

    // Opens: a next-call fault replaces chosen ones, and counts as injected like them.
    cam.clearFaults();
    // clearFaults does not reset injectedFaults, so the check below counts from this baseline.
    const uint64_t before = cam.injectedFaults();
    cam.failOpen(EIO, 0, 4);
    // The next-call fault replaces the four pending EIO opens: one refused client, then a normal
    // open, and just one fault counted.
    cam.failNextOpen(1, EACCES);
    VcamClient refused("kova320");
    EXPECT_EQ(refused.openError, EACCES);
    VcamClient opened("kova320");
    EXPECT_EQ(opened.openError, 0);
    EXPECT_EQ(cam.injectedFaults(), before + 1);
}

TEST_F(VirtualFaults, LateFramesLetPollTimeOutUntilReleased) {
    ASSERT_EQ(dev.start(4), 0);
    cam.setLateFrames(true);
    ASSERT_EQ(dev.trigger(), 0);
    // With frames held, a 30 ms poll times out and reports no events.
    EXPECT_EQ(dev.pollOnce(30), 0);
    cam.setLateFrames(false);
    // Releasing the held frames fills all four queued buffers at once.
    EXPECT_EQ(dev.capture(4, 0).size(), 4u);
}

TEST_F(VirtualFaults, ALongLatePhaseOverrunsTheHeldFrames) {
    ASSERT_EQ(dev.start(4), 0);
    cam.setLateFrames(true);
    for (int i = 0; i < 70; ++i) ASSERT_EQ(dev.trigger(), 0);  // 280 frames, 240 are held
    // The held queue stops at 240 frames, so the other 40 are dropped while frames are late.
    EXPECT_EQ(cam.droppedFrames(), 40u);
    cam.setLateFrames(false);
    EXPECT_EQ(cam.deliveredFrames(), 4u);
    // On release only the four queued buffers take frames; the remaining 236 held frames are
    // dropped as well: 40 + 236 = 276.
    EXPECT_EQ(cam.droppedFrames(), 276u);
    v4l2_buffer b{};
    ASSERT_EQ(dev.dequeue(b, 0), 0);
    // Dropping took the oldest, sequences 0 to 39, so the first buffer holds frame 40.
    EXPECT_EQ(b.sequence, 40u) << "the oldest frames were the ones lost";
}

TEST_F(VirtualFaults, ShortFramesReportFewerBytesThanTheImage) {
    ASSERT_EQ(dev.start(4), 0);
    cam.setShortFrames(true);
    ASSERT_EQ(dev.trigger(), 0);
    v4l2_buffer b{};
    ASSERT_EQ(dev.dequeue(b, 0), 0);
    // An 8 x 4 image of two-byte samples is 64 bytes; a short frame reports half of that, 32.
    EXPECT_EQ(b.bytesused, 8u * 4u * 2u / 2u);
    EXPECT_LT(b.bytesused, b.length);
}

TEST_F(VirtualFaults, UnplugFailsEveryLaterCall) {
    ASSERT_EQ(dev.start(2), 0);
    short woke = 0;
    // woke is read only after join, so the thread's write is visible to the checks below.
    std::thread waiter([&] { woke = dev.pollOnce(-1); });  // wakes whether it waits already or not
    cam.unplug();
    waiter.join();
    EXPECT_TRUE(woke & POLLERR);
    EXPECT_FALSE(woke & POLLIN);

    v4l2_capability cap{};
    // After unplug every path into the driver reports ENODEV: ioctls, mmap through errno, and new
    // opens.
    EXPECT_EQ(VcamClient::call(dev.video, VIDIOC_QUERYCAP, &cap), ENODEV);
    EXPECT_EQ(dev.queue(0), ENODEV);
    EXPECT_EQ(dev.trigger(), ENODEV);
    int v = 0;
    EXPECT_EQ(dev.getControl(0x00980913, v), ENODEV);
    EXPECT_EQ(deviceIO().mmap(nullptr, 64, PROT_READ, MAP_SHARED, dev.video, 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    VcamClient again("kova320");
    EXPECT_EQ(again.openError, ENODEV);
    // Poll keeps returning POLLERR at once rather than blocking.
    EXPECT_TRUE(dev.pollOnce(0) & POLLERR);
    // Mappings and descriptors are still released normally.
    dev.unmapAll();
    // Closing the sub-device descriptor still succeeds after unplug; subdev is set to -1 once it
    // is closed.
    EXPECT_EQ(deviceIO().close(dev.subdev), 0);
    dev.subdev = -1;
}

TEST_F(VirtualFaults, MissingDeviceNodes) {
    // Only the paths vanish: a new client fails with ENOENT while the fixture's client, opened at
    // construction, keeps working.
    cam.removeDeviceNodes();
    EXPECT_FALSE(fs::exists(cam.systemRoot() + "/run/kova320/video"));
    EXPECT_FALSE(fs::exists(cam.systemRoot() + "/run/kova320/subdev"));
    VcamClient late("kova320");
    EXPECT_EQ(late.openError, ENOENT);
    v4l2_format f{};
    EXPECT_EQ(dev.format(f), 0) << "files opened before stay usable";
}

TEST_F(VirtualFaults, DriverVersionFile) {
    const std::string path = cam.systemRoot() + "/sys/module/cam_kova320/version";
    // The version file holds the string exactly as given, newline included.
    cam.setDriverVersion("v1.0.0\n");
    EXPECT_EQ(readTextFile(path), "v1.0.0\n");
    cam.removeVersionFile();
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(VirtualFaults, HwmonCanBeRemovedOrCorrupted) {
    const std::string input = labelledHwmonInput();
    ASSERT_FALSE(input.empty());
    // The reader keeps its descriptor and re-reads from the start: the file must stay the same file.
    const int fd = ::open(input.c_str(), O_RDONLY);
    // The descriptor is kept open across both rewrites and every read starts at offset 0, so each
    // pread sees only the current content.
    ASSERT_GE(fd, 0);
    cam.setHwmonRaw("abc\n");
    char buf[16] = {};
    EXPECT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 4);
    EXPECT_STREQ(buf, "abc\n");
    // Temperature is written in millidegrees: -5.0 C becomes the six bytes of -5000 and a newline.
    cam.setTemperature(-5.0f);
    std::fill(std::begin(buf), std::end(buf), 0);
    EXPECT_EQ(::pread(fd, buf, sizeof buf - 1, 0), 6);
    EXPECT_STREQ(buf, "-5000\n");
    ::close(fd);

    cam.removeHwmon();
    // After removal no hwmon entry carries a label, and writing raw hwmon text logs an error
    // instead.
    EXPECT_EQ(labelledHwmonInput(), "");
    LogCapture log;
    cam.setHwmonRaw("1\n");
    EXPECT_TRUE(log.contains("no hwmon input", tpx::platform::ERROR));
}

TEST(VirtualCameraLifetime, DescriptorsOutlivingTheCameraFailCleanly) {
    int video = -1;
    {
        VirtualCamera cam(fast());
        // The descriptor is opened by node path while the camera exists and is kept past its
        // scope.
        video = deviceIO().open(VcamClient::nodePath("kova320", "video").c_str(), O_RDWR);
        ASSERT_GE(video, 0);
    }
    v4l2_capability cap{};
    // Once the camera is gone the ioctl fails, yet closing the stale descriptor still returns 0.
    EXPECT_NE(VcamClient::call(video, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(deviceIO().close(video), 0);
}

TEST(VirtualCameraLifetime, DestroyingTheCameraWakesAStreamingClient) {
    auto o = fast();
    // A nonzero frame time paces frames by the driver's clock instead of delivering them within
    // the trigger.
    o.frameTimeMs = 1;
    auto cam = std::make_unique<VirtualCamera>(o);
    VcamClient dev("kova320");
    ASSERT_EQ(dev.start(2), 0);
    int result = 0;
    std::thread waiter([&] {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        result = VcamClient::call(dev.video, VIDIOC_DQBUF, &b);  // blocking, nothing triggered
    });
    // Destroying the camera must release the blocked DQBUF; join would hang otherwise, and the
    // call must report failure.
    cam.reset();
    waiter.join();
    EXPECT_NE(result, 0);
}

}  // namespace
