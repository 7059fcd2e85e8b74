/*
 * Serves phase offset images and phase error tables that are calibrated per modulation frequency.
 * loadCalibrationData records the directory and a sorted list of the calibrated frequencies;
 * getCalibratedFrequencies exposes that list as a view. Each getCalibrationData call re-reads the
 * document and picks the entry whose frequency matches exactly, or else the nearest entries on
 * either side. It then reads their binary files and blends them element by element on the phase
 * circle, with weight t for the upper entry. Phases are 16-bit counts in which 65535 is a full
 * turn. Every result is converted back through phaseToCounts.
 */
#include "calibration/PhaseProviders.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "calibration/CalibrationFiles.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace status = kova::status;

namespace {

constexpr const char* kFrequencyKey = "modulation_frequency_hz";
constexpr const char* kOffsetSection = "phaseOffsetData";
constexpr const char* kLutSection = "phaseErrorLUTData";

// The float values nearest to 2*pi and pi, used in all count and phase conversions.
constexpr float kTwoPi = 6.2831855f;
constexpr float kPi = 3.1415927f;
constexpr float kFullScale = 65535.0f;

// --- Loading ---------------------------------------------------------------

int loadFrequencies(const char* providerName, const char* sectionKey, const std::string& primaryDir,
                    const std::string& secondaryDir, std::string& calibrationDir, std::vector<uint32_t>& frequencies) {
    json info;
    const int rc = openCalibrationDir(primaryDir, secondaryDir, calibrationDir, info);
    if (rc != 0) return rc;

    // The list is cleared only after the document has been read. If the search or parse fails, the
    // previous list and its views remain, although calibrationDir may already point at the new
    // directory.
    frequencies.clear();
    const auto section = info.is_object() ? info.find(sectionKey) : info.end();
    if (section == info.end() || !section->is_array()) {
        KOVA_LOGE("Invalid calibration file format: '%s' array not found", sectionKey);
        KOVA_LOGE("Failed to parse available frequencies from calibration info");
        return status::kInvalid;
    }
    // An entry whose frequency is missing or does not convert is skipped with a warning, so one
    // bad entry does not fail the load.
    for (const json& entry : *section) {
        try {
            frequencies.push_back(jsonNumber<uint32_t>(entry.at(kFrequencyKey)));
        } catch (const std::exception& e) {
            KOVA_LOGW("Failed to parse frequency from calibration entry: %s", e.what());
        }
    }
    if (frequencies.empty()) {
        KOVA_LOGE("No valid calibration frequencies found");
        KOVA_LOGE("Failed to parse available frequencies from calibration info");
        return status::kNotFound;
    }
    // The list is sorted to keep FrequencyList's ascending order. Duplicate frequencies are kept.
    std::sort(frequencies.begin(), frequencies.end());
    KOVA_LOGD("%s initialized with %zu calibrated frequencies", providerName, frequencies.size());
    return 0;
}

void reportFrequencies(const std::vector<uint32_t>& frequencies, FrequencyList& list) {
    // The view borrows the vector's storage, so it stays valid only until the next load rewrites
    // `frequencies`.
    list.frequencies = frequencies.empty() ? nullptr : frequencies.data();
    list.count = frequencies.size();
}

// --- Choosing entries --------------------------------------------------------

struct Neighbours {
    const json* lower = nullptr;
    const json* upper = nullptr;
    // A match on an exact frequency sets both pointers to the same entry; no other case makes them
    // equal.
    bool exact() const { return lower == upper; }
};

// False when `f` lies outside the calibrated range. Throws on a malformed section or
// entry. Frequencies are compared as JSON numbers; the first entry wins every tie.
bool chooseEntries(const json& info, const char* sectionKey, uint32_t f, Neighbours& n) {
    // `n` must start with both pointers null, because they are only tightened here and never
    // reset.
    const json& section = info.at(sectionKey);
    if (!section.is_array()) {
        std::string why = "'";
        why += sectionKey;
        why += "' is not an array";
        throw std::invalid_argument(why);
    }
    for (const json& entry : section) {
        const json& v = entry.at(kFrequencyKey);
        // An exact match stops the scan at once, so a later entry with the same frequency is never
        // looked at.
        if (v == f) {
            n.lower = n.upper = &entry;
            return true;
        }
        if (v < f) {
            // The strict comparisons keep the first of several equally close entries on each side.
            if (!n.lower || v > n.lower->at(kFrequencyKey)) n.lower = &entry;
        } else if (v > f) {
            if (!n.upper || v < n.upper->at(kFrequencyKey)) n.upper = &entry;
        }
    }
    return n.lower && n.upper;
}

// Interpolation weight of the upper entry. Only frequencies that wrap when narrowed
// to 32 bits can put it outside [0, 1]; those are refused rather than extrapolated.
float interpolationWeight(uint32_t f, uint32_t lower, uint32_t upper, bool exact) {
    if (exact) return 0.0f;
    // The unsigned differences are exact before the float division. For f = 20 MHz between 10 MHz
    // and 30 MHz, t = 10/20 = 0.5.
    const float t = static_cast<float>(f - lower) / static_cast<float>(upper - lower);
    if (!(t >= 0.0f && t <= 1.0f)) throw std::out_of_range("calibrated modulation frequencies out of range");
    return t;
}

int readEntryFile(const char* what, const std::string& dir, const std::string& name, size_t expected,
                  std::vector<uint16_t>& values) {
    const std::string path = calibrationFilePath(dir, name);
    int rc = readBinaryFile(path, values);
    // A file that reads but holds the wrong number of values is reported as -22, under the same
    // log line as a read failure.
    if (rc == 0 && values.size() != expected) rc = -22;
    if (rc != 0) KOVA_LOGE("Failed to load %s calibration data from %s: %s", what, path.c_str(), std::strerror(-rc));
    return rc;
}

// --- Interpolation -------------------------------------------------------------

// `c` when the condition holds, +0 otherwise. Done on the bits because the compiler
// turns a plain ternary on floats back into a branch and then will not vectorise.
inline float pick(bool cond, float c) {
    // True gives a mask of all ones (0u - 1) that keeps every bit of `c`; false gives a mask of
    // zero, which is the bit pattern of +0.0f.
    return std::bit_cast<float>(std::bit_cast<uint32_t>(c) & (0u - static_cast<uint32_t>(cond)));
}

// fmodf(x, 2pi) for |x| < 8pi. Each subtraction is exact (Sterbenz), so the result is
// fmodf's up to the sign of a zero, which no caller can see after rounding.
inline float wrapTwoPi(float x) {
    // Each step removes a whole turn once the value is past it. For x = 7.0, only the 2*pi step
    // applies, leaving about 0.717.
    x -= pick(x >= 2.0f * kTwoPi, 2.0f * kTwoPi);
    x -= pick(x >= kTwoPi, kTwoPi);
    x += pick(x <= -2.0f * kTwoPi, 2.0f * kTwoPi);
    x += pick(x <= -kTwoPi, kTwoPi);
    return x;
}

// One count is 2*pi/65535 radians, so 65535 counts map to a full turn.
inline float countsToPhase(uint16_t v) { return static_cast<float>(v) * kTwoPi / kFullScale; }

// Rounds half away from zero like roundf; v - trunc(v) is exact, and v >= 0 here.
inline uint16_t phaseToCounts(float r) {
    // A negative phase is first moved up by one turn, so that v is never negative and the
    // truncation below behaves like floor.
    r += pick(r < 0.0f, kTwoPi);
    const float v = r * kFullScale / kTwoPi;
    const int32_t whole = static_cast<int32_t>(v);
    // Adds one when the fractional part is at least one half; for example, v = 100.5 gives 101.
    return static_cast<uint16_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// Forward around the circle from the lower to the upper value.
void interpolateOffsets(const uint16_t* __restrict lower, const uint16_t* __restrict upper, uint16_t* __restrict out,
                        size_t n, float t) {
    for (size_t i = 0; i < n; ++i) {
        const float a = countsToPhase(lower[i]);
        float b = countsToPhase(upper[i]);
        // Moving b up one turn whenever it is below a makes b - a lie in [0, 2*pi). The blend
        // therefore always runs forward; its results in [0, 4*pi) are wrapped back afterwards.
        b += pick(b < a, kTwoPi);
        // With counts 60000 and 1000 and t = 0.5, the upper value is treated as 66535, so the
        // midpoint is about 63267.5 counts, which rounds to 63268.
        out[i] = phaseToCounts(wrapTwoPi(std::fma(b - a, t, a)));
    }
}

// Both values taken in (-pi, pi], so the table moves the shorter way across zero.
void interpolateTable(const uint16_t* __restrict lower, const uint16_t* __restrict upper, uint16_t* __restrict out,
                      size_t n, float t) {
    for (size_t i = 0; i < n; ++i) {
        float a = countsToPhase(lower[i]);
        float b = countsToPhase(upper[i]);
        // Values above pi become negative. For example, 65000 counts (about -535) and 500 counts
        // blend at t = 0.5 to about -17.5 counts, which phaseToCounts moves up to about 65518.
        a -= pick(a > kPi, kTwoPi);
        b -= pick(b > kPi, kTwoPi);
        out[i] = phaseToCounts(wrapTwoPi(std::fma(b - a, t, a)));
    }
}

void checkUpperCoversLower(size_t lowerCount, size_t upperCount) {
    // The lower entry's count drives the loop, so the upper data must have at least that many
    // values to be read in bounds.
    if (upperCount < lowerCount) throw std::length_error("upper calibration data is shorter than the lower");
}

struct OffsetEntry {
    uint32_t frequency;
    uint16_t width;
    uint16_t height;
    std::string file;
    // Readings of the four sensors named in readOffsetEntry, in sensor order.
    float temperature[4];
};

OffsetEntry readOffsetEntry(const json& e) {
    static const char* const kSensors[4] = {"kova_temperature_sensor0_c", "kova_temperature_sensor1_c",
                                            "kova_temperature_sensor2_c", "kova_temperature_sensor3_c"};
    // Value-initialised; every field is then set from the entry, and any missing key throws
    // instead of leaving a default.
    OffsetEntry r{};
    r.frequency = jsonNumber<uint32_t>(e.at(kFrequencyKey));
    // jsonNumber converts like the JSON library does, so a width above 65535 narrows instead of
    // throwing.
    r.width = jsonNumber<uint16_t>(e.at("width"));
    r.height = jsonNumber<uint16_t>(e.at("height"));
    r.file = e.at("offset_file").get<std::string>();
    for (int s = 0; s < 4; ++s) r.temperature[s] = jsonNumber<float>(e.at(kSensors[s]));
    return r;
}

struct LutEntry {
    uint32_t frequency;
    size_t size;
    std::string file;
};

LutEntry readLutEntry(const json& e) {
    LutEntry r{};
    r.frequency = jsonNumber<uint32_t>(e.at(kFrequencyKey));
    // The size is a count of 16-bit table values, not of bytes.
    r.size = jsonNumber<size_t>(e.at("lut_size"));
    r.file = e.at("lut_file").get<std::string>();
    return r;
}

[[noreturn]] void invalidSize(const char* what, const std::string& size) {
    std::string why = "invalid ";
    why += what;
    why += " size ";
    why += size;
    throw std::out_of_range(why);
}

// Rejects zero, overflowing or oversized dimensions by throwing, which reaches the caller's catch
// as -22.
size_t checkedImageCount(size_t width, size_t height) {
    size_t count = 0;
    if (checkedElementCount(width, height, count) != 0) {
        std::string size = std::to_string(width);
        size += " x ";
        size += std::to_string(height);
        invalidSize("phase offset image", size);
    }
    return count;
}

size_t checkedTableCount(size_t entries) {
    size_t count = 0;
    // A table is checked as an image one element high, so zero entries and more than 2^24 entries
    // are both refused.
    if (checkedElementCount(entries, 1, count) != 0) invalidSize("phase error LUT", std::to_string(entries));
    return count;
}

}  // namespace

// ===== PhaseOffsetProvider =====================================================

bool PhaseOffsetProvider::initialized = false;

PhaseOffsetProvider& PhaseOffsetProvider::getInstance() {
    static PhaseOffsetProvider instance;
    return instance;
}

// `initialized` is set only when at least one entry has a usable frequency; a failed reload leaves
// it as it was.
int PhaseOffsetProvider::loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir) {
    const int rc =
        loadFrequencies("PhaseOffsetProvider", kOffsetSection, primaryDir, secondaryDir, calibrationDir, frequencies);
    if (rc == 0) initialized = true;
    return rc;
}

