#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "kova/Types.h"

namespace kova::vcam {

using Frame = std::vector<uint16_t>;
using FramePtr = std::shared_ptr<const Frame>;

struct SensorConfig {
    TOFSensor model = TOFSensor::kova320;
    uint32_t width = 320, height = 240;  // application orientation
    uint64_t seed = 0;
    bool noise = true;
    bool systematicErrors = true;
    std::vector<uint32_t> calibrationFrequencies;
};

// What one trigger asks the sensor for.
struct Exposure {
    int type = 0;                    // driver acquisition type 0, 1 or 2
    uint32_t integrationUs[3] = {};  // type 2 uses all three, otherwise [0]
    uint32_t gain = 1;
    uint32_t frequencyHz = 10000000;
};

// Time-of-flight pixel model. Renders driver frames (words = sample << 4 | junk,
// kova310 readout layout) from a scene, and owns the systematic errors that the
// written calibration set describes. Thread-safe.
class SensorModel {
public:
    static constexpr float kSpeedOfLight = 299792433152.0f;  // mm/s
    static constexpr double kAmplitudeConstant = 3.0e6;      // counts*mm^2/us: white at 1 m, 500 us -> 1500
    static constexpr double kDefaultIntegrationUs = 500.0;
    static constexpr double kReadNoise = 1.5;           // counts
    static constexpr double kCountsPerVariance = 25.0;  // shot noise: var = signal / this
    static constexpr float kReferenceTemperature = 35.0f;
    static constexpr float kDriftMmPerDegree = 22.0f;
    static constexpr uint32_t kLutSize = 256;
    static constexpr uint16_t kPrnuScale = 1000;
    static constexpr float kMinDistanceMm = 1.0f;
    static constexpr float kMaxReflectivity = 100.0f;  // retro-reflectors exceed 1

    explicit SensorModel(const SensorConfig& config);

    uint32_t width() const { return cfg_.width; }
    uint32_t height() const { return cfg_.height; }
    // Geometry of a driver frame: kova310 2W x H/2, kova320 W x H.
    uint32_t driverWidth() const;
    uint32_t driverHeight() const;

    void setScene(const float* distanceMm, const float* reflectivity, const float* ambient);
    void setUniformScene(float distanceMm, float reflectivity, float ambient);
    void setTemperatureMilli(int32_t milli);
    int32_t temperatureMilli() const;
    void setInterference(float amplitude, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

    // One frame per DCS (or one grayscale frame), in driver layout.
    std::vector<FramePtr> render(const Exposure& exposure);

    std::vector<float> groundTruthDistance(uint32_t frequencyHz) const;
    // The scene's distances as set, before folding into the unambiguous range.
    std::vector<float> sceneDistance() const;
    std::vector<float> groundTruthAmplitude(uint32_t integrationUs, uint32_t gain) const;
    std::vector<float> groundTruthGrayscale(uint32_t integrationUs, uint32_t gain) const;

    std::vector<uint16_t> phaseOffset(uint32_t frequencyHz) const;
    const std::vector<uint16_t>& phaseErrorTable() const { return lut_; }
    const std::vector<uint16_t>& darkOffset() const { return dsnu_; }
    const std::vector<uint16_t>& photoResponse() const { return prnu_; }
    const std::vector<uint32_t>& calibrationFrequencies() const { return cfg_.calibrationFrequencies; }

    // The value a calibration reader gets back from a file value at an exact frequency.
    static uint16_t readBack(uint16_t fileValue);
    // Whole-image temperature correction in phase counts, as the library computes it.
    static uint16_t temperatureCounts(float celsius, float reference, float mmPerDegree, uint32_t frequencyHz);

private:
    struct PhaseState;  // per pixel cos/sin of the raw phase and amplitude per us

    std::shared_ptr<const PhaseState> phaseState(uint32_t frequencyHz);
    void buildSystematicErrors();
    double offsetMm(size_t pixel) const;
    FramePtr renderDcs(const PhaseState& ps, int k, double integrationUs, uint32_t gain, uint64_t noiseStream);
    FramePtr renderGray(double integrationUs, uint32_t gain, uint64_t noiseStream);
    uint16_t* rowTarget(Frame& frame, uint32_t y) const;

    SensorConfig cfg_;
    mutable std::mutex mutex_;
    std::vector<float> distance_, reflectivity_, ambient_, interference_;
    float interferenceAmplitude_ = 0.0f;
    int32_t temperatureMilli_ = 35000;
    uint64_t sceneVersion_ = 0;
    uint64_t noiseCounter_ = 0;

    std::vector<float> offsetMm_;  // per-pixel offset as a distance
    std::vector<uint16_t> lut_, dsnu_, prnu_;

    std::shared_ptr<const PhaseState> phase_;
    uint64_t phaseVersion_ = ~0ull;
    uint32_t phaseFrequency_ = 0;
    int32_t phaseTemperature_ = 0;
    // Noise-free frames for the current scene, keyed by (type, k, integration, gain, frequency, temperature).
    std::map<std::tuple<int, int, uint32_t, uint32_t, uint32_t, int32_t>, FramePtr> cache_;
    uint64_t cacheVersion_ = ~0ull;
};

}  // namespace kova::vcam
