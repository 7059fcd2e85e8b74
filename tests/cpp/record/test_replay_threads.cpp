// Test labels: unit threading
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova/Recorder.h"
#include "kova/ReplayCamera.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/FrameChecksum.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

using namespace kova;

namespace {

constexpr int kSets = 6;
constexpr int kRounds = 3;

struct Chip {
    TOFSensor model;
    AcquisitionMode mode;
    uint64_t seed;
};

// Frame sums of kSets single captures from the installed virtual camera of the chip;
// recorded into `file` when it is set.
std::vector<uint64_t> liveSums(const Chip& chip, const std::string& file = "") {
    TOFCam cam(chip.model);
    EXPECT_EQ(cam.open(), 0);
    EXPECT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(chip.mode)), 0);
    std::unique_ptr<Recorder> recorder;
    if (!file.empty()) {
        recorder = std::make_unique<Recorder>(cam, file);
        EXPECT_EQ(recorder->start(), 0);
    }
    std::vector<uint64_t> sums;
    for (int i = 0; i < kSets; ++i) {
        std::unique_ptr<TOFFrame> f;
        EXPECT_EQ(cam.captureFrame(f), 0);
        if (f) sums.push_back(frameChecksum(*f));
    }
    return sums;
}

// Installs the replay and plays it to its end, kRounds times: every round builds and
// destroys the camera's stages while the other thread does the same.
std::vector<uint64_t> replaySums(const Chip& chip, const std::string& file) {
    std::vector<uint64_t> sums;
    for (int round = 0; round < kRounds; ++round) {
        ReplayCamera rc(file);
        EXPECT_TRUE(rc.installed()) << rc.error();
        TOFCam cam(chip.model);
        EXPECT_EQ(cam.open(), 0);
        std::unique_ptr<TOFFrame> f;
        int r;
        while ((r = cam.captureFrame(f)) == 0) sums.push_back(frameChecksum(*f));
        EXPECT_EQ(r, kEndOfRecording);
    }
    return sums;
}

std::vector<uint64_t> repeated(const std::vector<uint64_t>& sums) {
    std::vector<uint64_t> out;
    for (int round = 0; round < kRounds; ++round) out.insert(out.end(), sums.begin(), sums.end());
    return out;
}

std::unique_ptr<VirtualCamera> virtualChip(const Chip& chip) {
    auto v = std::make_unique<VirtualCamera>(VcamOptions(chip.model).size(24, 16).noisy().seeded(chip.seed));
    EXPECT_TRUE(v->installed());
    return v;
}

// Two cameras of one process at the same time, each in its own thread: a live virtual
// camera beside a replay, and two replays of different chips. Each gets its own frames.
// A process has one calibration directory, so both recordings are made with the one the
// chip installed last wrote, as two cameras of one system would be.
TEST(ReplayThreads, TwoCamerasAtOnceEachGetTheirOwnFrames) {
    const Chip a{TOFSensor::kova320, AcquisitionMode::GRAYSCALE, 11};
    const Chip b{TOFSensor::kova310, AcquisitionMode::DIST_AMP, 12};
    TempDir dir;
    const std::string fileA = dir.at("a.mcap"), fileB = dir.at("b.mcap");
    auto virtualB = virtualChip(b);
    auto virtualA = virtualChip(a);
    const std::vector<uint64_t> expectA = liveSums(a, fileA);
    const std::vector<uint64_t> expectB = liveSums(b, fileB);
    ASSERT_EQ(expectA.size(), static_cast<size_t>(kSets));
    ASSERT_EQ(expectB.size(), static_cast<size_t>(kSets));
    virtualB.reset();

    for (const bool liveA : {true, false}) {
        SCOPED_TRACE(liveA ? "live and replay" : "two replays");
        if (!liveA) virtualA.reset();
        std::vector<uint64_t> gotA, gotB;
        std::thread ta([&] {
            if (!liveA) {
                gotA = replaySums(a, fileA);
                return;
            }
            // The live camera goes on where it was: its frames are new ones, all delivered.
            for (int round = 0; round < kRounds; ++round) {
                const auto sums = liveSums(a);
                EXPECT_EQ(sums.size(), static_cast<size_t>(kSets));
            }
        });
        std::thread tb([&] { gotB = replaySums(b, fileB); });
        ta.join();
        tb.join();
        if (!liveA) {
            EXPECT_EQ(gotA, repeated(expectA));
        }
        EXPECT_EQ(gotB, repeated(expectB));
    }
}

}  // namespace