void PhaseOffsetProvider::getCalibratedFrequencies(FrequencyList& list) { reportFrequencies(frequencies, list); }

int PhaseOffsetProvider::getCalibrationData(unsigned int modulationFrequency, PhaseOffsetData& data) {
    json info;
    // An empty calibrationDir, before any successful search, yields -2 here and an empty image.
    int rc = loadCalibrationInfo(calibrationDir, info);
    if (rc != 0) {
        data.offsetImage.reset();
        return rc;
    }
    try {
        Neighbours n;
        if (!chooseEntries(info, kOffsetSection, modulationFrequency, n)) {
            KOVA_LOGW("Selected modulation frequency %d Hz is outside of calibrated range.",
                      static_cast<int>(modulationFrequency));
            data.offsetImage.reset();
            return status::kNotFound;
        }
        if (!n.exact()) {
            KOVA_LOGI("Interpolating phase offset for modulation frequency %d Hz.",
                      static_cast<int>(modulationFrequency));
        }
        const OffsetEntry lo = readOffsetEntry(*n.lower);
        // For an exact match the lower entry stands in as the upper one, so the rest of the path
        // treats both cases alike with t = 0.
        const OffsetEntry up = n.exact() ? lo : readOffsetEntry(*n.upper);
        const float t = interpolationWeight(modulationFrequency, lo.frequency, up.frequency, n.exact());
        // Both counts are validated, but the lower entry's count and dimensions define the output
        // image.
        const size_t count = checkedImageCount(lo.width, lo.height);
        const size_t upperCount = checkedImageCount(up.width, up.height);
        // A dimension mismatch is only logged; the upper data must still hold at least `count`
        // values, as checkUpperCoversLower requires.
        if (lo.width != up.width || lo.height != up.height) KOVA_LOGE("Phase offset image dimensions do not match");

        std::vector<uint16_t> lowerValues, upperValues;
        rc = readEntryFile("offset", calibrationDir, lo.file, count, lowerValues);
        // In the exact case only one file is read; upperData below then aliases lowerValues.
        if (rc == 0 && !n.exact()) rc = readEntryFile("offset", calibrationDir, up.file, upperCount, upperValues);
        if (rc != 0) {
            data.offsetImage.reset();
            return rc;
        }
        const std::vector<uint16_t>& upperData = n.exact() ? lowerValues : upperValues;
        checkUpperCoversLower(count, upperData.size());

        // The values are blended into a plain buffer first and then copied into the image's
        // PhaseType elements.
        std::vector<uint16_t> out(count);
        interpolateOffsets(lowerValues.data(), upperData.data(), out.data(), count, t);
        auto image = Image<PhaseType<unsigned short>>::create(lo.width, lo.height);
        PhaseType<unsigned short>* __restrict dst = image->data;
        for (size_t i = 0; i < count; ++i) dst[i].value = out[i];

        data.offsetImage = std::move(image);
        // The mean of eight readings. In the exact case each of the four sensors counts twice, so
        // the result is that entry's own four-sensor mean; sensors of 30 and 40 degrees give 35.
        data.referenceTemperature = (lo.temperature[0] + up.temperature[0] + lo.temperature[1] + up.temperature[1] +
                                     lo.temperature[2] + up.temperature[2] + lo.temperature[3] + up.temperature[3]) *
                                    0.125f;
        data.temperatureCoefficient = 22.0f;  // mm per degree; the document carries no value for it
        data.modulationFrequency = modulationFrequency;
        return 0;
    } catch (const std::exception& e) {
        KOVA_LOGE("Failed to parse calibration info JSON file: %s", e.what());
        // Missing keys, bad types, invalid sizes, out-of-range weights and failed allocations all
        // end here as -22 with the image emptied.
        data.offsetImage.reset();
        return status::kInvalid;
    }
}

