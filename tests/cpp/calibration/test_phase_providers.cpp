/*
 * Checks the phase calibration providers, PhaseOffsetProvider and PhaseErrorLUTProvider, with one
 * fixture that writes a section of entries into calibration_info.json plus one 16-bit binary file
 * per entry. Each test loads a provider from calDir, which builds its sorted frequency list, then
 * makes requests that either take an exact entry or blend the two neighbouring frequencies,
 * rereading the document and files each time. Most suites are parameterised over Kind through
 * PhaseCases, so one case table runs against both providers. Placeholders such as SECTION, NAME,
 * FILE, DIR and FILEKEY are swapped for each provider's own strings. referenceValue spells out the
 * expected blend in floats for a value-by-value comparison.
 */
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/CalibrationFiles.h"
#include "calibration/PhaseProviders.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using tpx::platform::DEBUG;
using tpx::platform::ERROR;
using tpx::platform::INFO;
using tpx::platform::WARNING;

namespace {

// Selects the provider a case runs against; the helpers below map it to that provider's JSON keys
// and log words.
enum class Kind { Offset, Lut };

std::string kindName(Kind k) { return k == Kind::Offset ? "Offset" : "Lut"; }
std::string sectionKey(Kind k) { return k == Kind::Offset ? "phaseOffsetData" : "phaseErrorLUTData"; }
std::string fileKey(Kind k) { return k == Kind::Offset ? "offset_file" : "lut_file"; }
// Word inside the provider's "Failed to load ... calibration data" message, substituted for FILE
// in FailureCase messages.
std::string fileWord(Kind k) { return k == Kind::Offset ? "offset" : "LUT"; }

// One calibration entry as the test wants it; `patch` sets keys, a null value removes one.
struct Entry {
    // Held as json rather than a number, so rows can give floats, negative numbers or null
    // (kRemove) as the frequency.
    json frequency;
    // Written to the entry's binary file; their count also becomes width with height 1, or
    // lut_size, unless patch overrides it.
    std::vector<uint16_t> values;
    std::string file;
    json patch = json::object();
    // False when the binary is written elsewhere or must be absent, as with an absolute path or a
    // missing lower file.
    bool writeFile = true;
};

struct Result {
    // rc is the request's return code, hasData whether the image or table pointer survived, and
    // values its contents when it did.
    int rc;
    bool hasData;
    std::vector<uint16_t> values;
};

// Request results for both providers in one shape. Records are pre-filled with
// non-default values so that what a failure leaves behind is visible.
class PhaseProviderTest : public ::testing::Test {
protected:
    // calDir starts empty; each test writes its own document and files.
    void SetUp() override {
        std::filesystem::create_directories(dir.at("root"));
        tpx::platform::setSystemRoot(dir.at("root"));  // no built-in calibration
        calDir = dir.at("cal");
        std::filesystem::create_directories(calDir);
    }
    void TearDown() override { tpx::platform::setSystemRoot(""); }

    // Offset entries declare width values.size() by height 1 plus four sensor temperatures from 30
    // to 33; table entries declare lut_size. patch is applied last so it can override or delete
    // any of these, the file key included.
    json entryJson(Kind k, const Entry& e) const {
        json j;
        j["modulation_frequency_hz"] = e.frequency;
        if (k == Kind::Offset) {
            j["width"] = e.values.size();
            j["height"] = 1;
            j["kova_temperature_sensor0_c"] = 30.0;
            j["kova_temperature_sensor1_c"] = 31.0;
            j["kova_temperature_sensor2_c"] = 32.0;
            j["kova_temperature_sensor3_c"] = 33.0;
        } else {
            j["lut_size"] = e.values.size();
        }
        j[fileKey(k)] = e.file;
        for (auto it = e.patch.begin(); it != e.patch.end(); ++it) {
            if (it.value().is_null()) {
                j.erase(it.key());
            } else {
                j[it.key()] = it.value();
            }
        }
        return j;
    }

    // Replaces the whole document with one section for kind k, keeping the given entry order,
    // which the duplicate and reversed choice cases depend on.
    void writeCalibration(Kind k, const std::vector<Entry>& entries) {
        json section = json::array();
        for (const Entry& e : entries) {
            section.push_back(entryJson(k, e));
            if (e.writeFile) writeU16File(calibrationFilePath(calDir, e.file), e.values);
        }
        writeInfo(json{{sectionKey(k), section}}.dump());
    }

    void writeInfo(const std::string& text) { writeTextFile(calibrationInfoPath(calDir), text); }

    int load(Kind k) {
        return k == Kind::Offset ? PhaseOffsetProvider::getInstance().loadCalibrationData(calDir, "")
                                 : PhaseErrorLUTProvider::getInstance().loadCalibrationData(calDir, "");
    }

    // A zero count yields an empty vector without reading the frequencies pointer.
    std::vector<uint32_t> frequencies(Kind k) {
        FrequencyList list;
        if (k == Kind::Offset) {
            PhaseOffsetProvider::getInstance().getCalibratedFrequencies(list);
        } else {
            PhaseErrorLUTProvider::getInstance().getCalibratedFrequencies(list);
        }
        return list.count ? std::vector<uint32_t>(list.frequencies, list.frequencies + list.count)
                          : std::vector<uint32_t>{};
    }

