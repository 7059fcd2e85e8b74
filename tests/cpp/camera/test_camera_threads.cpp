// Test labels: threading stress
// A camera driven from several threads at once, as interactive programs do: one thread
// captures while another changes controls, stops, restarts or closes. Nothing may hang
// (a watchdog ends the process on a hang), every call must answer with one of its
// codes, frames handed out must never change, and descriptors and threads must be
// back where they were afterwards.
//
// `make test` runs each walk for a couple of seconds; KOVA_SOAK_SECONDS runs them longer.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/FrameChecksum.h"
#include "support/LogCapture.h"
#include "support/ProcessResources.h"
#include "support/VirtualRig.h"

using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;
using tpx::platform::ERROR;

namespace {

double walkSeconds() {
    const char* v = std::getenv("KOVA_SOAK_SECONDS");
    return v && *v ? std::atof(v) : 2.0;
}

size_t threadCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

VcamOptions options(TOFSensor model, int frameTimeMs) { return VcamOptions(model).size(32, 24).frameTime(frameTimeMs); }

struct Param {
    TOFSensor model;
    int frameTimeMs;
};

class Threads : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        ASSERT_TRUE(vcam.installed());
        ASSERT_EQ(cam->open(), 0);
    }

    // Captures until `stop`; checks what each call answers and that frames keep
    // their pixels while this thread holds them.
    void capturer(const std::atomic<bool>& stop, std::atomic<int>& frames) {
        std::vector<std::pair<std::unique_ptr<TOFFrame>, uint64_t>> held;
        uint32_t last = 0;
        while (!stop.load()) {
            std::unique_ptr<TOFFrame> f;
            const int r = cam->captureFrame(f);
            // A frame, a time-out, or a capture cut short by a stop, close or failure.
            if (r != 0) {
                EXPECT_TRUE(r == -110 || r == -11 || r == -22) << r;
                continue;
            }
            ASSERT_TRUE(f);
            const uint32_t n = f->getMetadata().frameNumber;
            EXPECT_GT(n, last) << "numbers only grow, whatever thread takes a frame";
            last = n;
            ++frames;
            held.emplace_back(std::move(f), 0);
            held.back().second = frameChecksum(*held.back().first);
            if (held.size() > 8) held.erase(held.begin());
        }
        for (auto& [f, sum] : held) EXPECT_EQ(frameChecksum(*f), sum) << "a frame changed after it was handed out";
    }

    // The reproduction: exposure, a filter and the acquisition mode changed at random.
    void controller(const std::atomic<bool>& stop, unsigned seed) {
        std::mt19937 rng(seed);
        const int modes[] = {0, 1, 2, 4};
        while (!stop.load()) {
            int r = 0;
            switch (rng() % 3) {
                case 0: r = cam->setControl(ControlID::EXPOSURE_US, 100 + static_cast<int>(rng() % 1900)); break;
                case 1: r = cam->setControl(ControlID::MEDIAN_FILTER_ENABLE, static_cast<int>(rng() % 2)); break;
                default: r = cam->setControl(ControlID::ACQUISITION_MODE, modes[rng() % 4]); break;
            }
            // The median filter does not exist in every mode; nothing else may fail.
            EXPECT_TRUE(r == 0 || r == -22 || r == -1) << r;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
        }
    }

    void runWalk(int capturers, const std::function<void(const std::atomic<bool>&)>& other) {
        Watchdog dog(std::chrono::seconds(static_cast<int>(walkSeconds()) + 60), "threaded walk");
        std::atomic<bool> stop{false};
        std::atomic<int> frames{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < capturers; ++i) threads.emplace_back([&] { capturer(stop, frames); });
        threads.emplace_back([&] { other(stop); });
        std::this_thread::sleep_for(std::chrono::duration<double>(walkSeconds()));
        stop = true;
        for (auto& t : threads) t.join();
        EXPECT_GT(frames.load(), 0);
    }

    VirtualCamera vcam{options(GetParam().model, GetParam().frameTimeMs)};
    LogCapture log;
    std::unique_ptr<TOFCam> cam = std::make_unique<TOFCam>(GetParam().model);
};

