/*
 * Simulates a time-of-flight sensor. From a scene of per-pixel distance, reflectivity and ambient
 * light, it renders raw 16-bit DCS and grayscale frames with its own dark level, response, phase
 * offset, phase-table wiggle and temperature drift. The calibration values are chosen to survive
 * the reader's float round trip. The mutex guards the scene, the temperature and both caches.
 * phaseState builds the per-pixel phase and amplitude once per scene version, frequency and
 * temperature; render reads them to produce one, four or twelve frames per exposure, reusing
 * cached frames when noise is off.
 */
#include "virtual/SensorModel.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kova::vcam {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// A 64-bit mixing function that spreads any input over all output bits, so neighbouring seeds,
// salts and pixel indices give unrelated values.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// Uniform in [-1, 1).
double spread(uint64_t seed, uint64_t salt, size_t i) {
    // The salt picks an independent sequence per quantity. The top 53 bits times 2^-52 span [0,
    // 2), and subtracting one shifts that to [-1, 1).
    const uint64_t h = mix(seed ^ mix(salt * 0x100000001b3ull + i));
    return static_cast<double>(h >> 11) * 0x1.0p-52 - 1.0;
}

// Approximately standard normal (sum of three uniforms, one hash per sample), plus a
// junk nibble 1..15 from the remaining bits.
struct NoiseSample {
    float z;
    uint16_t junk;
};
inline NoiseSample noiseSample(uint64_t stream, size_t i) {
    const uint64_t h = mix(stream + i);
    // Each 16-bit field, scaled to [0, 1), has variance 1/12, so the sum has variance 1/4 around
    // 1.5. Centring and doubling give mean 0, variance 1 and range [-3, 3).
    const uint32_t sum = static_cast<uint32_t>(h & 0xffff) + static_cast<uint32_t>((h >> 16) & 0xffff) +
                         static_cast<uint32_t>((h >> 32) & 0xffff);
    const float z = (static_cast<float>(sum) * (1.0f / 65536.0f) - 1.5f) * 2.0f;
    return {z, static_cast<uint16_t>(1 + (h >> 48) % 15)};
}

// The junk nibble when noise is off: fixed per seed, frame slot k and pixel, so noiseless frames
// repeat bit for bit.
inline uint16_t junkOf(uint64_t seed, int k, size_t i) {
    return static_cast<uint16_t>(1 + mix(seed ^ mix((static_cast<uint64_t>(k) << 40) ^ i)) % 15);
}

// 12-bit sample (rounded, clipped; NaN reads as 0) in the upper bits, junk below.
inline uint16_t toWord(double sample, uint16_t junk) {
    // Example: 2047.6 becomes 2048.1, truncates to 2048 and is stored as 0x8000 plus the junk. The
    // junk is at least 1, so the low nibble is never 0.
    const double q = sample > 0.0 ? std::min(sample + 0.5, 4095.0) : 0.0;  // truncation rounds
    return static_cast<uint16_t>((static_cast<unsigned>(q) << 4) | junk);
}

}  // namespace

// Built by phaseState and shared with render; it is rebuilt only when the scene version, frequency
// or temperature changes.
struct SensorModel::PhaseState {
    std::vector<float> cosv, sinv;  // of the raw phase
    std::vector<float> ampPerUs;    // amplitude per microsecond at gain 1
};

SensorModel::SensorModel(const SensorConfig& config) : cfg_(config) {
    // Starts at the reference temperature, so the drift from temperatureCounts is zero until a
    // temperature is set.
    temperatureMilli_ = static_cast<int32_t>(std::lround(kReferenceTemperature * 1000.0f));
    const size_t n = static_cast<size_t>(cfg_.width) * cfg_.height;
    distance_.assign(n, 1000.0f);
    reflectivity_.assign(n, 0.5f);
    ambient_.assign(n, 0.0f);
    interference_.assign(n, 0.0f);
    buildSystematicErrors();
}