    // Pre-fills the record with marker values (a 1 x 1 image, temperature 99, coefficient 7,
    // frequency 123, a three-entry table) so that whatever a failed request leaves behind is
    // visible.
    Result request(Kind k, uint32_t f) {
        Result r{};
        if (k == Kind::Offset) {
            PhaseOffsetData d;
            d.offsetImage = Image<PhaseType<unsigned short>>::create(1, 1);
            d.referenceTemperature = 99.0f;
            d.temperatureCoefficient = 7.0f;
            d.modulationFrequency = 123;
            r.rc = PhaseOffsetProvider::getInstance().getCalibrationData(f, d);
            r.hasData = d.offsetImage != nullptr;
            if (d.offsetImage) {
                for (size_t i = 0; i < d.offsetImage->pixelCount(); ++i)
                    r.values.push_back(d.offsetImage->data[i].value);
            } else {
                // Only the image goes on failure; the caller's other fields stay.
                EXPECT_EQ(d.referenceTemperature, 99.0f);
                EXPECT_EQ(d.temperatureCoefficient, 7.0f);
                EXPECT_EQ(d.modulationFrequency, 123u);
            }
        } else {
            PhaseErrorLUTData d;
            // On failure both this pointer and its size are expected to go, as the message below
            // states.
            d.lut.reset(new unsigned short[3]{1, 2, 3});
            d.size = 3;
            r.rc = PhaseErrorLUTProvider::getInstance().getCalibrationData(f, d);
            r.hasData = d.lut != nullptr;
            if (d.lut) {
                r.values.assign(d.lut.get(), d.lut.get() + d.size);
            } else {
                EXPECT_EQ(d.size, 0u) << "a missing table must not keep a size";
            }
        }
        // Every nonzero code must come with the image or table removed, for every request made in
        // this file.
        if (r.rc != 0) {
            EXPECT_FALSE(r.hasData);
        }
        return r;
    }

    TempDir dir;
    std::string calDir;
    LogCapture log;
};

// Both providers, with a table of cases.
template <typename Case>
class PhaseCases : public PhaseProviderTest, public ::testing::WithParamInterface<std::tuple<Kind, Case>> {
protected:
    // Kind comes first in the tuple and the case row second, matching ::testing::Combine(kBoth,
    // Values(...)) in the instantiations.
    Kind kind() const { return std::get<0>(this->GetParam()); }
    const Case& param() const { return std::get<1>(this->GetParam()); }
};

// Names each instance Kind_case, such as Offset_Midpoint or Lut_Midpoint, so a failure shows which
// provider broke.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<std::tuple<Kind, Case>>& info) {
    std::string name = kindName(std::get<0>(info.param));
    name += '_';
    name += std::get<1>(info.param).name;
    return name;
}

const auto kBoth = ::testing::Values(Kind::Offset, Kind::Lut);

// ----- loading --------------------------------------------------------------------

struct LoadCase {
    std::string name;
    std::string document;  // "SECTION" stands for the provider's section key
    int rc;
    // Expected list after load, in the order getCalibratedFrequencies returns it.
    std::vector<uint32_t> frequencies;
    // Pairs of log level and text; the text may hold the SECTION and NAME placeholders.
    std::vector<std::pair<int, std::string>> messages;
};
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

using LoadTest = PhaseCases<LoadCase>;

// Only the first SECTION in the document and in each message is replaced, which is all the rows
// need. On success it also checks initialized and that calibrationDir became calDir.
TEST_P(LoadTest, ValidatesTheFrequencies) {
    const LoadCase& c = param();
    std::string doc = c.document;
    if (auto at = doc.find("SECTION"); at != std::string::npos) doc.replace(at, 7, sectionKey(kind()));
    writeInfo(doc);

    EXPECT_EQ(load(kind()), c.rc);
    EXPECT_EQ(frequencies(kind()), c.frequencies);
    for (const auto& [level, text] : c.messages) {
        std::string expected = text;
        if (auto at = expected.find("SECTION"); at != std::string::npos) expected.replace(at, 7, sectionKey(kind()));
        if (auto at = expected.find("NAME"); at != std::string::npos) {
            expected.replace(at, 4, kind() == Kind::Offset ? "PhaseOffsetProvider" : "PhaseErrorLUTProvider");
        }
        EXPECT_TRUE(log.contains(expected, level)) << expected << "\n" << log.dump();
    }
    if (c.rc == 0) {
        EXPECT_TRUE(kind() == Kind::Offset ? PhaseOffsetProvider::initialized : PhaseErrorLUTProvider::initialized);
        EXPECT_EQ((kind() == Kind::Offset ? PhaseOffsetProvider::getInstance().calibrationDir
                                          : PhaseErrorLUTProvider::getInstance().calibrationDir),
                  calDir);
    }
}

// Holds the SECTION placeholder so each Kind expects its own key name in the message.
const std::string kInvalidFormat = "Invalid calibration file format: 'SECTION' array not found";
const std::string kNoFrequencies = "Failed to parse available frequencies from calibration info";

