// Test labels: threading stress
// Soak: a seeded random walk through the camera's operations - start and stop,
// mode switches, control changes, single and streamed captures, reopening and a few
// deliberately invalid calls - against the virtual camera. Every call must give its
// expected code, every frame must be numbered one past the previous one, show the
// known scene and stay unchanged while the next one is captured, nothing may hang or
// log an unexpected error, and the process must
// hold as many descriptors after the run as before it and no more memory than
// after the warm-up.
//
// `make test` runs three seconds per rig (two chips with frames at once, one with
// frames paced by the driver's clock, which leaves the streaming thread waiting).
// For an hour per rig:
//   KOVA_SOAK_SECONDS=3600 ./build/tests/cpp/test_stress_camera
// KOVA_SOAK_SEED picks another walk (default 1); the figures of a run are printed
// at its end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/platform/logging.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/FrameChecksum.h"
#include "support/ProcessResources.h"
#include "support/VirtualRig.h"

using kova::ControlID;
using kova::FrameType;
using kova::TOFCam;
using kova::TOFFrame;
using kova::TOFSensor;
using kova::VirtualCamera;

namespace {

constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 24;
constexpr double kSpeedOfLight = 299792433152.0;  // mm/s
constexpr double kTwoPi = 6.283185307179586;
constexpr uint16_t kPixelError = 64000;

double envNumber(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// The scene: a tilted wall, 1200 mm at the top left to 1548 mm at the bottom right,
// well inside the unambiguous range of both calibrated frequencies.
float sceneMm(size_t x, size_t y) { return 1200.0f + 8.0f * static_cast<float>(x) + 4.0f * static_cast<float>(y); }

// Errors the library logs; the walk expects them only from its invalid calls.
struct ErrorLog {
    static std::mutex mutex;
    static size_t count;
    static std::deque<std::string> last;

    static void hook(tpx::platform::LogLevel level, const char* format, va_list args) {
        if (level != tpx::platform::ERROR) return;
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        last.emplace_back(text);
        if (last.size() > 8) last.pop_front();
    }
    static size_t errors() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    static void forget(size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        count -= n;
        while (n-- > 0 && !last.empty()) last.pop_back();
    }
    static std::string recent() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string out;
        for (const auto& s : last) {
            out += s;
            out += '\n';
        }
        return out;
    }
};
std::mutex ErrorLog::mutex;
size_t ErrorLog::count = 0;
std::deque<std::string> ErrorLog::last;

class LogHook {
public:
    LogHook() { tpx::platform::register_log_function(&ErrorLog::hook); }
    ~LogHook() { tpx::platform::register_log_function(nullptr); }
};

struct Figures {
    uint64_t operations = 0, captures = 0, modeSwitches = 0, controls = 0, reopenings = 0, invalid = 0;
    double seconds = 0;
    size_t fdsBefore = 0, fdsAfter = 0, rssWarmKiB = 0, rssAfterKiB = 0;
};

class StressWalk {
public:
    StressWalk(TOFSensor model, VirtualCamera& vcam, uint64_t seed) : model_(model), vcam_(vcam), rng_(seed) {}

    void step() {
        const int dice = std::uniform_int_distribution<int>(0, 99)(rng_);
        if (dice < 40) {
            capture();
        } else if (dice < 55) {
            changeControl();
        } else if (dice < 63) {
            readControl();
        } else if (dice < 73) {
            toggleStream();
        } else if (dice < 83) {
            switchMode(kModes[std::uniform_int_distribution<int>(0, 3)(rng_)]);
        } else if (dice < 86) {
            reopen();
        } else {
            invalidCall();
        }
        ++figures.operations;
    }

    void begin() {
        expectClean([&] { return cam_.open(); }, "open");
        afterOpen();
    }
    void end() {
        expectClean([&] { return cam_.stopStream(); }, "stopStream");
        expectClean([&] { return cam_.close(); }, "close");
    }

    Figures figures;

private:
    static constexpr int kModes[4] = {0, 1, 2, 4};

    // Runs `call`; it must return 0 and nothing may log an error meanwhile.
    template <typename F>
    void expectClean(F&& call, const char* what) {
        const size_t before = ErrorLog::errors();
        const int r = call();
        EXPECT_EQ(r, 0) << what << "\n" << ErrorLog::recent();
        EXPECT_EQ(ErrorLog::errors(), before) << what << " logged an error:\n" << ErrorLog::recent();
    }

