// Test labels: unit kernels
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "stages/PhaseCompensation.h"
#include "support/LogCapture.h"
#include "support/StageFixtures.h"

using namespace stages_test;
using tpx::platform::WARNING;

namespace {

// Modulation frequencies in Hz, used as provider keys and inside warning texts.
constexpr unsigned int k10MHz = 10000000;
constexpr unsigned int k20MHz = 20000000;

// Reference LUT correction: the table spans one turn of 65536 phase counts in equal steps. The
// index is the phase times the table size, shifted down 16 bits, and the selected entry is
// subtracted with 16-bit wrap. For 256 entries, phase 256 selects index 1; for 1000 entries, phase
// 65535 gives 65535000 >> 16 = 999.
unsigned short refLut(unsigned short p, const std::vector<unsigned short>& table) {
    uint64_t index = (uint64_t{p} * table.size()) >> 16;
    if (index >= table.size()) index = table.size() - 1;
    return static_cast<unsigned short>(p - table[index]);
}

// Every 16-bit phase value once, in ascending order.
std::vector<unsigned short> allPhases() {
    std::vector<unsigned short> v(65536);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned short>(i);
    return v;
}

// Fills n words from an Lcg seeded with seed and keeps the low 16 bits of each next() value.
std::vector<unsigned short> randomWords(size_t n, uint32_t seed) {
    Lcg rng(seed);
    std::vector<unsigned short> v(n);
    for (auto& x : v) x = static_cast<unsigned short>(rng.next());
    return v;
}

// Tables per frequency; a frequency without an entry gets no table.
struct LutTables {
    std::map<unsigned int, std::vector<unsigned short>> byFrequency;
    // Announced entry count, when it should differ from the delivered array.
    std::map<unsigned int, size_t> sizeOverride;

    // A frequency without a table clears the record and answers -2. Otherwise the table is copied
    // into a fresh array of at least one element, so an empty table still comes with a non-null
    // array, and the announced size is either the real size or the override.
    int operator()(unsigned int f, PhaseErrorLUTData& d) {
        auto it = byFrequency.find(f);
        if (it == byFrequency.end()) {
            d.lut.reset();
            d.size = 0;
            return -2;
        }
        d.lut = std::make_unique<unsigned short[]>(std::max<size_t>(it->second.size(), 1));
        std::copy(it->second.begin(), it->second.end(), d.lut.get());
        d.size = sizeOverride.count(f) ? sizeOverride[f] : it->second.size();
        return 0;
    }
};

struct LutRig {
    LutTables tables;
    // Forwards each request to tables, and the frequencies asked for show up in provider.requests.
    FakeProvider<PhaseErrorLUTData> provider{[this](unsigned int f, PhaseErrorLUTData& d) { return tables(f, d); }};
    Source<PhaseImage> src;
    std::unique_ptr<PhaseErrorLUTCompensation> stage;
    std::unique_ptr<CountingSink<PhaseImage>> sink;

    // The stage fetches its table while it is constructed, so tables must be filled before build;
    // the sink is created afterwards because it takes the stage pointer.
    void build(unsigned int f = k10MHz) {
        stage = std::make_unique<PhaseErrorLUTCompensation>(f);
        stage->phase.registerDependency(&src);
        sink = std::make_unique<CountingSink<PhaseImage>>(stage.get());
    }
    std::shared_ptr<PhaseImage> run(std::shared_ptr<PhaseImage> in) {
        publish(src, std::move(in));
        return sink->last();
    }
};

struct OffsetRig {
    std::map<unsigned int, std::shared_ptr<PhaseImage>> images;
    // The record starts from DefaultProvider's data, so a missing frequency leaves the default
    // fields in d while answering -2; a found image also sets the record's frequency.
    FakeProvider<PhaseOffsetData> provider{[this](unsigned int f, PhaseOffsetData& d) {
        DefaultProvider<PhaseOffsetData>::getInstance().getCalibrationData(f, d);
        auto it = images.find(f);
        if (it == images.end()) return -2;
        d.offsetImage = it->second;
        d.modulationFrequency = f;
        return 0;
    }};
    Source<PhaseImage> src;
    std::unique_ptr<PhaseOffsetCompensation> stage;
    std::unique_ptr<CountingSink<PhaseImage>> sink;