// Loading keeps every entry with a usable numeric frequency, sorted ascending with duplicates
// kept: 30000000, 10000000, 20000000, 10000000 becomes 10000000, 10000000, 20000000, 30000000. A
// string frequency, a non-object entry and an entry without a frequency are skipped with a
// warning, and 10000000.7 is listed as 10000000. No usable frequency gives -2; a missing or
// non-array section, a non-object document or broken JSON gives -22.
INSTANTIATE_TEST_SUITE_P(
    Phase, LoadTest,
    ::testing::Combine(
        kBoth,
        ::testing::Values(
            LoadCase{"SortsAndKeepsDuplicates",
                     R"({"SECTION": [{"modulation_frequency_hz": 30000000}, {"modulation_frequency_hz": 10000000},
                                     {"modulation_frequency_hz": 20000000}, {"modulation_frequency_hz": 10000000}]})",
                     0,
                     {10000000, 10000000, 20000000, 30000000},
                     {{DEBUG, "NAME initialized with 4 calibrated frequencies"}}},
            LoadCase{"SkipsUnusableEntries",
                     R"({"SECTION": [{"modulation_frequency_hz": "20 MHz"}, 5, {"width": 4},
                                     {"modulation_frequency_hz": 10000000.7}]})",
                     0,
                     {10000000},
                     {{WARNING, "Failed to parse frequency from calibration entry: "}}},
            LoadCase{"NoUsableFrequency",
                     R"({"SECTION": [{"modulation_frequency_hz": null}]})",
                     -2,
                     {},
                     {{ERROR, "No valid calibration frequencies found"}, {ERROR, kNoFrequencies}}},
            LoadCase{"EmptySection", R"({"SECTION": []})", -2, {}, {{ERROR, "No valid calibration frequencies found"}}},
            LoadCase{"SectionMissing", R"({"other": []})", -22, {}, {{ERROR, kInvalidFormat}, {ERROR, kNoFrequencies}}},
            LoadCase{"SectionNotArray",
                     R"({"SECTION": {"modulation_frequency_hz": 1}})",
                     -22,
                     {},
                     {{ERROR, kInvalidFormat}}},
            LoadCase{"DocumentNotObject", R"([{"SECTION": []}])", -22, {}, {{ERROR, kInvalidFormat}}},
            LoadCase{"BrokenJson",
                     R"({"SECTION": [)",
                     -22,
                     {},
                     {{ERROR, "Failed to parse calibration info JSON file: "},
                      {ERROR, "Failed to load calibration info file"}}})),
    caseName<LoadCase>);

class PhaseLoad : public PhaseProviderTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(PhaseLoad, FrequencyListIsRebuiltOnlyOnceTheDocumentIsRead) {
    const Kind k = GetParam();
    writeCalibration(k, {{10000000, {1}, "a.bin"}});
    ASSERT_EQ(load(k), 0);
    ASSERT_EQ(frequencies(k), std::vector<uint32_t>{10000000});

    writeInfo("{");  // unreadable: the previous list stays
    EXPECT_EQ(load(k), -22);
    EXPECT_EQ(frequencies(k), std::vector<uint32_t>{10000000});

    writeInfo("{}");  // read but invalid: the list is cleared
    EXPECT_EQ(load(k), -22);
    EXPECT_TRUE(frequencies(k).empty());
}

// Loading from a directory without calibration_info.json returns -2 and leaves calibrationDir
// pointing at the earlier calDir.
TEST_P(PhaseLoad, MissingDirectoryKeepsThePreviousOne) {
    const Kind k = GetParam();
    writeCalibration(k, {{10000000, {1}, "a.bin"}});
    ASSERT_EQ(load(k), 0);
    const int rc = k == Kind::Offset ? PhaseOffsetProvider::getInstance().loadCalibrationData(dir.at("nowhere"), "")
                                     : PhaseErrorLUTProvider::getInstance().loadCalibrationData(dir.at("nowhere"), "");
    EXPECT_EQ(rc, -2);
    EXPECT_TRUE(log.contains("No calibration info file found", ERROR));
    EXPECT_EQ(k == Kind::Offset ? PhaseOffsetProvider::getInstance().calibrationDir
                                : PhaseErrorLUTProvider::getInstance().calibrationDir,
              calDir);
}

// The frequency list comes from load time, but each request rereads calibration_info.json from
// calibrationDir, so a deleted directory is noticed only when data is asked for.
TEST_P(PhaseLoad, KeepsItsDirectoryAndFailsOnlyWhenAskedOnceItIsGone) {
    const Kind k = GetParam();
    writeCalibration(k, {{10000000, {5, 6}, "a.bin"}});
    ASSERT_EQ(load(k), 0);
    EXPECT_EQ(request(k, 10000000).values, (std::vector<uint16_t>{5, 6}));

    std::filesystem::remove_all(calDir);
    log.clear();
    EXPECT_EQ(frequencies(k), std::vector<uint32_t>{10000000});  // no new search
    const Result r = request(k, 10000000);
    EXPECT_EQ(r.rc, -2);
    EXPECT_TRUE(log.contains("Failed to load calibration info: No such file or directory", ERROR)) << log.dump();
}