// ===== PhaseErrorLUTProvider ===================================================

bool PhaseErrorLUTProvider::initialized = false;

PhaseErrorLUTProvider& PhaseErrorLUTProvider::getInstance() {
    static PhaseErrorLUTProvider instance;
    return instance;
}

int PhaseErrorLUTProvider::loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir) {
    const int rc =
        loadFrequencies("PhaseErrorLUTProvider", kLutSection, primaryDir, secondaryDir, calibrationDir, frequencies);
    if (rc == 0) initialized = true;
    return rc;
}

void PhaseErrorLUTProvider::getCalibratedFrequencies(FrequencyList& list) { reportFrequencies(frequencies, list); }

int PhaseErrorLUTProvider::getCalibrationData(unsigned int modulationFrequency, PhaseErrorLUTData& data) {
    // A missing table is always null with size 0, so nobody indexes a stale size.
    auto noTable = [&data](int code) {
        data.lut.reset();
        data.size = 0;
        return code;
    };
    json info;
    // An empty calibrationDir, before any successful search, yields -2 and no table.
    int rc = loadCalibrationInfo(calibrationDir, info);
    if (rc != 0) return noTable(rc);
    try {
        Neighbours n;
        if (!chooseEntries(info, kLutSection, modulationFrequency, n)) {
            KOVA_LOGW("Selected modulation frequency %d Hz is outside of calibrated range.",
                      static_cast<int>(modulationFrequency));
            // A frequency outside the calibrated range is reported as -2 with no table, matching
            // the offset provider.
            return noTable(-2);
        }
        if (!n.exact()) {
            KOVA_LOGI("Interpolating phase error LUT for modulation frequency %d Hz.",
                      static_cast<int>(modulationFrequency));
        }
        const LutEntry lo = readLutEntry(*n.lower);
        const LutEntry up = n.exact() ? lo : readLutEntry(*n.upper);
        const float t = interpolationWeight(modulationFrequency, lo.frequency, up.frequency, n.exact());
        // The lower entry's size defines the table; the upper size is checked only for validity
        // and for covering it.
        const size_t count = checkedTableCount(lo.size);
        const size_t upperCount = checkedTableCount(up.size);
        if (lo.size != up.size) KOVA_LOGE("Phase error LUT dimensions do not match");

        std::vector<uint16_t> lowerValues, upperValues;
        rc = readEntryFile("LUT", calibrationDir, lo.file, count, lowerValues);
        if (rc == 0 && !n.exact()) rc = readEntryFile("LUT", calibrationDir, up.file, upperCount, upperValues);
        if (rc != 0) return noTable(rc);
        const std::vector<uint16_t>& upperData = n.exact() ? lowerValues : upperValues;
        checkUpperCoversLower(count, upperData.size());

        // The array starts uninitialised, and interpolateTable writes each of its `count` elements
        // before it is handed over.
        std::unique_ptr<unsigned short[]> table(new unsigned short[count]);
        interpolateTable(lowerValues.data(), upperData.data(), table.get(), count, t);
        data.lut = std::move(table);
        // The pointer and the size are set together, so a table and its length never disagree.
        data.size = count;
        return 0;
    } catch (const std::exception& e) {
        KOVA_LOGE("Failed to parse calibration info JSON file: %s", e.what());
        return noTable(-22);
    }
}