TEST_P(Threads, CaptureWhileAnotherThreadChangesControls) {
    // Resources of a closed camera, to compare with after the walks.
    ASSERT_EQ(cam->close(), 0);
    const size_t fds = openFdCount();
    const size_t threads = threadCount();
    ASSERT_EQ(cam->open(), 0);
    ASSERT_EQ(cam->startStream(), 0);
    runWalk(1, [&](const std::atomic<bool>& stop) { controller(stop, 5); });
    // Three capturers compete for the same frames.
    runWalk(3, [&](const std::atomic<bool>& stop) { controller(stop, 6); });
    EXPECT_EQ(cam->close(), 0);
    EXPECT_EQ(openFdCount(), fds) << "descriptors left open";
    EXPECT_EQ(threadCount(), threads) << "threads left behind";
    ASSERT_EQ(cam->open(), 0);
}

TEST_P(Threads, StopAndStartRaceCaptures) {
    runWalk(2, [&](const std::atomic<bool>& stop) {
        std::mt19937 rng(7);
        while (!stop.load()) {
            const int r = (rng() % 2) ? cam->startStream() : cam->stopStream();
            EXPECT_TRUE(r == 0 || r == -16) << r;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        }
    });
    EXPECT_EQ(cam->stopStream(), 0);
    std::unique_ptr<TOFFrame> f;
    EXPECT_EQ(cam->captureFrame(f), 0);
}