// Rewriting a.bin after load changes what the next request returns, so binary data is read per
// request and not kept from load.
TEST_P(PhaseLoad, RequestsRereadTheFiles) {
    const Kind k = GetParam();
    writeCalibration(k, {{10000000, {5, 6}, "a.bin"}});
    ASSERT_EQ(load(k), 0);
    writeU16File(calibrationFilePath(calDir, "a.bin"), {7, 8});
    EXPECT_EQ(request(k, 10000000).values, (std::vector<uint16_t>{7, 8}));
}

TEST_P(PhaseLoad, AbsoluteFileNamesAreUsedUnchanged) {
    const Kind k = GetParam();
    const std::string elsewhere = dir.at("elsewhere/table.bin");
    writeU16File(elsewhere, {40, 41, 42});
    // writeFile is false because the file was already written directly at its absolute path above.
    writeCalibration(k, {{10000000, {40, 41, 42}, elsewhere, json::object(), false}});
    ASSERT_EQ(load(k), 0);
    EXPECT_EQ(request(k, 10000000).values, (std::vector<uint16_t>{40, 41, 42}));
}

INSTANTIATE_TEST_SUITE_P(Phase, PhaseLoad, kBoth, [](const auto& info) { return kindName(info.param); });

// ----- choosing entries ---------------------------------------------------------------

struct ChoiceCase {
    std::string name;
    std::vector<std::pair<json, uint16_t>> entries;  // frequency, value of every element
    uint32_t request;
    int rc;
    int value;  // expected value of every element when rc is 0
    // Checked both ways, so an exact match must not log the interpolating line at INFO and a blend
    // must log it.
    bool interpolates;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

using ChoiceTest = PhaseCases<ChoiceCase>;

// Each entry gets its own file, e0.bin, e1.bin and so on, holding three copies of its value, so a
// correct pick or blend shows as three equal numbers.
TEST_P(ChoiceTest, PicksExactOrNeighbouringEntries) {
    const ChoiceCase& c = param();
    std::vector<Entry> entries;
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const auto& [freq, value] = c.entries[i];
        std::string file = "e";
        file += std::to_string(i);
        file += ".bin";
        entries.push_back({freq, {value, value, value}, file});
    }
    writeCalibration(kind(), entries);
    ASSERT_EQ(load(kind()), 0);
    log.clear();

    const Result r = request(kind(), c.request);
    ASSERT_EQ(r.rc, c.rc) << log.dump();
    // A request with no exact entry and no calibrated frequency on one side of it, as in
    // AboveRange, BelowRange or SingleEntryElsewhere, is expected to fail with -2 and this
    // WARNING.
    std::string outside = "Selected modulation frequency ";
    outside += std::to_string(c.request);
    outside += " Hz is outside of calibrated range.";
    if (c.rc == 0) {
        EXPECT_EQ(r.values, std::vector<uint16_t>(3, static_cast<uint16_t>(c.value)));
    } else {
        EXPECT_TRUE(log.contains(outside, WARNING)) << log.dump();
    }
    std::string interpolating = kind() == Kind::Offset ? "Interpolating phase offset for modulation frequency "
                                                       : "Interpolating phase error LUT for modulation frequency ";
    interpolating += std::to_string(c.request);
    interpolating += " Hz.";
    EXPECT_EQ(log.contains(interpolating, INFO), c.interpolates) << log.dump();
}