// The kova310 driver frame packs two application rows into each row, so it is twice as wide and
// half as tall (see rowTarget).
uint32_t SensorModel::driverWidth() const { return cfg_.model == TOFSensor::kova310 ? cfg_.width * 2 : cfg_.width; }

uint32_t SensorModel::driverHeight() const { return cfg_.model == TOFSensor::kova310 ? cfg_.height / 2 : cfg_.height; }

// Runs a file value through the same float steps as the calibration reader; a value returned
// unchanged is one the reader reproduces exactly.
uint16_t SensorModel::readBack(uint16_t fileValue) {
    // The calibration reader's exact-frequency path: value -> radians -> value.
    const float a = (static_cast<float>(fileValue) * 6.2831855f) / 65535.0f;
    float r = std::fmod(std::fma(a - a, 0.0f, a), 6.2831855f);
    if (r < 0.0f) r += 6.2831855f;
    return static_cast<uint16_t>(std::lround((r * 65535.0f) / 6.2831855f));
}

namespace {
// The table reader takes values above pi as negative before the same round trip.
uint16_t readBackTable(uint16_t fileValue) {
    float a = (static_cast<float>(fileValue) * 6.2831855f) / 65535.0f;
    if (a > 3.1415927f) a -= 6.2831855f;
    float r = std::fmod(std::fma(a - a, 0.0f, a), 6.2831855f);
    if (r < 0.0f) r += 6.2831855f;
    return static_cast<uint16_t>(std::lround((r * 65535.0f) / 6.2831855f));
}

// A file value that survives the reader unchanged, as close to `wanted` as possible.
template <typename F>
uint16_t stableValue(long wanted, F reader) {
    // The wanted value wraps to 16 bits, so -5 becomes 65531, which readBackTable reads as
    // negative. At most four reader steps are taken, and the last value reached is returned.
    uint16_t v = static_cast<uint16_t>(static_cast<unsigned long>(wanted) & 0xffffu);
    for (int i = 0; i < 4 && reader(v) != v; ++i) v = reader(v);
    return v;
}
}  // namespace

// Uses the same arithmetic as LinearTempCompensation::correctionAt, so the drift added here is the
// count that stage subtracts; at the reference temperature it is 0.
uint16_t SensorModel::temperatureCounts(float celsius, float reference, float mmPerDegree, uint32_t frequencyHz) {
    // Same float operations, in the same order, as the library's correction.
    float v =
        (celsius - reference) * mmPerDegree * 4.0f * 3.1415927f * static_cast<float>(frequencyHz) / 299792433152.0f;
    v = std::fmod(v, 6.2831855f);
    if (v < 0.0f) v += 6.2831855f;
    const float c = v * 65535.0f / 6.2831855f;
    return static_cast<uint16_t>(static_cast<unsigned long>(std::lround(c)) & 0xffffu);
}

void SensorModel::buildSystematicErrors() {
    const size_t w = cfg_.width, h = cfg_.height, n = w * h;
    offsetMm_.assign(n, 0.0f);
    lut_.assign(kLutSize, 0);
    dsnu_.assign(n, 2048);
    prnu_.assign(n, kPrnuScale);
    // With systematic errors off, the defaults above are neutral: zero offset and table, a flat
    // dark level of 2048 and unity response.
    if (!cfg_.systematicErrors) return;

    const uint64_t seed = cfg_.seed;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const double nx = (static_cast<double>(x) + 0.5) / static_cast<double>(w) - 0.5;
            const double ny = (static_cast<double>(y) + 0.5) / static_cast<double>(h) - 0.5;
            const double r2 = (nx * nx + ny * ny) * 2.0;  // 0 at the centre, 1 in the corners
            // Offsets rise from about 120 mm at the centre to 200 mm in the corners, jittered by
            // up to 10 mm. The dark level slopes by up to 20 and 12 counts either side of 2048.
            // The response is 1.06 at the centre and 0.94 in the corners, jittered by 3 percent.
            offsetMm_[i] = static_cast<float>(120.0 + 80.0 * r2 + 10.0 * spread(seed, 1, i));
            dsnu_[i] = static_cast<uint16_t>(std::lround(2048.0 + 40.0 * nx + 24.0 * ny + 6.0 * spread(seed, 2, i)));
            const double response = 1.0 + 0.06 * (1.0 - 2.0 * r2) + 0.03 * spread(seed, 3, i);
            prnu_[i] = static_cast<uint16_t>(std::lround(response * kPrnuScale));
        }
    }
    // Smooth wiggling: harmonics of the phase, tens of counts (a few to ~20 mm at 10 MHz).
    const double a1 = kTwoPi * (0.5 + 0.5 * spread(seed, 4, 0));
    const double a2 = kTwoPi * (0.5 + 0.5 * spread(seed, 5, 0));
    for (uint32_t j = 0; j < kLutSize; ++j) {
        const double theta = (j + 0.5) / kLutSize * kTwoPi;
        const long v = std::lround(60.0 * std::sin(4.0 * theta + a1) + 20.0 * std::sin(8.0 * theta + a2));
        // Each entry is a signed value of up to 80 counts either way, stored in 16 bits and made
        // stable under readBackTable.
        lut_[j] = stableValue(v, readBackTable);
    }
}