    void afterOpen() {
        mode_ = 0;
        streaming_ = false;
        // The kova310 source keeps its HDR times and starts each open at 0.
        if (model_ == TOFSensor::kova310) {
            // The cycle leaves time 1 as the exposure, so it stays above the weak-pixel limit.
            for (auto [id, us] : {std::pair{ControlID::HDR_INTEGRATION_TIME1_US, 300},
                                  {ControlID::HDR_INTEGRATION_TIME2_US, 500},
                                  {ControlID::HDR_INTEGRATION_TIME3_US, 900}}) {
                expectClean([&, id = id, us = us] { return cam_.setControl(id, us); }, "HDR time");
            }
        }
    }

    // Asking a frame for an image it does not hold logs an error by design.
    template <typename F>
    static auto quiet(F&& f) {
        const size_t before = ErrorLog::errors();
        auto r = f();
        ErrorLog::forget(ErrorLog::errors() - before);
        return r;
    }

    // Absent images are expected here: their messages are not the run's errors.
    static uint64_t checksum(const TOFFrame& f) {
        return quiet([&] { return frameChecksum(f); });
    }
    void capture() {
        std::unique_ptr<TOFFrame> next;
        expectClean([&] { return cam_.captureFrame(next); }, "captureFrame");
        if (!next) return;
        // Frames share their images with the graph: a later frame must not write them.
        if (frame_) {
            EXPECT_EQ(checksum(*frame_), frameChecksum_) << "an earlier frame changed under the caller";
        }
        frame_ = std::move(next);
        frameChecksum_ = checksum(*frame_);
        ++figures.captures;
        const uint32_t number = frame_->getMetadata().frameNumber;
        if (lastNumber_ != 0) {
            EXPECT_EQ(number, lastNumber_ + 1) << "frame numbers skip or repeat";
        }
        lastNumber_ = number;
        EXPECT_EQ(frame_->getWidth(), kWidth);
        EXPECT_EQ(frame_->getHeight(), kHeight);
        checkFrame();
    }

    void changeControl() {
        ++figures.controls;
        std::uniform_int_distribution<int> pick(0, mode_ == 0 || mode_ == 2 ? 9 : 2);
        switch (pick(rng_)) {
            case 0: setOk(ControlID::GAIN, std::uniform_int_distribution<int>(1, 2)(rng_)); break;
            case 1: setOk(ControlID::EXPOSURE_US, std::uniform_int_distribution<int>(300, 800)(rng_)); break;
            case 2:
                frequency_ = std::uniform_int_distribution<int>(0, 1)(rng_) ? 20000000 : 10000000;
                setOk(ControlID::MODULATION_FREQUENCY_HZ, static_cast<int>(frequency_));
                break;
            case 3: setOk(ControlID::MEDIAN_FILTER_ENABLE, coin()); break;
            case 4: setOk(ControlID::AVERAGE_FILTER_ENABLE, coin()); break;
            case 5: setOk(ControlID::TEMPORAL_FILTER_ENABLE, coin()); break;
            case 6: setOk(ControlID::KALMAN_FILTER_ENABLE, coin()); break;
            case 7: setOk(ControlID::EDGE_FILTER_ENABLE, coin()); break;
            case 8: setOk(ControlID::INTERFERENCE_DETECTION_ENABLE, coin()); break;
            default: setOk(ControlID::TEMPORAL_FILTER_ALPHA, std::uniform_int_distribution<int>(10, 90)(rng_)); break;
        }
    }

    void readControl() {
        int v = -1;
        expectClean([&] { return cam_.getControl(ControlID::ACQUISITION_MODE, v); }, "getControl mode");
        EXPECT_EQ(v, mode_);
        expectClean([&] { return cam_.getControl(ControlID::MODULATION_FREQUENCY_HZ, v); }, "getControl frequency");
        EXPECT_EQ(v, static_cast<int>(frequency_));
    }

    void toggleStream() {
        if (streaming_) {
            expectClean([&] { return cam_.stopStream(); }, "stopStream");
        } else {
            expectClean([&] { return cam_.startStream(); }, "startStream");
        }
        streaming_ = !streaming_;
    }

    void switchMode(int mode) {
        ++figures.modeSwitches;
        expectClean([&] { return cam_.setControl(ControlID::ACQUISITION_MODE, mode); }, "mode switch");
        mode_ = mode;  // a stream keeps running on the new pipeline
    }

    void reopen() {
        ++figures.reopenings;
        expectClean([&] { return cam_.close(); }, "close");
        EXPECT_EQ(cam_.captureFrame(frame_), -22);
        expectClean([&] { return cam_.open(); }, "open");
        afterOpen();
    }