    void build(unsigned int f = k10MHz) {
        stage = std::make_unique<PhaseOffsetCompensation>(f);
        stage->phase.registerDependency(&src);
        sink = std::make_unique<CountingSink<PhaseImage>>(stage.get());
    }
    std::shared_ptr<PhaseImage> run(std::shared_ptr<PhaseImage> in) {
        // Returns null when the publish produced no new output, rather than an older image, by
        // comparing the sink count before and after.
        const int before = sink->count;
        publish(src, std::move(in));
        return sink->count == before ? nullptr : sink->last();
    }
};

struct TempRig {
    std::map<unsigned int, PhaseOffsetData> records;
    // Known frequencies get their stored record whole; any other frequency gets whatever
    // DefaultProvider fills in, along with its return code.
    FakeProvider<PhaseOffsetData> provider{[this](unsigned int f, PhaseOffsetData& d) {
        auto it = records.find(f);
        if (it == records.end()) return DefaultProvider<PhaseOffsetData>::getInstance().getCalibrationData(f, d);
        d = it->second;
        return 0;
    }};
    Source<PhaseImage> src;
    Source<float> temp;
    std::unique_ptr<LinearTempCompensation> stage;
    std::unique_ptr<CountingSink<PhaseImage>> sink;

    // Both inputs are linked because the stage emits only once it has a phase image and a
    // temperature.
    void build(unsigned int f = k10MHz) {
        stage = std::make_unique<LinearTempCompensation>(f);
        stage->phase.registerDependency(&src);
        stage->temperature.registerDependency(&temp);
        sink = std::make_unique<CountingSink<PhaseImage>>(stage.get());
    }
    // Publishes one temperature; the stage keeps it and reuses it for later phase images.
    void setTemperature(float t) { publish(temp, std::make_shared<float>(t)); }
    std::shared_ptr<PhaseImage> run(std::shared_ptr<PhaseImage> in) {
        const int before = sink->count;
        publish(src, std::move(in));
        return sink->count == before ? nullptr : sink->last();
    }
};

// A calibration record with only the temperature fields and the frequency set; every other field
// keeps its PhaseOffsetData default.
PhaseOffsetData tempRecord(float t0, float k, unsigned int f) {
    PhaseOffsetData d;
    d.referenceTemperature = t0;
    d.temperatureCoefficient = k;
    d.modulationFrequency = f;
    return d;
}

}  // namespace

TEST(PhaseErrorLUT, IndexesOneTurnInEqualStepsWithoutInterpolation) {
    LutRig rig;
    std::vector<unsigned short> table(256);
    for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<unsigned short>(1000 + 7 * k);
    table[0] = 20;
    rig.tables.byFrequency[k10MHz] = table;
    rig.build();
    struct Case {
        unsigned short phase, expected;
    };
    // Each of the 256 entries covers 256 phase counts. Phase 10 with entry 20 wraps to 65526,
    // phase 256 meets entry 1 (1007) and wraps to 64785, and phase 65535 uses entry 255 = 2785.
    const Case cases[] = {
        {0, static_cast<unsigned short>(0 - 20)},                        // entry 0
        {10, 65526},                                                     // entry larger than the phase wraps
        {255, 235},                                                      // still entry 0
        {256, static_cast<unsigned short>(256 - 1007)},                  // entry 1, wraps
        {65535, static_cast<unsigned short>(65535 - (1000 + 7 * 255))},  // last entry
    };
    for (const auto& c : cases) {
        auto out = rig.run(phaseImage(9, 1, {c.phase}));
        EXPECT_EQ(out->data[0].value, c.expected) << c.phase;
        EXPECT_EQ(out->data[8].value, c.expected) << c.phase;
    }
}