std::vector<uint16_t> SensorModel::phaseOffset(uint32_t frequencyHz) const {
    std::vector<uint16_t> out(offsetMm_.size());
    // Counts per millimetre: the round trip 2*d over the modulation wavelength c/f, at 65535
    // counts per turn.
    const double perMm = 2.0 * frequencyHz / static_cast<double>(kSpeedOfLight) * 65535.0;
    for (size_t i = 0; i < out.size(); ++i) {
        // Made stable under readBack, so the offset the calibration reader yields is the same
        // count phaseState adds at a calibrated frequency.
        out[i] = stableValue(std::lround(offsetMm_[i] * perMm), readBack);
    }
    return out;
}

void SensorModel::setScene(const float* distanceMm, const float* reflectivity, const float* ambient) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = distance_.size();
    for (size_t i = 0; i < n; ++i) {
        // Closer than kMinDistanceMm saturates anyway; the floor keeps amplitudes finite.
        const float d = distanceMm[i];
        // Non-finite or non-positive distances become 0, which phaseState renders as no signal.
        // Reflectivity is capped at kMaxReflectivity, bad values become 0, and ambient light is 0
        // when none is given.
        distance_[i] = std::isfinite(d) && d > 0.0f ? std::max(d, kMinDistanceMm) : 0.0f;
        const float r = reflectivity[i];
        reflectivity_[i] = std::isfinite(r) && r > 0.0f ? std::min(r, kMaxReflectivity) : 0.0f;
        const float a = ambient ? ambient[i] : 0.0f;
        ambient_[i] = std::isfinite(a) && a > 0.0f ? a : 0.0f;
    }
    // Invalidates both the cached phase state and the frame cache.
    ++sceneVersion_;
}

std::vector<float> SensorModel::sceneDistance() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return distance_;
}

void SensorModel::setUniformScene(float distanceMm, float reflectivity, float ambient) {
    // distance_ keeps the size it was given at construction, so its size is read here before
    // setScene takes the lock.
    const size_t n = distance_.size();
    std::vector<float> d(n, distanceMm), r(n, reflectivity), a(n, ambient);
    setScene(d.data(), r.data(), a.data());
}

void SensorModel::setTemperatureMilli(int32_t milli) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not bump the scene version: phaseState and the frame cache key on the temperature
    // themselves.
    temperatureMilli_ = milli;
}

int32_t SensorModel::temperatureMilli() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return temperatureMilli_;
}