TEST_P(Threads, CloseAndReopenRaceCaptures) {
    runWalk(2, [&](const std::atomic<bool>& stop) {
        std::mt19937 rng(8);
        while (!stop.load()) {
            switch (rng() % 3) {
                case 0: EXPECT_EQ(cam->close(), 0); break;
                case 1: EXPECT_EQ(cam->open(), 0); break;
                default: {
                    const int r = cam->startStream();
                    EXPECT_TRUE(r == 0 || r == -16 || r == -11) << r;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        }
    });
    ASSERT_EQ(cam->open(), 0);
    std::unique_ptr<TOFFrame> f;
    EXPECT_EQ(cam->captureFrame(f), 0);
}

// A capture waiting for a frame that does not come is woken by a stop or a close from
// another thread with that call's code, not left to its one-second time-out.
TEST_P(Threads, StopOrCloseWakesAWaitingCapture) {
    struct Case {
        const char* name;
        std::function<int(TOFCam&)> call;
        int expected;
        const char* message;
    };
    const Case cases[] = {
        {"stop", [](TOFCam& c) { return c.stopStream(); }, -11, "Capture interrupted: the stream was stopped"},
        {"close", [](TOFCam& c) { return c.close(); }, -22, "Capture interrupted: the camera was closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watchdog dog(std::chrono::seconds(30), c.name);
        ASSERT_EQ(cam->open(), 0);
        ASSERT_EQ(cam->startStream(), 0);
        std::unique_ptr<TOFFrame> f;
        ASSERT_EQ(cam->captureFrame(f), 0);
        vcam.setLateFrames(true);
        // Whatever the sink still held is taken first; then the capture waits.
        while (cam->captureFrame(f) == 0) {
        }
        log.clear();
        std::atomic<int> result{1};
        std::thread waiter([&] { result = cam->captureFrame(f); });
        // Each wait ends after one second at the latest: catch one that is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(c.call(*cam), 0);
        waiter.join();
        EXPECT_EQ(result.load(), c.expected) << log.dump();
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
        EXPECT_FALSE(log.contains("Timeout waiting", ERROR));
        vcam.setLateFrames(false);
    }
    // Usable again.
    ASSERT_EQ(cam->open(), 0);
    std::unique_ptr<TOFFrame> f;
    EXPECT_EQ(cam->captureFrame(f), 0);
}

// The emulation's own controls are changed while another thread streams.
TEST_P(Threads, VirtualCameraControlsWhileStreaming) {
    ASSERT_EQ(cam->startStream(), 0);
    runWalk(1, [&](const std::atomic<bool>& stop) {
        std::mt19937 rng(9);
        while (!stop.load()) {
            switch (rng() % 4) {
                case 0: vcam.setUniformScene(800.0f + static_cast<float>(rng() % 1000), 0.5f); break;
                case 1: vcam.setTemperature(30.0f + static_cast<float>(rng() % 10)); break;
                case 2: vcam.setInterference(static_cast<float>(rng() % 2) * 50.0f); break;
                default: (void)vcam.groundTruthDistance(); break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Chips, Threads, ::testing::Values(Param{TOFSensor::kova310, 1}, Param{TOFSensor::kova320, 2}),
                         [](const auto& info) {
                             return info.param.model == TOFSensor::kova310 ? "kova310" : "kova320";
                         });

// How a frame is computed (one pass or the stage graph, on one to four threads) never
// shows in it, while another thread keeps changing that. The scene is still and
// noiseless, so every frame of a mode is the same.
TEST(ProcessingThreads, FramesStayTheSameWhileAnotherThreadChangesHowTheyAreComputed) {
    for (const int mode : {0, 2}) {
        SCOPED_TRACE(mode == 0 ? "DIST_AMP" : "DIST_AMP_HDR");
        Watchdog dog(std::chrono::seconds(120), "processing threads");
        VirtualCamera vcam(VcamOptions(TOFSensor::kova320).size(160, 120));
        ASSERT_TRUE(vcam.installed());
        TOFCam cam(TOFSensor::kova320);
        ASSERT_EQ(cam.open(), 0);
        ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, mode), 0);
        ASSERT_EQ(cam.setControl(ControlID::PROCESSING_THREADS, 1), 0);
        ASSERT_EQ(cam.startStream(), 0);
        std::unique_ptr<TOFFrame> f;
        ASSERT_EQ(cam.captureFrame(f), 0);
        ASSERT_EQ(cam.captureFrame(f), 0);
        const uint64_t reference = frameChecksum(*f);
        std::atomic<bool> stop{false};
        std::thread controller([&] {
            std::mt19937 rng(3);
            const int threads[] = {1, 2, 4};
            while (!stop.load()) {
                const bool fused = rng() % 4 != 0;
                EXPECT_EQ(cam.setControl(ControlID::FUSED_PROCESSING_ENABLE, fused ? 1 : 0), 0);
                EXPECT_EQ(cam.setControl(ControlID::PROCESSING_THREADS, threads[rng() % 3]), 0);
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
            }
        });
        int compared = 0;
        for (int i = 0; i < 40; ++i) {
            const int r = cam.captureFrame(f);
            // A capture waiting through a restart may time out; none may fail otherwise.
            if (r != 0) {
                EXPECT_TRUE(r == -110 || r == -11) << r;
                continue;
            }
            EXPECT_EQ(frameChecksum(*f), reference) << "frame " << f->getMetadata().frameNumber;
            ++compared;
        }
        stop = true;
        controller.join();
        EXPECT_GT(compared, 0);
        EXPECT_EQ(cam.stopStream(), 0);
    }
}

// Frame numbers belong to each camera.
TEST(FrameNumbers, AnotherCameraNeverChangesThem) {
    VirtualCamera vcam(options(TOFSensor::kova320, 0));
    ASSERT_TRUE(vcam.installed());
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    std::unique_ptr<TOFFrame> f;
    for (uint32_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(cam.captureFrame(f), 0);
        EXPECT_EQ(f->getMetadata().frameNumber, n);
        TOFCam other(TOFSensor::kova310);  // constructed and gone again
    }
    TOFCam second(TOFSensor::kova320);
    ASSERT_EQ(cam.captureFrame(f), 0);
    EXPECT_EQ(f->getMetadata().frameNumber, 4u);
}

// The kova310 source holds the HDR times: they read back as set, and start at the
// same times as the kova320 driver's instead of 1 us exposures.
TEST(Kova310Hdr, TimesReadBackAndDefaultToUsableExposures) {
    VirtualCamera vcam(options(TOFSensor::kova310, 0));
    ASSERT_TRUE(vcam.installed());
    TOFCam cam(TOFSensor::kova310);
    ASSERT_EQ(cam.open(), 0);
    const ControlID times[] = {ControlID::HDR_INTEGRATION_TIME1_US, ControlID::HDR_INTEGRATION_TIME2_US,
                               ControlID::HDR_INTEGRATION_TIME3_US};
    const int defaults[] = {125, 500, 2000};
    for (int i = 0; i < 3; ++i) {
        int v = -1;
        ASSERT_EQ(cam.getControl(times[i], v), 0);
        EXPECT_EQ(v, defaults[i]);
    }
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, 2), 0);
    std::unique_ptr<TOFFrame> f;
    ASSERT_EQ(cam.captureFrame(f), 0);
    const uint16_t* d = f->getData<uint16_t>(FrameType::DISTANCE, 0);
    ASSERT_NE(d, nullptr);
    size_t valid = 0;
    for (size_t i = 0; i < size_t{f->getWidth()} * f->getHeight(); ++i) valid += d[i] < 64000;
    EXPECT_GT(valid, size_t{f->getWidth()} * f->getHeight() / 2) << "the default exposures see the wall";
    EXPECT_EQ(vcam.exposureHistory().front(), 125u);
    ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME1_US, 300), 0);
    int v = -1;
    ASSERT_EQ(cam.getControl(ControlID::HDR_INTEGRATION_TIME1_US, v), 0);
    EXPECT_EQ(v, 300);
}

// A frame's phase turns into radians only when the frame is asked for it. Asked late,
// after later frames were captured, or by several threads at once, a frame gives the
// phase it had when it was captured, and every thread gets the same image. The scene is
// noisy, so each frame has a phase of its own; a camera on the same seed, asked at once,
// gives the reference.
std::vector<std::vector<float>> phasesOfFrames(int mode, bool askLate) {
    constexpr int kFrames = 4;
    constexpr int kAskers = 4;
    VirtualCamera vcam(VcamOptions(TOFSensor::kova320).size(32, 24).noisy().seeded(11));
    EXPECT_TRUE(vcam.installed());
    TOFCam cam(TOFSensor::kova320);
    EXPECT_EQ(cam.open(), 0);
    EXPECT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, mode), 0);
    auto copy = [](const float* p, const TOFFrame& f) {
        const size_t n = size_t{f.getWidth()} * f.getHeight();
        return p ? std::vector<float>(p, p + n) : std::vector<float>();
    };
    std::vector<std::unique_ptr<TOFFrame>> frames(kFrames);
    std::vector<std::vector<float>> phases;
    for (auto& f : frames) {
        EXPECT_EQ(cam.captureFrame(f), 0);
        if (!f) return phases;
        if (!askLate) phases.push_back(copy(f->getData<float>(FrameType::PHASE, 0), *f));
    }
    if (!askLate) return phases;
    for (const auto& f : frames) {
        const float* seen[kAskers] = {};
        std::vector<std::thread> askers;
        for (int t = 0; t < kAskers; ++t)
            askers.emplace_back([&, t] { seen[t] = f->getData<float>(FrameType::PHASE, 0); });
        for (auto& a : askers) a.join();
        for (int t = 1; t < kAskers; ++t) EXPECT_EQ(seen[t], seen[0]) << "asker " << t;
        phases.push_back(copy(seen[0], *f));
    }
    return phases;
}

TEST(PhaseOnRequest, AFrameGivesItsOwnPhaseWhenAskedLateOrByManyThreads) {
    for (const int mode : {0, 2}) {
        SCOPED_TRACE(mode == 0 ? "DIST_AMP" : "DIST_AMP_HDR");
        Watchdog dog(std::chrono::seconds(60), "phase on request");
        const auto reference = phasesOfFrames(mode, false);
        ASSERT_EQ(reference.size(), 4u);
        EXPECT_NE(reference[0], reference[1]) << "the frames must differ for the test to see anything";
        const auto late = phasesOfFrames(mode, true);
        ASSERT_EQ(late.size(), reference.size());
        for (size_t i = 0; i < late.size(); ++i) {
            ASSERT_FALSE(late[i].empty());
            EXPECT_EQ(late[i], reference[i]) << "frame " << i;
        }
    }
}

}  // namespace