// Tables of 256 entries or a power of two below take the vector path (whole top
// byte per entry); every other size the full map. Both must match the definition.
TEST(PhaseErrorLUT, MatchesScalarDefinitionForEveryTableSizeAndWidth) {
    const auto phases = allPhases();
    // Size 1 maps every phase to one entry, and 70001 exceeds the phase range, so some entries are
    // never selected.
    for (size_t n : {1u, 2u, 3u, 64u, 128u, 256u, 257u, 512u, 1000u, 1024u, 65536u, 70001u}) {
        LutRig rig;
        const auto table = randomWords(n, static_cast<uint32_t>(n));
        rig.tables.byFrequency[k10MHz] = table;
        rig.build();
        // The fast path applies to exactly the powers of two up to 256, including 1 because 1 & 0
        // is 0; sizes 3, 257 and 1000 take the full map.
        EXPECT_EQ(rig.stage->correctsByTopByte(), n <= 256 && (n & (n - 1)) == 0) << "size " << n;
        for (size_t w : sweepWidths()) {
            // The height rounds up so that each of the 65536 phases lands in some pixel. Starting
            // at offset w changes which phase falls in each column for every width, and the last
            // row wraps back to the start of the list.
            auto in = Image<PhaseType<unsigned short>>::create(w, (phases.size() + w - 1) / w);
            for (size_t i = 0; i < in->pixelCount(); ++i) in->data[i].value = phases[(i + w) % phases.size()];
            auto out = rig.run(in);
            // With a table in place, the stage emits a new image instead of the input.
            ASSERT_NE(out, in);
            for (size_t i = 0; i < out->pixelCount(); ++i) {
                const unsigned short p = phases[(i + w) % phases.size()];
                ASSERT_EQ(out->data[i].value, refLut(p, table)) << "size " << n << " width " << w << " phase " << p;
            }
        }
    }
}