    // Each invalid call fails with its code and leaves the camera usable.
    void invalidCall() {
        ++figures.invalid;
        switch (std::uniform_int_distribution<int>(0, 2)(rng_)) {
            case 0:
                EXPECT_EQ(cam_.setControl(ControlID::ACQUISITION_MODE, 3), -22);
                // Refused: the pipeline, its mode and its stream are as they were.
                readControl();
                EXPECT_EQ(cam_.startStream(), streaming_ ? -16 : 0);
                streaming_ = true;
                switchMode(kModes[std::uniform_int_distribution<int>(0, 3)(rng_)]);
                break;
            case 1:
                if (!streaming_) toggleStream();
                EXPECT_EQ(cam_.startStream(), -16);
                break;
            default: {
                const int expected = mode_ == 0 || mode_ == 2 ? -1 : -22;
                const ControlID id = mode_ == 0   ? ControlID::ENABLE_HDR_ROLLING_MODE
                                     : mode_ == 2 ? ControlID::ENABLE_DCS_ROLLING_MODE
                                                  : ControlID::MEDIAN_FILTER_ENABLE;
                EXPECT_EQ(cam_.setControl(id, 1), expected);
                break;
            }
        }
    }

    int coin() { return std::uniform_int_distribution<int>(0, 1)(rng_); }
    void setOk(ControlID id, int value) {
        expectClean([&] { return cam_.setControl(id, value); }, "setControl");
    }

    double rangeMm() const { return kSpeedOfLight / (2.0 * frequency_); }

    // Distance error modulo the unambiguous range.
    double wrappedError(double mm, size_t i) const {
        const double range = rangeMm();
        double e = std::fabs(mm - sceneMm(i % kWidth, i / kWidth));
        e = std::fmod(e, range);
        return std::min(e, range - e);
    }

    // Four DCS images of one exposure, as the chip delivers them, show the scene.
    void checkDcs(size_t first) {
        const uint16_t* d[4];
        for (size_t k = 0; k < 4; ++k) {
            d[k] = frame_->getData<uint16_t>(FrameType::DCS, first + k);
            ASSERT_NE(d[k], nullptr);
        }
        const double range = rangeMm();
        for (size_t i = 0; i < kWidth * kHeight; ++i) {
            bool clipped = false;
            for (auto* img : d) clipped |= img[i] == 0 || img[i] >= 4095;
            if (clipped) continue;  // the HDR set's long exposure may saturate
            const double dx = static_cast<double>(d[2][i]) - d[0][i];
            const double dy = static_cast<double>(d[3][i]) - d[1][i];
            const double amplitude = 0.5 * std::hypot(dx, dy);
            ASSERT_GT(amplitude, 10.0) << "DCS " << first << " pixel " << i;
            double phase = std::atan2(dy, dx);
            if (phase < 0) phase += kTwoPi;
            const double tolerance = 1.5 * range / kTwoPi / amplitude + 3.0;
            ASSERT_LE(wrappedError(phase / kTwoPi * range, i), tolerance) << "DCS " << first << " pixel " << i;
        }
    }

    void checkFrame() {
        switch (mode_) {
            case 4: checkDcs(0); break;
            case 1: {
                const uint16_t* gray = frame_->getData<uint16_t>(FrameType::GRAYSCALE, 0);
                ASSERT_NE(gray, nullptr);
                const auto truth = vcam_.groundTruthGrayscale();
                for (size_t i = 0; i < truth.size(); ++i)
                    ASSERT_NEAR(gray[i], truth[i], 2.0 + truth[i] * 0.002) << "grayscale pixel " << i;
                break;
            }
            default: {
                for (size_t first = 0; first < (mode_ == 2 ? 12u : 4u); first += 4) checkDcs(first);
                const uint16_t* distance = frame_->getData<uint16_t>(FrameType::DISTANCE, 0);
                const uint16_t* amplitude = frame_->getData<uint16_t>(FrameType::AMPLITUDE, 0);
                ASSERT_NE(distance, nullptr);
                ASSERT_NE(amplitude, nullptr);
                ASSERT_NE(frame_->getData<float>(FrameType::PHASE, 0), nullptr);
                for (size_t i = 0; i < kWidth * kHeight; ++i) {
                    ASSERT_LT(distance[i], kPixelError) << "error code at pixel " << i;
                    ASSERT_LT(amplitude[i], kPixelError) << "error code at pixel " << i;
                    ASSERT_LE(wrappedError(distance[i], i), 25.0) << "distance pixel " << i;
                }
                break;
            }
        }
    }