// Neighbours are the nearest calibrated frequencies on each side, whatever the document order. In
// NearestOfMany, 15000000 lies between 10000000 (1000) and 20000000 (3000), so 1000 + 0.5 * 2000 =
// 2000, and 5000000 and 40000000 play no part. With duplicate frequencies the first entry in the
// document wins. In FloatNeighbour the weight is 5000000 / 5000000.5, just under 1, so the blend
// rounds to 3000 yet still counts as interpolation.
INSTANTIATE_TEST_SUITE_P(
    Phase, ChoiceTest,
    ::testing::Combine(
        kBoth,
        ::testing::Values(
            ChoiceCase{"ExactLower", {{10000000, 1000}, {20000000, 3000}}, 10000000, 0, 1000, false},
            ChoiceCase{"ExactUpper", {{10000000, 1000}, {20000000, 3000}}, 20000000, 0, 3000, false},
            ChoiceCase{"ExactReversed", {{20000000, 3000}, {10000000, 1000}}, 20000000, 0, 3000, false},
            ChoiceCase{"Midpoint", {{10000000, 1000}, {20000000, 3000}}, 15000000, 0, 2000, true},
            ChoiceCase{"MidpointReversed", {{20000000, 3000}, {10000000, 1000}}, 15000000, 0, 2000, true},
            ChoiceCase{"Quarter", {{10000000, 1000}, {20000000, 3000}}, 12500000, 0, 1500, true},
            ChoiceCase{"NearestOfMany",
                       {{40000000, 9000}, {10000000, 1000}, {5000000, 500}, {20000000, 3000}},
                       15000000,
                       0,
                       2000,
                       true},
            ChoiceCase{"AboveRange", {{10000000, 1000}, {20000000, 3000}}, 25000000, -2, 0, false},
            ChoiceCase{"BelowRange", {{10000000, 1000}, {20000000, 3000}}, 5000000, -2, 0, false},
            ChoiceCase{"SingleEntryExact", {{10000000, 1000}}, 10000000, 0, 1000, false},
            ChoiceCase{"SingleEntryElsewhere", {{10000000, 1000}}, 15000000, -2, 0, false},
            ChoiceCase{"DuplicateExactFirstWins",
                       {{10000000, 1000}, {10000000, 1100}, {20000000, 3000}},
                       10000000,
                       0,
                       1000,
                       false},
            ChoiceCase{"DuplicateLowerFirstWins",
                       {{10000000, 1000}, {10000000, 1100}, {20000000, 3000}},
                       15000000,
                       0,
                       2000,
                       true},
            ChoiceCase{"DuplicateUpperFirstWins",
                       {{20000000, 3000}, {20000000, 3100}, {10000000, 1000}},
                       15000000,
                       0,
                       2000,
                       true},
            // Frequencies compare as numbers: a float equal to the request is an exact match,
            // one just above it is a neighbour.
            ChoiceCase{"FloatExact", {{json(1e7), 1000}, {20000000, 3000}}, 10000000, 0, 1000, false},
            ChoiceCase{"FloatNeighbour", {{10000000, 1000}, {json(15000000.5), 3000}}, 15000000, 0, 3000, true})),
    caseName<ChoiceCase>);

// ----- interpolation values -------------------------------------------------------------

struct WorkedCase {
    std::string name;
    uint16_t lower, upper;
    uint32_t request;  // lower entry at 10 MHz, upper at 20 MHz
    // Expected single value for the offset provider and for the table provider; they differ only
    // where the two ways of wrapping phase diverge.
    uint16_t offset, table;
};
void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }

class WorkedValues : public PhaseProviderTest, public ::testing::WithParamInterface<WorkedCase> {};

// Runs the same row against both providers, rewriting the document for each, so each comparison
// uses only the kind just loaded.
TEST_P(WorkedValues, MatchForBothProviders) {
    const WorkedCase& c = GetParam();
    for (Kind k : {Kind::Offset, Kind::Lut}) {
        writeCalibration(k, {{10000000, {c.lower}, "lo.bin"}, {20000000, {c.upper}, "up.bin"}});
        ASSERT_EQ(load(k), 0);
        const Result r = request(k, c.request);
        ASSERT_EQ(r.rc, 0) << log.dump();
        EXPECT_EQ(r.values, std::vector<uint16_t>{k == Kind::Offset ? c.offset : c.table}) << kindName(k);
    }
}

// Values are 16-bit phases where 65535 is a full turn. In ZeroTo65000, offsets only move forward,
// so half way from 0 to 65000 is 32500; the table reads 65000 as 535 below zero, lands at -267.5,
// wraps to 65267.5 and rounds to 65268. In AcrossZero both blend forward through zero: (65000 +
// 66035) / 2 = 65517.5, rounded to 65518. FullTurnIsZero asks exactly at the lower entry, whose
// 65535 is a whole turn and comes out as 0.
INSTANTIATE_TEST_SUITE_P(Phase, WorkedValues,
                         ::testing::Values(WorkedCase{"ZeroTo65000", 0, 65000, 15000000, 32500, 65268},
                                           WorkedCase{"AcrossZero", 65000, 500, 15000000, 65518, 65518},
                                           WorkedCase{"Backwards", 40000, 30000, 15000000, 2232, 2232},
                                           WorkedCase{"QuarterWeight", 1000, 3000, 12500000, 1500, 1500},
                                           WorkedCase{"FullTurnIsZero", 65535, 0, 10000000, 0, 0}),
                         [](const auto& info) { return info.param.name; });

// The interpolation as written out in floats with fmodf and roundf, to check the
// branch-free loops value by value.
uint16_t referenceValue(Kind k, uint16_t l, uint16_t u, float t) {
    // Phases map onto 0 to 2π by value * 2π / 65535. The offset kind always moves forward, lifting
    // b by a full turn when it lies below a. The table kind first moves each end above π down by a
    // full turn, so both lie between -π and π. fma blends a + (b - a) * t, and fmod, with a full
    // turn added to negatives, brings the result back into 0 to 2π before scaling and rounding.
    const float twoPi = 6.2831855f, pi = 3.1415927f, full = 65535.0f;
    float a = static_cast<float>(l) * twoPi / full;
    float b = static_cast<float>(u) * twoPi / full;
    if (k == Kind::Offset) {
        if (b < a) b += twoPi;
    } else {
        if (a > pi) a -= twoPi;
        if (b > pi) b -= twoPi;
    }
    float r = std::fmod(std::fma(b - a, t, a), twoPi);
    if (r < 0) r += twoPi;
    return static_cast<uint16_t>(std::round(r * full / twoPi));
}

