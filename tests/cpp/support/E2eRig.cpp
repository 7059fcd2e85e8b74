/*
 * Drives a virtual camera end to end for tests. Scene holds per-pixel distance and reflectivity,
 * which Rig::show hands to the virtual camera. Rig sets and reads controls, captures frames and
 * copies their planes out, and measureNoise captures a series of frames to estimate distance
 * noise. Rig's constructor sets the reference temperature and opens the camera; the plane getters
 * read the frame of the last capture, so they need a capture that succeeded. Failures are reported
 * as gtest failures and turned into false or zero-filled results rather than stopping the test.
 */
#include "support/E2eRig.h"

#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

namespace e2e {

using kova::ControlID;
using kova::FrameType;
using kova::TOFSensor;

// Any model other than kova310 is named kova320.
const char* chipName(TOFSensor model) { return model == TOFSensor::kova310 ? "kova310" : "kova320"; }

// Inverts the amplitude model: 750 counts at 2000 mm gives 750 x 4e6 / 1.5e9 = 2.0.
float Scene::reflectivityFor(float amplitude, float mm) {
    // The sensor's 1500 counts for white at 1 m, falling with the square of the distance.
    return amplitude * mm * mm / 1.5e9f;
}

// The ranges are half-open: columns x0 to x1-1 and rows y0 to y1-1.
void Scene::fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, float mm, float reflect) {
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            distance[at(x, y)] = mm;
            reflectivity[at(x, y)] = reflect;
        }
    }
}

Rig::Rig(TOFSensor model, bool noise, uint64_t seed, bool systematicErrors)
    : CameraRig(VcamOptions(model).size(kWidth, kHeight).noisy(noise).seeded(seed).systematic(systematicErrors)) {
    EXPECT_TRUE(vcam.installed());
    // The reference temperature, unless a test wants the drift.
    vcam.setTemperature(kova::VirtualCamera::kReferenceTemperature);
    EXPECT_EQ(cam->open(), 0);
}

void Rig::show(const Scene& scene) { vcam.setScene(scene.distance.data(), scene.reflectivity.data(), nullptr); }

void Rig::set(ControlID id, int value) {
    EXPECT_EQ(cam->setControl(id, value), 0) << "control " << static_cast<int>(id) << " = " << value;
}

int Rig::get(ControlID id) {
    // Returned as is if getControl does not write value.
    int value = -12345;
    EXPECT_EQ(cam->getControl(id, value), 0) << "control " << static_cast<int>(id);
    return value;
}

bool Rig::capture() {
    const int r = cam->captureFrame(frame);
    EXPECT_EQ(r, 0);
    // A null frame counts as a failure even when the return code is 0.
    if (r != 0 || !frame) return false;
    EXPECT_EQ(frame->getWidth(), kWidth);
    EXPECT_EQ(frame->getHeight(), kHeight);
    return frame->getWidth() == kWidth && frame->getHeight() == kHeight;
}

namespace {
// When a plane is missing, a zero vector of kPixels entries keeps callers' indexing in range, and
// the failure has already been reported.
std::vector<uint16_t> copyOf(const uint16_t* p) {
    EXPECT_NE(p, nullptr);
    return p ? std::vector<uint16_t>(p, p + kPixels) : std::vector<uint16_t>(kPixels, 0);
}
}  // namespace

std::vector<uint16_t> Rig::distance() const { return copyOf(frame->getData<uint16_t>(FrameType::DISTANCE)); }
std::vector<uint16_t> Rig::amplitude() const { return copyOf(frame->getData<uint16_t>(FrameType::AMPLITUDE)); }
std::vector<uint16_t> Rig::dcs(size_t k) const { return copyOf(frame->getData<uint16_t>(FrameType::DCS, k)); }

std::vector<float> Rig::phase() const {
    const float* p = frame->getData<float>(FrameType::PHASE);
    EXPECT_NE(p, nullptr);
    return p ? std::vector<float>(p, p + kPixels) : std::vector<float>(kPixels, 0.0f);
}

// Uses the sample standard deviation over n - 1. With fewer than two values, stddev is left as
// Stats initializes it, and with no values the mean is left as well.
Stats stats(const std::vector<double>& values) {
    Stats s;
    s.count = values.size();
    if (values.empty()) return s;
    for (double v : values) s.mean += v;
    s.mean /= static_cast<double>(values.size());
    if (values.size() < 2) return s;
    double sq = 0.0;
    for (double v : values) sq += (v - s.mean) * (v - s.mean);
    s.stddev = std::sqrt(sq / static_cast<double>(values.size() - 1));
    return s;
}

// Warm-up frames are captured and discarded, and any failed capture ends the measurement with a
// default report. frames must be at least 2, since each variance divides by frames - 1.
NoiseReport measureNoise(Rig& rig, int warmUp, int frames, uint32_t margin) {
    for (int i = 0; i < warmUp; ++i) {
        if (!rig.capture()) return {};
    }
    std::vector<double> sum(kPixels, 0.0), sumSq(kPixels, 0.0);
    std::vector<bool> valid(kPixels, true);
    double spatialSq = 0.0;
    for (int f = 0; f < frames; ++f) {
        if (!rig.capture()) return {};
        const auto d = rig.distance();
        std::vector<double> inside;
        for (uint32_t y = margin; y < kHeight - margin; ++y) {
            for (uint32_t x = margin; x < kWidth - margin; ++x) {
                const size_t i = at(x, y);
                // Values at or above kErrorMin are error codes. Such a pixel drops out of the
                // temporal figures for every frame, and out of this frame's spatial figure.
                if (d[i] >= kErrorMin) {
                    valid[i] = false;
                    continue;
                }
                sum[i] += d[i];
                sumSq[i] += static_cast<double>(d[i]) * d[i];
                inside.push_back(d[i]);
            }
        }
        // The spatial noise of one frame is the spread across the interior; it is summed as a
        // square so the report can take the root mean over frames.
        const double s = stats(inside).stddev;
        spatialSq += s * s;
    }
    NoiseReport r;
    double variance = 0.0, total = 0.0;
    size_t n = 0;
    for (uint32_t y = margin; y < kHeight - margin; ++y) {
        for (uint32_t x = margin; x < kWidth - margin; ++x) {
            const size_t i = at(x, y);
            if (!valid[i]) continue;
            const double mean = sum[i] / frames;
            // Per-pixel sample variance from running sums: (sum of squares - frames x mean^2) /
            // (frames - 1). The temporal figure is the root of the mean variance.
            variance += (sumSq[i] - frames * mean * mean) / (frames - 1);
            total += mean;
            ++n;
        }
    }
    EXPECT_GT(n, kPixels / 2) << "too few pixels valid in every frame";
    if (n == 0) return r;
    r.mean = total / static_cast<double>(n);
    r.temporal = std::sqrt(variance / static_cast<double>(n));
    r.spatial = std::sqrt(spatialSq / frames);
    return r;
}

// Flushes so that the measured lines appear in order with gtest's own output.
void note(const std::string& text) {
    std::printf("[ measured ] %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace e2e