    TOFSensor model_;
    VirtualCamera& vcam_;
    std::mt19937_64 rng_;
    TOFCam cam_{model_};
    std::unique_ptr<TOFFrame> frame_;
    int mode_ = 0;
    bool streaming_ = false;
    uint32_t frequency_ = 10000000;
    uint32_t lastNumber_ = 0;
    uint64_t frameChecksum_ = 0;
};

constexpr int StressWalk::kModes[4];

struct Rig {
    TOFSensor model;
    int frameTimeMs;  // 0: a trigger delivers its frames at once; else paced by the driver's clock
};

VcamOptions options(const Rig& rig) {
    return VcamOptions(rig.model).size(kWidth, kHeight).systematic(false).frameTime(rig.frameTimeMs);
}

void PrintTo(const Rig& rig, std::ostream* os) {
    *os << (rig.model == TOFSensor::kova310 ? "kova310" : "kova320") << ", " << rig.frameTimeMs << " ms frames";
}

class Soak : public ::testing::TestWithParam<Rig> {};

TEST_P(Soak, RandomOperationsKeepFramesIntactAndResourcesFlat) {
    const double seconds = envNumber("KOVA_SOAK_SECONDS", 3.0);
    const auto seed = static_cast<uint64_t>(envNumber("KOVA_SOAK_SEED", 1.0));
    LogHook hook;
    const TOFSensor model = GetParam().model;
    VirtualCamera vcam(options(GetParam()));
    ASSERT_TRUE(vcam.installed());
    std::vector<float> distance(kWidth * kHeight), reflectivity(kWidth * kHeight, 0.5f);
    for (size_t i = 0; i < distance.size(); ++i) distance[i] = sceneMm(i % kWidth, i / kWidth);
    vcam.setScene(distance.data(), reflectivity.data(), nullptr);

    StressWalk walk(model, vcam, seed);
    Figures& f = walk.figures;
    f.fdsBefore = openFdCount();
    // A stuck call would otherwise wait for the test runner's time-out.
    Watchdog dog(std::chrono::seconds(static_cast<long>(seconds) + 120), "the soak walk");
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    walk.begin();
    while (std::chrono::steady_clock::now() < deadline && !::testing::Test::HasFailure()) {
        walk.step();
        // Allocator pools and thread stacks settle in the first operations.
        if (f.operations == 300) f.rssWarmKiB = residentKiB();
    }
    walk.end();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.fdsAfter = openFdCount();
    f.rssAfterKiB = residentKiB();

    std::printf(
        "soak %s, %d ms frames, seed %llu: %llu operations in %.1f s (%llu captures, %llu mode switches, %llu "
        "controls, "
        "%llu reopenings, %llu invalid calls); fds %zu -> %zu; RSS after warm-up %zu KiB, at end %zu KiB\n",
        model == TOFSensor::kova310 ? "kova310" : "kova320", GetParam().frameTimeMs,
        static_cast<unsigned long long>(seed), static_cast<unsigned long long>(f.operations), f.seconds,
        static_cast<unsigned long long>(f.captures), static_cast<unsigned long long>(f.modeSwitches),
        static_cast<unsigned long long>(f.controls), static_cast<unsigned long long>(f.reopenings),
        static_cast<unsigned long long>(f.invalid), f.fdsBefore, f.fdsAfter, f.rssWarmKiB, f.rssAfterKiB);
    EXPECT_GT(f.captures, 0u);
    EXPECT_EQ(f.fdsAfter, f.fdsBefore) << "descriptors leaked";
    // Sanitizer allocators hold freed memory back on purpose; leaks are theirs to report.
    if (!sanitizedBuild() && f.rssWarmKiB != 0) {
        EXPECT_LT(f.rssAfterKiB, f.rssWarmKiB + 4096 + f.rssWarmKiB / 20) << "memory grows with the operations";
    }
}

INSTANTIATE_TEST_SUITE_P(Rigs, Soak,
                         ::testing::Values(Rig{TOFSensor::kova310, 0}, Rig{TOFSensor::kova320, 0},
                                           Rig{TOFSensor::kova320, 1}),
                         [](const auto& info) {
                             std::string name = info.param.model == TOFSensor::kova310 ? "kova310" : "kova320";
                             if (info.param.frameTimeMs > 0) name += "_paced";
                             return name;
                         });

}  // namespace
