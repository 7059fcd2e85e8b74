// Test labels: unit threading
// Frames from one camera share its lens model and ray tables across threads.
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova/PointCloud.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "pointcloud/LensModel.h"
#include "support/VirtualRig.h"

namespace {

// Compares raw bytes instead of float values, so a result only matches when every bit is equal:
// NaNs at the same pixels match, while +0 and -0 do not.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The reference outputs are built on one thread with buildRayTable. Then four threads each run 20
// rounds through the shared model. A round uses size index (t + round) % 5; for example, thread 2
// in round 4 uses index 1, which is 32x24. In any round the four threads ask for four different
// sizes, and over the rounds each thread cycles through all five.
TEST(PointCloudThreads, TablesBuiltOnFirstUseByManyThreadsAreOneAndTheSame) {
    kova::LensCalibration lens;
    lens.width = 64;
    lens.height = 48;
    lens.fx = lens.fy = 45.0;
    lens.cx = 32.5;
    lens.cy = 23.0;
    lens.distortion = {-0.12, 0.035, 0.0006, -0.0004, -0.004};
    const kova::pc::LensModel model(lens);
    // More sizes than the cache keeps, so threads also evict each other's tables.
    const std::pair<uint32_t, uint32_t> sizes[] = {{64, 48}, {32, 24}, {16, 12}, {128, 96}, {8, 6}};

    std::vector<std::vector<float>> reference;
    for (auto [w, h] : sizes) {
        // An immediately invoked lambda makes the scaled calibration. A failing EXPECT inside it
        // records the failure but still returns the value, so the loop goes on.
        auto table = kova::pc::buildRayTable([&] {
            kova::LensCalibration scaled;
            EXPECT_EQ(kova::pc::scaledLens(lens, w, h, scaled), 0);
            return scaled;
        }());
        // Every pixel reads the same distance, 1234, so any difference between outputs can only
        // come from the ray table.
        std::vector<uint16_t> mm(size_t{w} * h, 1234);
        std::vector<float> xyz(mm.size() * 3);
        kova::pc::distanceToPoints(mm.data(), *table, xyz.data());
        reference.push_back(std::move(xyz));
    }

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop variable changes. Everything else is captured by reference
        // and stays alive until the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const size_t k = static_cast<size_t>(t + round) % std::size(sizes);
                const auto [w, h] = sizes[k];
                std::shared_ptr<const kova::pc::RayTable> table;
                // A failed lookup is counted and the round is skipped. This keeps a null table
                // from being dereferenced, and the failure still shows in the final check.
                if (model.rays(w, h, table) != 0) {
                    ++mismatches;
                    continue;
                }
                std::vector<uint16_t> mm(size_t{w} * h, 1234);
                std::vector<float> xyz(mm.size() * 3);
                kova::pc::distanceToPoints(mm.data(), *table, xyz.data());
                if (!sameBits(xyz, reference[k])) ++mismatches;
            }
        });
    }
    // All threads must finish before the counter is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(PointCloudThreads, FramesConvertOnOtherThreadsWhileTheCameraStreamsAndReopens) {
    kova::VirtualCamera vcam(VcamOptions().size(64, 48));
    ASSERT_TRUE(vcam.installed());
    vcam.setUniformScene(1500.0f, 0.8f);
    kova::TOFCam cam(kova::TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    ASSERT_EQ(cam.startStream(), 0);

    // The unique_ptr frames become shared_ptr, so each worker can hold its own reference to its
    // frame.
    std::vector<std::shared_ptr<kova::TOFFrame>> frames;
    for (int i = 0; i < 6; ++i) {
        std::unique_ptr<kova::TOFFrame> frame;
        ASSERT_EQ(cam.captureFrame(frame), 0);
        frames.push_back(std::move(frame));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (const auto& frame : frames) {
        // Each worker owns a copy of the shared_ptr for its frame, so the frame stays alive even
        // if the vector were changed.
        workers.emplace_back([&failures, frame] {
            for (int round = 0; round < 5; ++round) {
                std::vector<float> xyz;
                // Index 3*(24*64+32)+2 is the z value of row 24, column 32: the centre of the
                // 64x48 image, where the uniform scene should give a real depth. The short-circuit
                // means xyz is only indexed when the conversion succeeded.
                if (kova::computePointCloud(*frame, xyz) != 0 || std::isnan(xyz[3 * (24 * 64 + 32) + 2])) ++failures;
            }
        });
    }
    // Meanwhile the camera is opened again: a new lens model for new frames only.
    ASSERT_EQ(cam.open(), 0);
    std::unique_ptr<kova::TOFFrame> later;
    // This capture happens while the workers may still be converting the older frames, so the
    // reopen overlaps their work.
    ASSERT_EQ(cam.captureFrame(later), 0);
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<float> xyz;
    // A frame taken after the reopen must also convert.
    EXPECT_EQ(kova::computePointCloud(*later, xyz), 0);
    EXPECT_EQ(cam.close(), 0);
}

}  // namespace
