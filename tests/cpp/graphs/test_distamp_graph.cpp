/*
 * Tests the DCS-to-distance-and-amplitude graph by wiring it to four DCS sources and a temperature
 * source, publishing synthetic images and checking the distance, amplitude and phase sinks for
 * output counts and pixel values. GraphRig does the wiring; renderDcs turns known phases into DCS
 * sets, and refScale and refDistance rebuild the expected distance from a phase count.
 * PhaseCalibration hands the graph fake offset and table data and logs each request, and its
 * rawPhase builds inputs that the compensations should map back onto known distances. The tests
 * cover the control table, defaults, how rolling mode completes sets, waiting for temperature, bad
 * input, refetching calibration on a frequency change, and accuracy with each compensation on or
 * off.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphs/DCS2DistAmpGraph.h"
#include "support/LogCapture.h"
#include "support/StageFixtures.h"

using namespace stages_test;
using kova::ControlID;

namespace {

using U16Image = Image<unsigned short>;

constexpr unsigned int k10MHz = 10000000;
constexpr unsigned int k20MHz = 20000000;
// Uses the same constant as refScale, so the helpers' range agrees with the reference distance
// formula; with it the range kC / (2f) is about 14989.6 mm at 10 MHz and 7494.8 mm at 20 MHz.
constexpr double kC = 299792433152.0;  // mm/s

// The graph with its four DCS sources, temperature source and output sinks.
struct GraphRig {
    Source<U16Image> dcs[4];
    Source<float> temperature;
    DCS2DistAmpGraph graph;
    CountingSink<U16Image> distance;
    CountingSink<U16Image> amplitude;
    CountingSink<PhaseImage> phase;

    // A temperature is published at once because distance output waits for the first temperature,
    // as NoDistanceBeforeTheFirstTemperature shows; without it every test here would see no
    // distance.
    explicit GraphRig(unsigned int f = k10MHz, float celsius = 25.0f) : graph(f) {
        Source<U16Image>* sources[4] = {&dcs[0], &dcs[1], &dcs[2], &dcs[3]};
        graph.connect(sources, &temperature);
        distance.registerDependency(graph.getDistanceSource());
        amplitude.registerDependency(graph.getAmplitudeSource());
        phase.registerDependency(graph.getPhaseSource());
        publish(temperature, std::make_shared<float>(celsius));
    }
    void send(int k, std::shared_ptr<U16Image> img) { publish(dcs[k], std::move(img)); }
    void sendSet(const std::vector<std::shared_ptr<U16Image>>& set) {
        for (int k = 0; k < 4; ++k) send(k, set[k]);
    }
    // A uniform set with the given differences: DCS3 - DCS1 = y, DCS2 - DCS0 = x.
    void sendUniform(int x, int y, size_t w = 4, size_t h = 2) {
        // With base 2048 and the differences added to DCS2 and DCS3 only, the pairs the graph
        // subtracts come out exactly x and y, and amplitude is their magnitude halved: x = 600, y
        // = 800 gives 500.
        const unsigned short base = 2048;
        sendSet({filledImage<unsigned short>(w, h, base), filledImage<unsigned short>(w, h, base),
                 filledImage<unsigned short>(w, h, static_cast<unsigned short>(base + x)),
                 filledImage<unsigned short>(w, h, static_cast<unsigned short>(base + y))});
    }
};

// Scale in mm per radian, c / (4*pi*f); at 10 MHz it is about 2385.67.
float refScale(unsigned int f) { return 299792433152.0f / (static_cast<float>(f) * 12.566371f); }
// Phase counts on the 65535 scale go to radians, then to mm, truncated by the int cast. Example at
// 10 MHz: 8190 is about 0.7852 rad, times 2385.67 gives 1873 mm.
unsigned short refDistance(unsigned short p, unsigned int f) {
    return static_cast<unsigned short>(
        static_cast<int>(((static_cast<float>(p) * 6.2831855f) / 65535.0f) * refScale(f)));
}

// DCS_k = O - a*cos(phi - k*pi/2), rounded and clipped to 12 bits, for a raw phase per pixel.
std::vector<std::shared_ptr<U16Image>> renderDcs(size_t w, size_t h, const std::vector<double>& rawPhase, double a,
                                                 double offset = 2048.0) {
    std::vector<std::shared_ptr<U16Image>> set;
    for (int k = 0; k < 4; ++k) {
        auto img = U16Image::create(w, h);
        for (size_t i = 0; i < w * h; ++i) {
            // DCS2 - DCS0 comes out as 2a*cos(phi) and DCS3 - DCS1 as 2a*sin(phi), so the graph's
            // amplitude should read back a, and its phase phi.
            const double v = std::round(offset - a * std::cos(rawPhase[i] - k * M_PI / 2.0));
            // Clamped to 12 bits; with offset 2048 and a of 1000 or 1200, no test value reaches
            // the clamp.
            img->data[i] = static_cast<unsigned short>(std::clamp(v, 0.0, 4095.0));
        }
        set.push_back(img);
    }
    return set;
}

// Round-trip phase for distance mm: 4*pi*f*mm/c, wrapped into [0, 2*pi).
double truePhase(double mm, unsigned int f) { return std::fmod(4.0 * M_PI * f * mm / kC, 2.0 * M_PI); }

// Distance error folded onto the unambiguous range, so 0 and the range are neighbours.
double wrappedError(double measured, double truth, unsigned int f) {
    const double range = kC / (2.0 * f);
    double e = std::fmod(std::fabs(measured - truth), range);
    // Takes the shorter way round the range, so measuring 14988 mm against a truth of 1 mm at 10
    // MHz counts as about 2.6 mm, not 14987.
    return std::min(e, range - e);
}

std::vector<double> distancesAcrossTheRange(size_t n, unsigned int f) {
    std::vector<double> d(n);
    const double range = kC / (2.0 * f);
    // The 0.37 step offset puts the first distance at 0.37 * range / n and the last at (n - 0.63)
    // * range / n, so no sample sits on the wrap point.
    for (size_t i = 0; i < n; ++i) d[i] = (i + 0.37) * range / n;
    return d;
}

// Phase calibration delivered per frequency; a shared log records every request in order.
struct PhaseCalibration {
    std::vector<std::string> log;
    size_t w = 8, h = 4;
    float referenceTemperature = 25.0f;
    float coefficient = 22.0f;
    bool withTable = true;
    bool withOffset = true;

    // Varies by pixel (period 7) and by frequency, so a refetch for a new frequency shows in the
    // output: pixel 0 gets 400 at 10 MHz and 500 at 20 MHz.
    static unsigned short offsetAt(size_t i, unsigned int f) {
        return static_cast<unsigned short>(300 + 40 * (i % 7) + f / 100000);
    }
    // Three sine periods over 256 entries, between about 20 and 220 counts, plus 10 or 20 by
    // frequency.
    static unsigned short tableEntry(size_t k, unsigned int f) {
        return static_cast<unsigned short>(120.0 + 100.0 * std::sin(2.0 * M_PI * 3.0 * k / 256.0) + f / 1000000);
    }

    FakeProvider<PhaseOffsetData> offsetProvider{[this](unsigned int f, PhaseOffsetData& d) {
        log.push_back("offset@" + std::to_string(f));
        // Cleared first so that with withOffset false the graph receives no offset image, not the
        // one from an earlier request.
        d.offsetImage.reset();
        if (withOffset) {
            auto img = PhaseImage::create(w, h);
            for (size_t i = 0; i < w * h; ++i) img->data[i].value = offsetAt(i, f);
            d.offsetImage = img;
        }
        d.referenceTemperature = referenceTemperature;
        d.temperatureCoefficient = coefficient;
        d.modulationFrequency = f;
        return 0;
    }};
    FakeProvider<PhaseErrorLUTData> lutProvider{[this](unsigned int f, PhaseErrorLUTData& d) {
        log.push_back("lut@" + std::to_string(f));
        d.lut.reset();
        d.size = 0;
        // Returning -2 with a null table and size 0 is how
        // FrequencyChangeRefetchesCalibrationAndRescalesDistance runs with no table.
        if (!withTable) return -2;
        d.lut = std::make_unique<unsigned short[]>(256);
        for (size_t k = 0; k < 256; ++k) d.lut[k] = tableEntry(k, f);
        d.size = 256;
        return 0;
    }};

    // The raw phase (radians) that the sensor would see for a true distance, found by
    // undoing the three corrections: temperature, offset, then the table.
    double rawPhase(double mm, size_t pixel, unsigned int f, float celsius) const {
        const double trueCounts = truePhase(mm, f) * 65536.0 / (2.0 * M_PI);
        // Temperature drift as a phase: (celsius - reference) * coefficient is in mm. Example: 6
        // degrees * 22 = 132 mm, which at 10 MHz is about 0.0553 rad, or 577 counts after the
        // rounding below.
        double drift = std::fmod((celsius - referenceTemperature) * coefficient * 4.0 * M_PI * f / kC, 2.0 * M_PI);
        // fmod keeps the sign, so a temperature below the reference would give a negative drift;
        // this moves it back into [0, 2*pi).
        if (drift < 0) drift += 2.0 * M_PI;
        const double cT = std::round(drift * 65535.0 / (2.0 * M_PI));
        // The offset and temperature counts are added back, with the sum wrapped to 16 bits.
        const double target = std::fmod(trueCounts + (withOffset ? offsetAt(pixel, f) : 0) + cT, 65536.0);
        double p = target;
        // The table is modelled as indexed by the top 8 bits of the raw phase itself, so the raw
        // value p solves p = target + table(p). Each of the 8 passes looks up the entry at the
        // current p and recomputes; for example p = 40000 reads entry 40000 * 256 >> 16 = 156.
        for (int it = 0; withTable && it < 8; ++it) {
            const auto idx = (static_cast<uint32_t>(std::lround(p)) & 0xFFFF) * 256u >> 16;
            p = std::fmod(target + tableEntry(idx, f), 65536.0);
        }
        return p * 2.0 * M_PI / 65536.0;
    }
};

}  // namespace

TEST(DistAmpGraph, ControlTable) {
    GraphRig rig;
    struct Case {
        ControlID id;
        int set, expectGet;
    };
    // Boolean controls store any nonzero value as 1, so 5, -3 and 7 read back as 1.
    const Case handled[] = {
        {ControlID::MODULATION_FREQUENCY_HZ, 20000000, 20000000},
        {ControlID::ENABLE_DCS_ROLLING_MODE, 5, 1},
        {ControlID::ENABLE_DCS_ROLLING_MODE, 0, 0},
        {ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, 0, 0},
        {ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, -3, 1},
        {ControlID::ENABLE_PHASE_ERROR_COMPENSATION, 0, 0},
        {ControlID::ENABLE_PHASE_ERROR_COMPENSATION, 1, 1},
        {ControlID::ENABLE_TEMPERATURE_COMPENSATION, 0, 0},
        {ControlID::ENABLE_TEMPERATURE_COMPENSATION, 7, 1},
    };
    for (const auto& c : handled) {
        EXPECT_EQ(rig.graph.setControl(c.id, c.set), 0) << static_cast<int>(c.id);
        int v = -99;
        EXPECT_EQ(rig.graph.getControl(c.id, v), 0) << static_cast<int>(c.id);
        EXPECT_EQ(v, c.expectGet) << static_cast<int>(c.id);
    }
    // Controls the graph does not handle, including a value outside the enum, return -1 and must
    // leave the output argument untouched at -99.
    for (ControlID id :
         {ControlID::GAIN, ControlID::ACQUISITION_MODE, ControlID::EXPOSURE_US, ControlID::ENABLE_HDR_ROLLING_MODE,
          ControlID::MIN_AMPLITUDE, kova::SHUTTER_TRIGGER, static_cast<ControlID>(200)}) {
        EXPECT_EQ(rig.graph.setControl(id, 1), -1) << static_cast<int>(id);
        int v = -99;
        EXPECT_EQ(rig.graph.getControl(id, v), -1) << static_cast<int>(id);
        EXPECT_EQ(v, -99) << static_cast<int>(id);
    }
}

TEST(DistAmpGraph, DefaultsAfterConstruction) {
    GraphRig rig(12000000);
    struct Case {
        ControlID id;
        int value;
    };
    // Frequency comes from the constructor; rolling mode starts off and all three compensations
    // start on.
    for (const auto& c :
         {Case{ControlID::MODULATION_FREQUENCY_HZ, 12000000}, Case{ControlID::ENABLE_DCS_ROLLING_MODE, 0},
          Case{ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, 1}, Case{ControlID::ENABLE_PHASE_ERROR_COMPENSATION, 1},
          Case{ControlID::ENABLE_TEMPERATURE_COMPENSATION, 1}}) {
        int v = -1;
        EXPECT_EQ(rig.graph.getControl(c.id, v), 0);
        EXPECT_EQ(v, c.value) << static_cast<int>(c.id);
    }
    EXPECT_STREQ(rig.graph.getPhaseSource()->owner->getName(), "Phase Offset Comp.");
    EXPECT_STREQ(rig.graph.getDistanceSource()->owner->getName(), "Phase to Dist.");
    EXPECT_STREQ(rig.graph.getAmplitudeSource()->owner->getName(), "Amplitude");
    // The subtractions are reachable only through the DCS sources they listen to.
    auto listenerStage = [&](int k) {
        // This assumes the first listener on each DCS source is an input of a subtract stage; DCS3
        // and DCS1 share one stage, and DCS2 and DCS0 the other.
        return static_cast<Input<U16Image>*>(rig.dcs[k].listeners[0])->stage->getName();
    };
    EXPECT_STREQ(listenerStage(3), "Subtract (DCS3 - DCS1)");
    EXPECT_STREQ(listenerStage(1), "Subtract (DCS3 - DCS1)");
    EXPECT_STREQ(listenerStage(2), "Subtract (DCS2 - DCS0)");
    EXPECT_STREQ(listenerStage(0), "Subtract (DCS2 - DCS0)");
}

TEST(DistAmpGraph, RollingOffGivesOneOutputPerSet) {
    GraphRig rig;
    for (int set = 1; set <= 3; ++set) {
        for (int k = 0; k < 3; ++k) rig.send(k, filledImage<unsigned short>(4, 2, 2048));
        EXPECT_EQ(rig.distance.count, set - 1);
        rig.send(3, filledImage<unsigned short>(4, 2, 2048));
        EXPECT_EQ(rig.distance.count, set);
        EXPECT_EQ(rig.amplitude.count, set);
        EXPECT_EQ(rig.phase.count, set);
    }
    // A repeated image of one DCS does not complete a set.
    rig.send(3, filledImage<unsigned short>(4, 2, 2048));
    // After three full sets, a second DCS3 with no new DCS0 to DCS2 leaves the count at 3.
    rig.send(3, filledImage<unsigned short>(4, 2, 2048));
    EXPECT_EQ(rig.distance.count, 3);
}

TEST(DistAmpGraph, RollingOnGivesOneOutputPerImageWithKeptPartners) {
    GraphRig rig;
    EXPECT_EQ(rig.graph.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 1), 0);
    rig.sendUniform(0, 0);
    EXPECT_EQ(rig.distance.count, 1);
    EXPECT_EQ(rig.amplitude.count, 1);
    // DCS2 - DCS0 = 600 with DCS3 - DCS1 = 0 kept: amplitude 300.
    rig.send(2, filledImage<unsigned short>(4, 2, 2648));
    EXPECT_EQ(rig.distance.count, 2);
    EXPECT_EQ(rig.amplitude.last()->data[0], 300);
    // DCS3 - DCS1 = 800 with the kept 600: amplitude 500.
    rig.send(3, filledImage<unsigned short>(4, 2, 2848));
    EXPECT_EQ(rig.amplitude.last()->data[0], 500);
    // Each image now gives one output, so the two sends here bring the count from 3 to 5.
    rig.send(0, filledImage<unsigned short>(4, 2, 2048));
    rig.send(1, filledImage<unsigned short>(4, 2, 2048));
    EXPECT_EQ(rig.distance.count, 5);
    EXPECT_EQ(rig.amplitude.count, 5);
}

TEST(DistAmpGraph, SwitchingRollingOffNeedsAFreshSet) {
    GraphRig rig;
    rig.graph.setRollingMode(true);
    rig.sendUniform(100, 0);
    ASSERT_EQ(rig.distance.count, 1);
    rig.graph.setRollingMode(false);
    int v = -1;
    rig.graph.getControl(ControlID::ENABLE_DCS_ROLLING_MODE, v);
    EXPECT_EQ(v, 0);
    // Turning rolling mode off drops the kept images, so DCS0 to DCS2 give nothing until DCS3
    // completes a fresh set.
    for (int k = 0; k < 3; ++k) {
        rig.send(k, filledImage<unsigned short>(4, 2, 2048));
        EXPECT_EQ(rig.distance.count, 1) << "DCS" << k;
    }
    rig.send(3, filledImage<unsigned short>(4, 2, 2048));
    EXPECT_EQ(rig.distance.count, 2);
}

TEST(DistAmpGraph, SwitchingRollingOffAndOnAgainNeedsAFreshSet) {
    GraphRig rig;
    rig.graph.setRollingMode(true);
    rig.sendUniform(100, 0);
    rig.graph.setRollingMode(false);
    rig.graph.setRollingMode(true);
    // Switching off and on again also empties the kept images, so the first output again needs all
    // four; after that, a lone DCS1 gives one.
    for (int k = 0; k < 3; ++k) rig.send(k, filledImage<unsigned short>(4, 2, 2048));
    EXPECT_EQ(rig.distance.count, 1);
    rig.send(3, filledImage<unsigned short>(4, 2, 2048));
    EXPECT_EQ(rig.distance.count, 2);
    rig.send(1, filledImage<unsigned short>(4, 2, 2048));
    EXPECT_EQ(rig.distance.count, 3);
}

TEST(DistAmpGraph, NoDistanceBeforeTheFirstTemperature) {
    Source<U16Image> dcs[4];
    Source<float> temperature;
    DCS2DistAmpGraph graph(k10MHz);
    Source<U16Image>* sources[4] = {&dcs[0], &dcs[1], &dcs[2], &dcs[3]};
    graph.connect(sources, &temperature);
    CountingSink<U16Image> distance(graph.getDistanceSource());
    CountingSink<U16Image> amplitude(graph.getAmplitudeSource());
    // Amplitude does not wait for temperature, but distance does: the complete set gives amplitude
    // at once, and its distance appears only when the temperature below arrives.
    for (auto& s : dcs) publish(s, filledImage<unsigned short>(2, 2, 2048));
    EXPECT_EQ(amplitude.count, 1);
    EXPECT_EQ(distance.count, 0);
    publish(temperature, std::make_shared<float>(30.0f));
    EXPECT_EQ(distance.count, 1);
}

TEST(DistAmpGraph, MismatchedDcsSizesProduceNothingAndTheNextSetWorks) {
    GraphRig rig;
    // DCS3 is 2x4 against 4x2; the pixel count matches but the shape does not, and the set is
    // dropped with no output on either sink.
    rig.sendSet({filledImage<unsigned short>(4, 2, 2048), filledImage<unsigned short>(4, 2, 2048),
                 filledImage<unsigned short>(4, 2, 2048), filledImage<unsigned short>(2, 4, 2048)});
    EXPECT_EQ(rig.distance.count, 0);
    EXPECT_EQ(rig.amplitude.count, 0);
    rig.sendUniform(0, 500);
    EXPECT_EQ(rig.distance.count, 1);
}

TEST(DistAmpGraph, NullDcsArrayIsRefusedWithAnError) {
    LogCapture log;
    DCS2DistAmpGraph graph(k10MHz);
    // No exception is expected; the only sign of the refusal is the logged error.
    graph.connect(nullptr, nullptr);
    EXPECT_TRUE(log.contains("no DCS sources", tpx::platform::ERROR));
}

TEST(DistAmpGraph, PhaseAndDistanceFollowTheChain) {
    // Without calibration: x = 1000, y = 1000 is CORDIC phase 8190.
    GraphRig rig;
    rig.sendUniform(1000, 1000);
    EXPECT_EQ(rig.phase.last()->data[0].value, 8190);
    EXPECT_EQ(rig.distance.last()->data[0], refDistance(8190, k10MHz));
    EXPECT_EQ(rig.amplitude.last()->data[0], 707);
}

TEST(DistAmpGraph, FrequencyChangeRefetchesCalibrationAndRescalesDistance) {
    PhaseCalibration cal;
    cal.withTable = false;
    cal.coefficient = 0.0f;
    GraphRig rig(k10MHz);
    // Building the graph requests calibration for its frequency: offset, then table, then offset
    // again. The table request fails here, and a coefficient of 0 makes temperature add nothing.
    EXPECT_EQ(cal.log, (std::vector<std::string>{"offset@10000000", "lut@10000000", "offset@10000000"}));
    cal.log.clear();

    // x = 1000, y = 0 is raw phase 0, so the phase output is minus the offset.
    rig.sendUniform(1000, 0, cal.w, cal.h);
    // Raw phase 0 minus offset 400 wraps to 65136; at 20 MHz the offset is 500, giving 65036.
    const unsigned short p10 = static_cast<unsigned short>(0 - PhaseCalibration::offsetAt(0, k10MHz));
    EXPECT_EQ(rig.phase.last()->data[0].value, p10);
    EXPECT_EQ(rig.distance.last()->data[0], refDistance(p10, k10MHz));

    EXPECT_EQ(rig.graph.setControl(ControlID::MODULATION_FREQUENCY_HZ, k20MHz), 0);
    // Order of the stages: distance scale, phase offset, phase error table, temperature.
    EXPECT_EQ(cal.log, (std::vector<std::string>{"offset@20000000", "lut@20000000", "offset@20000000"}));
    rig.sendUniform(1000, 0, cal.w, cal.h);
    const unsigned short p20 = static_cast<unsigned short>(0 - PhaseCalibration::offsetAt(0, k20MHz));
    EXPECT_NE(p10, p20);
    EXPECT_EQ(rig.phase.last()->data[0].value, p20);
    EXPECT_EQ(rig.distance.last()->data[0], refDistance(p20, k20MHz));
    // Half the scale: a full turn is 7494 mm.
    rig.sendUniform(1000, -1, cal.w, cal.h);
    EXPECT_LE(rig.distance.last()->data[0], 7494);
    EXPECT_GE(rig.distance.last()->data[0], 7400);
}

TEST(DistAmpGraph, RecoversRenderedDistancesWithoutCalibration) {
    for (unsigned int f : {k10MHz, k20MHz}) {
        const size_t w = 37, h = 9;  // odd width: vector body and scalar tail both matter
        const auto truth = distancesAcrossTheRange(w * h, f);
        std::vector<double> phases(truth.size());
        for (size_t i = 0; i < truth.size(); ++i) phases[i] = truePhase(truth[i], f);
        GraphRig rig(f);
        rig.sendSet(renderDcs(w, h, phases, 1000.0));
        ASSERT_EQ(rig.distance.count, 1);
        auto dist = rig.distance.last();
        auto amp = rig.amplitude.last();
        for (size_t i = 0; i < truth.size(); ++i) {
            // Allows 3 mm of error in distance and 2 in amplitude against a = 1000, with
            // wrap-around taken into account.
            EXPECT_LE(wrappedError(dist->data[i], truth[i], f), 3.0) << f << " Hz, " << truth[i] << " mm";
            EXPECT_NEAR(amp->data[i], 1000, 2) << f << " Hz, " << truth[i] << " mm";
        }
    }
}

TEST(DistAmpGraph, CompensationsUndoTheRenderedCalibrationErrors) {
    for (unsigned int f : {k10MHz, k20MHz}) {
        PhaseCalibration cal;
        const float celsius = 31.0f;
        const auto truth = distancesAcrossTheRange(cal.w * cal.h, f);
        std::vector<double> raw(truth.size());
        for (size_t i = 0; i < truth.size(); ++i) raw[i] = cal.rawPhase(truth[i], i, f, celsius);
        auto set = renderDcs(cal.w, cal.h, raw, 1200.0);

        // Every compensation on, then each one off: the one switched off costs accuracy.
        struct Case {
            ControlID off;
            double worstAtLeast;
        };
        // GAIN serves as a case with nothing switched off, because setControl refuses it with -1.
        // Turning off one compensation must cost at least 10 mm; for example, the temperature term
        // of 577 counts is about 132 mm at 10 MHz.
        const Case cases[] = {{ControlID::GAIN, 0.0},
                              {ControlID::ENABLE_PHASE_ERROR_COMPENSATION, 10.0},
                              {ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, 10.0},
                              {ControlID::ENABLE_TEMPERATURE_COMPENSATION, 10.0}};
        for (const auto& c : cases) {
            GraphRig rig(k10MHz, celsius);
            // The rig starts at 10 MHz and is switched to f, so calibration for f comes through
            // the refetch on a frequency change.
            rig.graph.setControl(ControlID::MODULATION_FREQUENCY_HZ, static_cast<int>(f));
            rig.graph.setControl(c.off, 0);  // GAIN is not handled: everything stays on
            rig.sendSet(set);
            ASSERT_EQ(rig.distance.count, 1);
            double worst = 0.0;
            for (size_t i = 0; i < truth.size(); ++i)
                worst = std::max(worst, wrappedError(rig.distance.last()->data[i], truth[i], f));
            if (c.off == ControlID::GAIN)
                EXPECT_LE(worst, 5.0) << f << " Hz";
            else
                EXPECT_GE(worst, c.worstAtLeast) << f << " Hz, control " << static_cast<int>(c.off);
        }
    }
}