// Without a usable table, the stage forwards the very input pointer untouched, and an announced
// size of 0 counts as no table even when an array is present. The warning is logged while
// building, before setEnabled runs, so it depends only on whether a usable table arrived.
TEST(PhaseErrorLUT, ForwardsTheSameImageWithoutTableOrWhenDisabled) {
    struct Case {
        const char* what;
        bool haveTable;
        size_t announcedSize;  // 0 with an array present: an empty table
        bool enabled;
        bool warns;
    };
    const Case cases[] = {
        {"no table", false, 0, true, true},
        {"table of size 0", true, 0, true, true},
        {"disabled with table", true, 4, false, false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        LutRig rig;
        if (c.haveTable) {
            rig.tables.byFrequency[k10MHz] = {5, 6, 7, 8};
            rig.tables.sizeOverride[k10MHz] = c.announcedSize;
        }
        rig.build();
        rig.stage->setEnabled(c.enabled);
        EXPECT_EQ(log.count("No phase error LUT available for modulation frequency 10000000 Hz.", WARNING),
                  c.warns ? 1u : 0u)
            << c.what;
        auto in = phaseImage(5, 3, {100, 200, 300});
        auto out = rig.run(in);
        EXPECT_EQ(out, in) << c.what;
        // Compares against a fresh image, so any change made in place would show.
        EXPECT_EQ(pixels(*out), pixels(*phaseImage(5, 3, {100, 200, 300}))) << c.what;
    }
}

// enabled is written directly before the frequency change, yet the refetch for 20 MHz still runs
// and warns; afterwards the stage holds no table.
TEST(PhaseErrorLUT, MissingTableWarnsEvenWhenDisabled) {
    LogCapture log;
    LutRig rig;
    rig.tables.byFrequency[k10MHz] = {1, 2};
    rig.build();
    rig.stage->enabled = false;
    rig.stage->setModulationFrequency(k20MHz);
    EXPECT_TRUE(log.contains("No phase error LUT available for modulation frequency 20000000 Hz.", WARNING));
    EXPECT_FALSE(rig.stage->hasTable());
}

// With single-entry tables, every phase uses entry 0: 1000 - 100 = 900 and 1000 - 300 = 700. Each
// setModulationFrequency adds one provider request.
TEST(PhaseErrorLUT, FrequencyChangeFetchesAndReplacesTheTable) {
    LutRig rig;
    rig.tables.byFrequency[k10MHz] = {100};
    rig.tables.byFrequency[k20MHz] = {300};
    rig.build();
    EXPECT_EQ(rig.provider.requests, std::vector<unsigned int>{k10MHz});
    EXPECT_EQ(rig.run(phaseImage(1, 1, {1000}))->data[0].value, 900);
    rig.stage->setModulationFrequency(k20MHz);
    EXPECT_EQ(rig.provider.requests, (std::vector<unsigned int>{k10MHz, k20MHz}));
    EXPECT_EQ(rig.run(phaseImage(1, 1, {1000}))->data[0].value, 700);
    // A frequency without table drops the old one.
    rig.stage->setModulationFrequency(30000000);
    auto in = phaseImage(1, 1, {1000});
    EXPECT_EQ(rig.run(in), in);
}

// Offsets are subtracted with 16-bit wrap rather than clamped as in DSNU.
TEST(PhaseOffset, SubtractsPerPixelAtEveryWidth) {
    for (size_t w : sweepWidths()) {
        OffsetRig rig;
        const size_t h = 3;
        const auto offs = randomWords(w * h, 11);
        const auto ins = randomWords(w * h, 12);
        rig.images[k10MHz] = phaseImage(w, h, offs);
        rig.build();
        auto out = rig.run(phaseImage(w, h, ins));
        ASSERT_TRUE(out);
        for (size_t i = 0; i < w * h; ++i)
            ASSERT_EQ(out->data[i].value, static_cast<unsigned short>(ins[i] - offs[i])) << "width " << w;
    }
}

// One warning comes from the empty fetch during build and one more from the first frame, with none
// from the next two frames, for two records in all. Every value, including 0 and 65535, comes out
// unchanged.
TEST(PhaseOffset, MissingImageWarnsTwiceThenUsesZero) {
    LogCapture log;
    OffsetRig rig;
    rig.build();
    EXPECT_EQ(log.count("No phase offset image available for modulation frequency 10000000 Hz. "
                        "Phase offset compensation will be set to 0.",
                        WARNING),
              1u);
    const std::vector<unsigned short> values = {0, 1, 65535, 32768, 7};
    for (int frame = 0; frame < 3; ++frame) {
        auto in = phaseImage(5, 2, values);
        auto out = rig.run(in);
        ASSERT_TRUE(out);
        EXPECT_EQ(pixels(*out), pixels(*in));
    }
    EXPECT_EQ(log.count("Phase offset compensation enabled but no offset image available. Using zero offset.", WARNING),
              1u);
    EXPECT_EQ(log.records().size(), 2u) << log.dump();
}

// After a zero offset has been installed, a provider image added later is not picked up by frames.
// Only setModulationFrequency refetches, even for the same frequency, after which 50 - 10 = 40.
TEST(PhaseOffset, ZeroImageStaysUntilTheNextFrequencyChange) {
    OffsetRig rig;
    rig.build();
    rig.run(phaseImage(2, 1, {50}));
    rig.images[k10MHz] = phaseImage(2, 1, {10});
    EXPECT_EQ(rig.run(phaseImage(2, 1, {50}))->data[0].value, 50);
    rig.stage->setModulationFrequency(k10MHz);
    EXPECT_EQ(rig.run(phaseImage(2, 1, {50}))->data[0].value, 40);
}

// A disabled stage forwards the same pointer with the input pixels unchanged, and a frequency
// change with nothing to fetch logs no fetch warning.
TEST(PhaseOffset, DisabledForwardsTheSameImageAndSkipsTheFetchWarning) {
    LogCapture log;
    OffsetRig rig;
    rig.images[k10MHz] = phaseImage(4, 4, {9});
    rig.build();
    rig.stage->setEnabled(false);
    auto in = phaseImage(4, 4, {100});
    EXPECT_EQ(rig.run(in), in);
    EXPECT_EQ(in->data[0].value, 100);
    rig.stage->setModulationFrequency(k20MHz);  // nothing for 20 MHz, but disabled
    EXPECT_EQ(log.count("No phase offset image", WARNING), 0u);
}

// Unlike grayscale DSNU, the shape must match: a 4x2 offset against 2x4 inputs is skipped, with
// one warning over three frames. After switching to the 8x1 image for 20 MHz, a 16x16 frame warns
// again, while an 8x1 frame is corrected to 100 - 20 = 80.
TEST(PhaseOffset, SizeMismatchSkipsTheCorrectionAndWarnsOnce) {
    LogCapture log;
    OffsetRig rig;
    rig.images[k10MHz] = phaseImage(4, 2, {10});
    rig.images[k20MHz] = phaseImage(8, 1, {20});
    rig.build();
    for (int frame = 0; frame < 3; ++frame) {
        auto in = phaseImage(2, 4, {100});  // same pixel count, other shape
        EXPECT_EQ(rig.run(in), in);
        EXPECT_EQ(in->data[7].value, 100);
    }
    EXPECT_EQ(log.count("Phase offset compensation skipped", WARNING), 1u);
    // A new offset image is judged afresh.
    rig.stage->setModulationFrequency(k20MHz);
    auto in = phaseImage(16, 16, {100});
    EXPECT_EQ(rig.run(in), in);
    EXPECT_EQ(log.count("Phase offset compensation skipped", WARNING), 2u);
    EXPECT_EQ(rig.run(phaseImage(8, 1, {100}))->data[7].value, 80);
}

// Every record is stored under 10 MHz, the stage's frequency, so f varies only the record's own
// frequency field. A zero coefficient or a zero frequency gives no correction. Inputs 0, 1000 and
// 65535 check the wrap at both ends.
TEST(LinearTemp, WorkedCorrections) {
    struct Case {
        float t0, t, k;
        unsigned int f;
        unsigned short c;
    };
    const Case cases[] = {
        {25.0f, 25.0f, 22.0f, k10MHz, 0},      // no drift at the reference temperature
        {25.0f, 35.0f, 22.0f, k10MHz, 962},    // 0.0922 rad
        {25.0f, 24.9f, 22.0f, k10MHz, 65525},  // negative drift wraps
        {25.0f, 60.0f, 0.0f, k10MHz, 0},       // no coefficient, no correction
        {25.0f, 60.0f, 22.0f, 0, 0},           // no frequency, no correction
        {40.0f, 30.0f, 22.0f, k20MHz, 63611},  // 2*pi - 0.18444 rad
    };
    for (const auto& c : cases) {
        TempRig rig;
        rig.records[k10MHz] = tempRecord(c.t0, c.k, c.f);
        rig.build();
        rig.setTemperature(c.t);
        auto out = rig.run(phaseImage(9, 1, {0, 1000, 65535}));
        ASSERT_TRUE(out);
        // Each expected pixel is the input minus the correction with 16-bit wrap, and the nine
        // pixels repeat the three input values.
        const unsigned short expect[] = {static_cast<unsigned short>(0 - c.c), static_cast<unsigned short>(1000 - c.c),
                                         static_cast<unsigned short>(65535 - c.c)};
        for (size_t i = 0; i < 9; ++i) EXPECT_EQ(out->data[i].value, expect[i % 3]) << c.t << " " << c.k << " " << c.f;
    }
}

// One correction is subtracted from every phase: a drift of 10 K above 25 at 10 MHz gives 962
// counts in every pixel, and phases below 962 wrap.
TEST(LinearTemp, ConstantCorrectionAtEveryWidth) {
    TempRig rig;
    rig.records[k10MHz] = tempRecord(25.0f, 22.0f, k10MHz);
    rig.build();
    rig.setTemperature(35.0f);
    const auto phases = allPhases();
    for (size_t w : sweepWidths()) {
        auto in = Image<PhaseType<unsigned short>>::create(w, (phases.size() + w - 1) / w);
        for (size_t i = 0; i < in->pixelCount(); ++i) in->data[i].value = phases[(i * 7 + w) % phases.size()];
        auto out = rig.run(in);
        ASSERT_TRUE(out);
        for (size_t i = 0; i < out->pixelCount(); ++i)
            ASSERT_EQ(out->data[i].value, static_cast<unsigned short>(in->data[i].value - 962)) << "width " << w;
    }
}

// The phase input is not persistent, so a phase image waits until a temperature arrives and then
// goes out (count 1). The temperature is kept and later frames reuse 35. A new temperature alone
// emits nothing, and 25 gives zero correction.
TEST(LinearTemp, RunsOnlyOnceATemperatureArrivedAndReusesTheLatest) {
    TempRig rig;
    rig.records[k10MHz] = tempRecord(25.0f, 22.0f, k10MHz);
    rig.build();
    EXPECT_FALSE(rig.run(phaseImage(2, 2, {5000})));
    rig.setTemperature(35.0f);
    EXPECT_EQ(rig.sink->count, 1);  // the waiting phase image goes through now
    EXPECT_EQ(rig.sink->last()->data[0].value, 5000 - 962);
    EXPECT_EQ(rig.run(phaseImage(2, 2, {5000}))->data[0].value, 5000 - 962);
    EXPECT_EQ(rig.run(phaseImage(2, 2, {6000}))->data[0].value, 6000 - 962);
    rig.setTemperature(25.0f);
    EXPECT_EQ(rig.sink->count, 3);  // a temperature alone produces nothing new
    EXPECT_EQ(rig.run(phaseImage(2, 2, {6000}))->data[0].value, 6000);
}

TEST(LinearTemp, DisabledForwardsTheSameImage) {
    TempRig rig;
    rig.records[k10MHz] = tempRecord(25.0f, 22.0f, k10MHz);
    rig.build();
    rig.setTemperature(35.0f);
    rig.stage->setEnabled(false);
    auto in = phaseImage(3, 3, {5000});
    EXPECT_EQ(rig.run(in), in);
    EXPECT_EQ(in->data[0].value, 5000);
    rig.stage->enabled = true;
    EXPECT_EQ(rig.run(phaseImage(3, 3, {5000}))->data[0].value, 5000 - 962);
}

// With the default record (coefficient 0), the stage still produces a new image with equal pixels,
// unlike a disabled stage.
TEST(LinearTemp, DefaultCalibrationCopiesTheInput) {
    TempRig rig;
    rig.build();
    rig.setTemperature(80.0f);
    auto in = phaseImage(3, 1, {1, 2, 3});
    auto out = rig.run(in);
    EXPECT_NE(out, in);
    EXPECT_EQ(pixels(*out), pixels(*in));
}

// A non-finite temperature gives no correction and one warning per bad temperature over three
// frames; log.clear makes each pass count only its own warning. A finite temperature afterwards
// restores the correction: 1000 - 962 = 38.
TEST(LinearTemp, NonFiniteTemperatureMeansNoCorrectionWithOneWarning) {
    LogCapture log;
    TempRig rig;
    rig.records[k10MHz] = tempRecord(25.0f, 22.0f, k10MHz);
    rig.build();
    for (float t : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        log.clear();
        rig.setTemperature(t);
        for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(rig.run(phaseImage(2, 1, {700}))->data[1].value, 700);
        EXPECT_EQ(log.count("no finite correction", WARNING), 1u);
        rig.setTemperature(35.0f);
        EXPECT_EQ(rig.run(phaseImage(2, 1, {1000}))->data[0].value, 38);
    }
}

// setModulationFrequency fetches the new frequency's record, and the same 10 K drift at 20 MHz
// gives 1924, twice 962.
TEST(LinearTemp, FrequencyChangeFetchesTheRecordOfTheNewFrequency) {
    TempRig rig;
    rig.records[k10MHz] = tempRecord(25.0f, 22.0f, k10MHz);
    rig.records[k20MHz] = tempRecord(25.0f, 22.0f, k20MHz);
    rig.build();
    rig.setTemperature(35.0f);
    EXPECT_EQ(rig.run(phaseImage(1, 1, {5000}))->data[0].value, 5000 - 962);
    rig.stage->setModulationFrequency(k20MHz);
    EXPECT_EQ(rig.provider.requests, (std::vector<unsigned int>{k10MHz, k20MHz}));
    EXPECT_EQ(rig.stage->getCalibration().modulationFrequency, k20MHz);
    EXPECT_EQ(rig.run(phaseImage(1, 1, {5000}))->data[0].value, 5000 - 1924);
}

// By default all three stages are enabled, only the temperature input is persistent, and the
// temperature calibration is reference 25 with coefficient 0.
TEST(PhaseCompensation, StageNamesAndDefaults) {
    PhaseErrorLUTCompensation lut(k10MHz);
    PhaseOffsetCompensation offset(k10MHz);
    LinearTempCompensation temp(k10MHz);
    EXPECT_STREQ(lut.getName(), "Phase Error LUT");
    EXPECT_STREQ(offset.getName(), "Phase Offset Comp.");
    EXPECT_STREQ(temp.getName(), "Linear Temp. Comp.");
    EXPECT_TRUE(lut.getEnabled() && offset.getEnabled() && temp.getEnabled());
    EXPECT_TRUE(temp.temperature.persistent);
    EXPECT_FALSE(temp.phase.persistent);
    EXPECT_EQ(temp.getCalibration().referenceTemperature, 25.0f);
    EXPECT_EQ(temp.getCalibration().temperatureCoefficient, 0.0f);
}