void SensorModel::setInterference(float amplitude, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    std::lock_guard<std::mutex> lock(mutex_);
    const float b = std::isfinite(amplitude) && amplitude > 0.0f ? amplitude : 0.0f;
    std::fill(interference_.begin(), interference_.end(), 0.0f);
    // Clipped to the sensor without computing x + w where it could overflow. With width 320, x 300
    // and w 50, only 20 columns remain, so x1 is 320; an x at or past the edge, or w 0, gives an
    // empty rectangle.
    const uint32_t x1 = w > cfg_.width - std::min(x, cfg_.width) ? cfg_.width : x + w;
    const uint32_t y1 = h > cfg_.height - std::min(y, cfg_.height) ? cfg_.height : y + h;
    for (uint32_t yy = y; yy < y1; ++yy) {
        for (uint32_t xx = x; xx < x1; ++xx) interference_[static_cast<size_t>(yy) * cfg_.width + xx] = b;
    }
    interferenceAmplitude_ = b;
    ++sceneVersion_;
}

std::shared_ptr<const SensorModel::PhaseState> SensorModel::phaseState(uint32_t f) {
    // Called from render with mutex_ already held.
    if (phase_ && phaseVersion_ == sceneVersion_ && phaseFrequency_ == f && phaseTemperature_ == temperatureMilli_) {
        return phase_;
    }
    auto ps = std::make_shared<PhaseState>();
    const size_t n = distance_.size();
    ps->cosv.resize(n);
    ps->sinv.resize(n);
    ps->ampPerUs.resize(n);

    const double c = static_cast<double>(kSpeedOfLight);
    // Offsets at a calibrated frequency are exactly the written values; elsewhere the
    // physical delay at this frequency.
    const bool calibrated = std::find(cfg_.calibrationFrequencies.begin(), cfg_.calibrationFrequencies.end(), f) !=
                            cfg_.calibrationFrequencies.end();
    std::vector<uint16_t> offsetCounts;
    if (calibrated && cfg_.systematicErrors) offsetCounts = phaseOffset(f);
    const double perMm = 2.0 * f / c * 65535.0;
    const float celsius = static_cast<float>(temperatureMilli_) / 1000.0f;
    const double drift = temperatureCounts(celsius, kReferenceTemperature, kDriftMmPerDegree, f);

    // Signed table values and the search radius that covers them.
    double table[kLutSize];
    double maxAbs = 0.0;
    for (uint32_t j = 0; j < kLutSize; ++j) {
        const uint16_t v = lut_[j];
        // Entries of 32768 and above count as negative, matching how readBackTable reads them.
        table[j] = v >= 32768 ? static_cast<double>(v) - 65536.0 : static_cast<double>(v);
        maxAbs = std::max(maxAbs, std::fabs(table[j]));
    }
    // The search must cover the largest entry measured in table steps, plus one. Example: with 256
    // entries and a largest entry of 80 counts, ceil(80 * 256 / 65536) + 1 = 2.
    const int radius = static_cast<int>(std::ceil(maxAbs * kLutSize / 65536.0)) + 1;
    auto wrap = [](double p) {
        p = std::fmod(p, 65536.0);
        return p < 0.0 ? p + 65536.0 : p;
    };
    auto indexOf = [](double p) { return std::min<int>(static_cast<int>(p * kLutSize / 65536.0), kLutSize - 1); };

    for (size_t i = 0; i < n; ++i) {
        const double d = distance_[i];
        if (d <= 0.0) {
            ps->cosv[i] = 1.0f;
            ps->sinv[i] = 0.0f;
            ps->ampPerUs[i] = 0.0f;
            continue;
        }
        ps->ampPerUs[i] = static_cast<float>(kAmplitudeConstant * reflectivity_[i] / (d * d));
        // The ideal phase at 65536 counts per turn: the fractional part of the round trip 2*d over
        // the wavelength c/f.
        double target = std::fmod(2.0 * f * d / c, 1.0) * 65536.0;
        if (cfg_.systematicErrors) target += calibrated ? offsetCounts[i] : offsetMm_[i] * perMm;
        target = wrap(target + drift);
        // Raw phase p with p - table[index(p)] == target: try the table entries around
        // the target and keep the one that is consistent (or closest to it).
        double best = target, bestErr = 1e9;
        const int j0 = indexOf(target);
        for (int dj = -radius; dj <= radius && bestErr > 0.0; ++dj) {
            const int j = ((j0 + dj) % static_cast<int>(kLutSize) + kLutSize) % kLutSize;
            const double p = wrap(target + table[j]);
            // The signed circular distance between the corrected phase and the target, taken as an
            // absolute value in [0, 32768]; a zero error ends the search early.
            double err = std::fabs(wrap(p - table[indexOf(p)] - target + 32768.0) - 32768.0);
            if (err < bestErr) {
                bestErr = err;
                best = p;
            }
        }
        const double phi = best * kTwoPi / 65536.0;
        ps->cosv[i] = static_cast<float>(std::cos(phi));
        ps->sinv[i] = static_cast<float>(std::sin(phi));
    }
    phase_ = ps;
    phaseVersion_ = sceneVersion_;
    phaseFrequency_ = f;
    phaseTemperature_ = temperatureMilli_;
    return phase_;
}

