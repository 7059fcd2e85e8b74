#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "support/VirtualRig.h"

// End-to-end fixtures: a virtual sensor with a camera opened on it through the
// public API, scenes to put in front of it, and the statistics the tests report.
namespace e2e {

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 120;
constexpr size_t kPixels = size_t{kWidth} * kHeight;
constexpr double kSpeedOfLight = 299792433152.0;  // mm/s, the library's float value
constexpr uint16_t kErrorMin = 64000;
constexpr uint16_t kLowAmplitude = 64001;
constexpr uint16_t kSaturated = 64002;
constexpr uint16_t kZeroDcs = 64003;
constexpr uint16_t kInterference = 64005;
constexpr uint16_t kEdge = 64006;

inline size_t at(uint32_t x, uint32_t y) { return size_t{y} * kWidth + x; }
inline double rangeMm(uint32_t frequencyHz) { return kSpeedOfLight / (2.0 * frequencyHz); }
const char* chipName(kova::TOFSensor model);

// What the virtual sensor sees, in application orientation.
struct Scene {
    std::vector<float> distance = std::vector<float>(kPixels, 1000.0f);
    std::vector<float> reflectivity = std::vector<float>(kPixels, 0.5f);
    // The reflectivity that gives `amplitude` counts at `mm` at the default exposure.
    static float reflectivityFor(float amplitude, float mm);
    void fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, float mm, float reflect);
};

// A virtual sensor (160 x 120, frames delivered at once) with a camera open on it in
// DIST_AMP. The sensor is built first: the camera finds its driver and calibration.
class Rig : public CameraRig {
public:
    Rig(kova::TOFSensor model, bool noise, uint64_t seed = 1, bool systematicErrors = true);

    void show(const Scene& scene);
    // Sets a control and checks that the camera accepted it.
    void set(kova::ControlID id, int value);
    int get(kova::ControlID id);
    // One frame; false (after a test failure) when the capture failed.
    bool capture();
    // Pixels of the last captured frame.
    std::vector<uint16_t> distance() const;
    std::vector<uint16_t> amplitude() const;
    std::vector<uint16_t> dcs(size_t k) const;
    std::vector<float> phase() const;
};

// Mean and standard deviation of a sample.
struct Stats {
    double mean = 0.0;
    double stddev = 0.0;
    size_t count = 0;
};
Stats stats(const std::vector<double>& values);

// Noise of a flat wall over a run of frames: the mean of all valid pixels, the
// per-pixel spread over time (root mean square over the pixels) and the spread over
// the pixels of one frame (root mean square over the frames).
struct NoiseReport {
    double mean = 0.0;
    double temporal = 0.0;
    double spatial = 0.0;
};
NoiseReport measureNoise(Rig& rig, int warmUp, int frames, uint32_t margin);

// One line of measured values for the test log (and the report).
void note(const std::string& text);

}  // namespace e2e