class EveryValue : public PhaseProviderTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(EveryValue, MatchesTheFloatDefinitionForEveryLowerValue) {
    const Kind k = GetParam();
    // 65536 lower values against two upper patterns, as a 256 x 256 image or table.
    std::vector<uint16_t> lower(65536), upperA(65536), upperB(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        lower[i] = static_cast<uint16_t>(i);
        // upperA scatters values by a multiply and add truncated to 16 bits, and upperB runs the
        // lower values backwards, so each element pairs a different lower and upper phase.
        upperA[i] = static_cast<uint16_t>(i * 40503u + 12345u);
        upperB[i] = static_cast<uint16_t>(65535u - i);
    }
    // The 3 * 65536 span puts the sampled requests at weights 0, 1/196608, 1/3, 1/2, (2 * 65536 +
    // 12345) / 196608 and just under 1.
    const uint32_t fl = 10000000, fu = 10000000 + 3 * 65536;
    for (const auto* upper : {&upperA, &upperB}) {
        std::vector<Entry> entries{{fl, lower, "lo.bin"}, {fu, *upper, "up.bin"}};
        if (k == Kind::Offset) {
            entries[0].patch = {{"width", 256}, {"height", 256}};
            entries[1].patch = {{"width", 256}, {"height", 256}};
        }
        writeCalibration(k, entries);
        ASSERT_EQ(load(k), 0);
        for (uint32_t f : {fl, fl + 1, fl + 65536, fl + 3 * 32768, fl + 2 * 65536 + 12345, fu - 1}) {
            // t is formed in float as the reference uses it, and is exactly 0 at fl, so an exact
            // match takes the lower values unchanged.
            const float t = f == fl ? 0.0f : static_cast<float>(f - fl) / static_cast<float>(fu - fl);
            const Result r = request(k, f);
            ASSERT_EQ(r.rc, 0);
            ASSERT_EQ(r.values.size(), 65536u);
            // Only the first three mismatches are reported in detail so a wrong formula does not
            // print 65536 failures; the full count is still checked after the loop.
            size_t mismatches = 0;
            for (uint32_t i = 0; i < 65536; ++i) {
                if (r.values[i] != referenceValue(k, lower[i], (*upper)[i], t) && ++mismatches <= 3) {
                    ADD_FAILURE() << kindName(k) << " f=" << f << " L=" << lower[i] << " U=" << (*upper)[i] << " got "
                                  << r.values[i] << " want " << referenceValue(k, lower[i], (*upper)[i], t);
                }
            }
            EXPECT_EQ(mismatches, 0u) << "f=" << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Phase, EveryValue, kBoth, [](const auto& info) { return kindName(info.param); });

// ----- phase offset record fields -------------------------------------------------------

TEST_F(PhaseProviderTest, ReferenceTemperatureIsThePlainMeanAndCoefficientIsFixed) {
    // The lower entry's sensor mean is (10.5 + 11 + 12 + 13) / 4 = 11.625 and the upper's is (50 +
    // 61 + 72 + 83.25) / 4 = 66.5625. The lower entry also sets temperature_coefficient 3.0, which
    // the result does not use.
    const json lowTemps = {{"kova_temperature_sensor0_c", 10.5},
                           {"kova_temperature_sensor1_c", 11},
                           {"kova_temperature_sensor2_c", 12},
                           {"kova_temperature_sensor3_c", 13},
                           {"temperature_coefficient", 3.0}};
    const json highTemps = {{"kova_temperature_sensor0_c", 50},
                            {"kova_temperature_sensor1_c", 61},
                            {"kova_temperature_sensor2_c", 72},
                            {"kova_temperature_sensor3_c", 83.25}};
    writeCalibration(Kind::Offset, {{10000000, {1}, "lo.bin", lowTemps}, {20000000, {2}, "up.bin", highTemps}});
    ASSERT_EQ(load(Kind::Offset), 0);

    // Between the entries the temperature is (11.625 + 66.5625) / 2 = 39.09375 at 12500000 and
    // 17000000 alike; exactly at 10000000 only the lower entry counts, giving 11.625.
    struct Case {
        uint32_t f;
        float temperature;
    };
    // At a quarter of the way a weighted mean would give 24.1640625; the plain one does not move.
    for (const Case& c : {Case{12500000, 39.09375f}, Case{17000000, 39.09375f}, Case{10000000, 11.625f}}) {
        PhaseOffsetData d;
        ASSERT_EQ(PhaseOffsetProvider::getInstance().getCalibrationData(c.f, d), 0);
        EXPECT_EQ(d.referenceTemperature, c.temperature) << c.f;
        EXPECT_EQ(d.temperatureCoefficient, 22.0f);
        // Echoes the requested frequency, not the nearest calibrated one.
        EXPECT_EQ(d.modulationFrequency, c.f);
        ASSERT_TRUE(d.offsetImage);
        EXPECT_EQ(d.offsetImage->width, 1u);
        EXPECT_EQ(d.offsetImage->height, 1u);
    }
}

// Both entries hold the same six values, so blending returns them unchanged and only the 3 x 2
// shape is under test.
TEST_F(PhaseProviderTest, OffsetImageTakesTheLowerEntrysShape) {
    std::vector<uint16_t> six{10, 20, 30, 40, 50, 60};
    writeCalibration(Kind::Offset, {{10000000, six, "lo.bin", {{"width", 3}, {"height", 2}}},
                                    {20000000, six, "up.bin", {{"width", 3}, {"height", 2}}}});
    ASSERT_EQ(load(Kind::Offset), 0);
    PhaseOffsetData d;
    ASSERT_EQ(PhaseOffsetProvider::getInstance().getCalibrationData(15000000, d), 0);
    ASSERT_TRUE(d.offsetImage);
    EXPECT_EQ(d.offsetImage->width, 3u);
    EXPECT_EQ(d.offsetImage->height, 2u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(d.offsetImage->data[i].value, six[i]);
}

// ----- request failures -------------------------------------------------------------------

struct FailureCase {
    std::string name;
    std::vector<Entry> entries;
    uint32_t request;
    int rc;
    std::string message;  // "FILE" is the provider's file word, "DIR" the calibration directory
    // Runs after a successful load to break files or the document before the request, covering
    // failures that only the request can meet.
    void (*afterLoad)(const std::string& calDir) = nullptr;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

using FailureTest = PhaseCases<FailureCase>;

TEST_P(FailureTest, EmptiesTheRecordAndReports) {
    const FailureCase& c = param();
    std::vector<Entry> entries = c.entries;
    // Size patches are written for the provider's own key.
    for (Entry& e : entries) {
        if (kind() == Kind::Lut && e.patch.contains("width")) {
            // A width x height patch becomes lut_size = width * height for a table, so 3 x 1 gives
            // 3 and 65535 x 65535 gives 4294836225.
            e.patch["lut_size"] = e.patch["width"].get<uint64_t>() * e.patch["height"].get<uint64_t>();
            e.patch.erase("width");
            e.patch.erase("height");
        }
        // FILEKEY stands for offset_file or lut_file; patching it with kRemove deletes the key,
        // and patching it with 7 gives a non-string name.
        if (e.patch.contains("FILEKEY")) {
            e.patch[fileKey(kind())] = e.patch["FILEKEY"];
            e.patch.erase("FILEKEY");
        }
    }
    writeCalibration(kind(), entries);
    // Every row must load, so each failure checked below comes from the request itself.
    ASSERT_EQ(load(kind()), 0) << log.dump();
    if (c.afterLoad) c.afterLoad(calDir);
    log.clear();

    const Result r = request(kind(), c.request);
    EXPECT_EQ(r.rc, c.rc) << log.dump();
    std::string expected = c.message;
    if (auto at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, fileWord(kind()));
    // DIR becomes the full calDir, so the expected message shows the joined path the provider
    // tried to open.
    if (auto at = expected.find("DIR"); at != std::string::npos) expected.replace(at, 3, calDir);
    EXPECT_TRUE(log.contains(expected, ERROR)) << expected << "\n" << log.dump();
}

// A null json value: as a patch value it deletes the key, and as an Entry frequency it writes
// null.
const json kRemove = nullptr;

// The file must hold exactly the declared count: a 2-value file for width 3 and a 3-value file for
// width 2 both give -22, as does a 3-byte file, while a missing file gives -2. ZeroSize declares 0
// values and AbsurdSize 65535 x 65535 with one value; both are refused with an "invalid" parse
// message. The AtRequest rows change calibration_info.json after load: no section or a non-object
// document gives a parse error, an unreadable file -22 and a deleted one -2.
INSTANTIATE_TEST_SUITE_P(
    Phase, FailureTest,
    ::testing::Combine(
        kBoth,
        ::testing::Values(
            FailureCase{"LowerFileMissing",
                        {{10000000, {1, 2}, "lo.bin", {}, false}, {20000000, {1, 2}, "up.bin"}},
                        15000000,
                        -2,
                        "Failed to load FILE calibration data from DIR/lo.bin: No such file or directory"},
            FailureCase{"UpperFileOneShort",
                        {{10000000, {1, 2, 3}, "lo.bin"}, {20000000, {1, 2}, "up.bin", {{"width", 3}, {"height", 1}}}},
                        15000000,
                        -22,
                        "Failed to load FILE calibration data from DIR/up.bin: Invalid argument"},
            FailureCase{"ExactEntryFileTooLong",
                        {{10000000, {1, 2, 3}, "lo.bin", {{"width", 2}, {"height", 1}}}},
                        10000000,
                        -22,
                        "Failed to load FILE calibration data from DIR/lo.bin: Invalid argument"},
            FailureCase{"OddSizedFile",
                        {{10000000, {1, 2}, "lo.bin"}},
                        10000000,
                        -22,
                        "Failed to load FILE calibration data from DIR/lo.bin: Invalid argument",
                        [](const std::string& d) { writeTextFile(d + "/lo.bin", "abc"); }},
            // The lower entry sets the length; an upper one with fewer values must not be read past.
            FailureCase{"UpperShorterThanLower",
                        {{10000000, {1, 2, 3, 4}, "lo.bin"}, {20000000, {1, 2}, "up.bin"}},
                        15000000,
                        -22,
                        "Failed to parse calibration info JSON file: upper calibration data is shorter than the lower"},
            FailureCase{"ZeroSize",
                        {{10000000, {}, "lo.bin"}},
                        10000000,
                        -22,
                        "Failed to parse calibration info JSON file: invalid"},
            FailureCase{"AbsurdSize",
                        {{10000000, {1}, "lo.bin", {{"width", 65535}, {"height", 65535}}}},
                        10000000,
                        -22,
                        "Failed to parse calibration info JSON file: invalid"},
            FailureCase{"FileNameMissing",
                        {{10000000, {1}, "lo.bin", {{"FILEKEY", kRemove}}}},
                        10000000,
                        -22,
                        "Failed to parse calibration info JSON file: "},
            FailureCase{"FileNameNotAString",
                        {{10000000, {1}, "lo.bin", {{"FILEKEY", 7}}}},
                        10000000,
                        -22,
                        "Failed to parse calibration info JSON file: "},
            // An entry skipped at load still breaks a request that walks over it.
            FailureCase{"EntryWithoutFrequency",
                        {{10000000, {1}, "lo.bin"}, {kRemove, {1}, "x.bin", {{"modulation_frequency_hz", kRemove}}}},
                        10000000 + 1,
                        -22,
                        "Failed to parse calibration info JSON file: "},
            // -5 and 4294967291 are the same 32-bit number: no weight can be formed.
            FailureCase{"FrequenciesWrap",
                        {{-5, {1}, "lo.bin"}, {4294967291u, {2}, "up.bin"}},
                        10,
                        -22,
                        "Failed to parse calibration info JSON file: calibrated modulation frequencies out of range"},
            FailureCase{"SectionGoneAtRequest",
                        {{10000000, {1}, "lo.bin"}},
                        10000000,
                        -22,
                        "Failed to parse calibration info JSON file: ",
                        [](const std::string& d) { writeTextFile(d + "/calibration_info.json", "{}"); }},
            FailureCase{"DocumentNotObjectAtRequest",
                        {{10000000, {1}, "lo.bin"}},
                        10000000,
                        -22,
                        "Failed to parse calibration info JSON file: ",
                        [](const std::string& d) { writeTextFile(d + "/calibration_info.json", "[1]"); }},
            FailureCase{"BrokenAtRequest",
                        {{10000000, {1}, "lo.bin"}},
                        10000000,
                        -22,
                        "Failed to load calibration info: Invalid argument",
                        [](const std::string& d) { writeTextFile(d + "/calibration_info.json", "{"); }},
            FailureCase{"InfoGoneAtRequest",
                        {{10000000, {1}, "lo.bin"}},
                        10000000,
                        -2,
                        "Failed to load calibration info: No such file or directory",
                        [](const std::string& d) { std::filesystem::remove(d + "/calibration_info.json"); }})),
    caseName<FailureCase>);

// The lower file has 2 values and the upper 4. At weight 0.5 the first two of each are blended,
// (100 + 300) / 2 = 200 and (200 + 400) / 2 = 300, so the result keeps the lower length while the
// mismatch is logged at ERROR.
TEST_F(PhaseProviderTest, MismatchedSizesAreReportedAndTheLowerShapeKept) {
    for (Kind k : {Kind::Offset, Kind::Lut}) {
        log.clear();
        writeCalibration(k, {{10000000, {100, 200}, "lo.bin"}, {20000000, {300, 400, 500, 600}, "up.bin"}});
        ASSERT_EQ(load(k), 0);
        const Result r = request(k, 15000000);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.values, (std::vector<uint16_t>{200, 300}));
        EXPECT_TRUE(log.contains(k == Kind::Offset ? "Phase offset image dimensions do not match"
                                                   : "Phase error LUT dimensions do not match",
                                 ERROR));
    }
}

// A string sensor temperature passes load but fails the request with -22 and a parse message.
TEST_F(PhaseProviderTest, OffsetRequestFailsOnANonNumericTemperature) {
    writeCalibration(Kind::Offset, {{10000000, {1}, "lo.bin", {{"kova_temperature_sensor2_c", "warm"}}}});
    ASSERT_EQ(load(Kind::Offset), 0);
    EXPECT_EQ(request(Kind::Offset, 10000000).rc, -22);
    EXPECT_TRUE(log.contains("Failed to parse calibration info JSON file: ", ERROR));
}

// lut_size -1 gets -22 with the size message rather than a file error, although the one-value file
// exists.
TEST_F(PhaseProviderTest, NegativeTableSizeIsRefusedBeforeReading) {
    writeCalibration(Kind::Lut, {{10000000, {1}, "lo.bin", {{"lut_size", -1}}}});
    ASSERT_EQ(load(Kind::Lut), 0);
    EXPECT_EQ(request(Kind::Lut, 10000000).rc, -22);
    EXPECT_TRUE(log.contains("Failed to parse calibration info JSON file: invalid phase error LUT size", ERROR));
}

}  // namespace