uint16_t* SensorModel::rowTarget(Frame& frame, uint32_t y) const {
    if (cfg_.model != TOFSensor::kova310) return frame.data() + static_cast<size_t>(y) * cfg_.width;
    // Driver row r holds application rows H/2 + r (left) and H/2 - 1 - r (right).
    const uint32_t half = cfg_.height / 2;
    const size_t pitch = static_cast<size_t>(cfg_.width) * 2;
    if (y >= half) return frame.data() + (y - half) * pitch;
    return frame.data() + (half - 1 - y) * pitch + cfg_.width;
}

FramePtr SensorModel::renderDcs(const PhaseState& ps, int k, double integrationUs, uint32_t gain, uint64_t stream) {
    auto frame = std::make_shared<Frame>(static_cast<size_t>(cfg_.width) * cfg_.height);
    const double scale = integrationUs * gain;
    const double ambientScale = integrationUs / kDefaultIntegrationUs * gain;
    const double perVariance = 1.0 / kCountsPerVariance;
    // DCS_k = O - a*cos(phi - k*pi/2); the second emitter adds b*cos(psi - k*pi/2 + k*0.9).
    const double sign = k < 2 ? -1.0 : 1.0;
    const bool useSin = (k & 1) != 0;
    // psi is the pixel's phase plus 1 rad; ct and st rotate cos and sin of phi by theta.
    const double theta = 1.0 + k * (0.9 - kTwoPi / 4.0);
    const double ct = std::cos(theta), st = std::sin(theta);
    for (uint32_t y = 0; y < cfg_.height; ++y) {
        uint16_t* out = rowTarget(*frame, y);
        for (uint32_t x = 0; x < cfg_.width; ++x) {
            const size_t i = static_cast<size_t>(y) * cfg_.width + x;
            const double a = ps.ampPerUs[i] * scale;
            double m = dsnu_[i] + sign * a * (useSin ? ps.sinv[i] : ps.cosv[i]);
            m += interference_[i] * (ps.cosv[i] * ct - ps.sinv[i] * st);
            uint16_t junk;
            if (cfg_.noise) {
                const NoiseSample s = noiseSample(stream, i);
                // Read noise plus shot noise from ambient and signal, with kCountsPerVariance
                // counts of signal per unit of variance.
                const double var = kReadNoise * kReadNoise + (ambient_[i] * ambientScale + a) * perVariance;
                m += std::sqrt(var) * s.z;
                junk = s.junk;
            } else {
                junk = junkOf(cfg_.seed, k, i);
            }
            out[x] = toWord(m, junk);
        }
    }
    return frame;
}

FramePtr SensorModel::renderGray(double integrationUs, uint32_t gain, uint64_t stream) {
    auto frame = std::make_shared<Frame>(static_cast<size_t>(cfg_.width) * cfg_.height);
    const double scale = integrationUs * gain;
    const double ambientScale = integrationUs / kDefaultIntegrationUs * gain;
    const double perVariance = 1.0 / kCountsPerVariance;
    // Relies on phase_ from the phaseState call render makes before it.
    const auto& ps = *phase_;
    for (uint32_t y = 0; y < cfg_.height; ++y) {
        uint16_t* out = rowTarget(*frame, y);
        for (uint32_t x = 0; x < cfg_.width; ++x) {
            const size_t i = static_cast<size_t>(y) * cfg_.width + x;
            // Half the modulated amplitude plus ambient light, then scaled by the pixel's response
            // and raised by its dark level; these are the errors the PRNU and DSNU stages correct.
            const double s = 0.5 * ps.ampPerUs[i] * scale + ambient_[i] * ambientScale;
            double m = dsnu_[i] + prnu_[i] * s / kPrnuScale;
            uint16_t junk;
            if (cfg_.noise) {
                const NoiseSample n = noiseSample(stream, i);
                m += std::sqrt(kReadNoise * kReadNoise + s * perVariance) * n.z;
                junk = n.junk;
            } else {
                junk = junkOf(cfg_.seed, 15, i);
            }
            out[x] = toWord(m, junk);
        }
    }
    return frame;
}

std::vector<FramePtr> SensorModel::render(const Exposure& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ps = phaseState(e.frequencyHz);
    // Keys include integration time, gain, frequency and temperature and can pile up, so the cache
    // is also cleared once it holds more than 64 entries.
    if (cacheVersion_ != sceneVersion_ || cache_.size() > 64) {
        cache_.clear();
        cacheVersion_ = sceneVersion_;
    }
    // Type 1 is one grayscale frame. Type 2 is twelve DCS frames at three integration times, four
    // frames each. Any other type is four DCS frames at the first integration time.
    const int frames = e.type == 1 ? 1 : e.type == 2 ? 12 : 4;
    std::vector<FramePtr> out;
    out.reserve(frames);
    for (int f = 0; f < frames; ++f) {
        const int k = e.type == 1 ? -1 : f % 4;
        const uint32_t t = e.integrationUs[e.type == 2 ? f / 4 : 0];
        const auto key = std::make_tuple(e.type == 1 ? 1 : 0, k, t, e.gain, e.frequencyHz, temperatureMilli_);
        // Noiseless frames are deterministic, so an identical request gets the same frame object
        // back; noisy frames are never cached.
        if (!cfg_.noise) {
            auto it = cache_.find(key);
            if (it != cache_.end()) {
                out.push_back(it->second);
                continue;
            }
        }
        // A fresh stream for each rendered frame, so the noise differs between frames and between
        // exposures.
        const uint64_t stream = mix(cfg_.seed ^ mix(++noiseCounter_));
        FramePtr frame = k < 0 ? renderGray(t, e.gain, stream) : renderDcs(*ps, k, t, e.gain, stream);
        if (!cfg_.noise) cache_[key] = frame;
        out.push_back(std::move(frame));
    }
    return out;
}

std::vector<float> SensorModel::groundTruthDistance(uint32_t f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The unambiguous range c/(2f): the true distance wraps there as the measured phase does.
    const double range = static_cast<double>(kSpeedOfLight) / (2.0 * f);
    std::vector<float> out(distance_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(std::fmod(distance_[i], range));
    return out;
}

std::vector<float> SensorModel::groundTruthAmplitude(uint32_t integrationUs, uint32_t gain) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<float> out(distance_.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const double d = distance_[i];
        out[i] =
            d > 0.0 ? static_cast<float>(kAmplitudeConstant * reflectivity_[i] / (d * d) * integrationUs * gain) : 0.0f;
    }
    return out;
}

std::vector<float> SensorModel::groundTruthGrayscale(uint32_t integrationUs, uint32_t gain) const {
    // Computed before taking the lock, because groundTruthAmplitude locks mutex_ itself and
    // std::mutex is not recursive.
    std::vector<float> out = groundTruthAmplitude(integrationUs, gain);
    std::lock_guard<std::mutex> lock(mutex_);
    const double ambientScale = integrationUs / kDefaultIntegrationUs * gain;
    // The noiseless signal renderGray uses, without dark level or response.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(0.5 * out[i] + ambient_[i] * ambientScale);
    return out;
}

}  // namespace kova::vcam
