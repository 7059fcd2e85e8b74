// Test labels: unit kernels threading
// The one pass over the pixels gives the stage graph's bits: both are fed the same
// DCS images (random, and the values at the ends of every range) under each setting of
// the distance chain, and every output image of every frame is compared.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "camera/AppSinks.h"
#include "graphs/DistanceGraph.h"
#include "support/LogCapture.h"
#include "support/StageFixtures.h"

using kova::ControlID;
using stages_test::FakeProvider;
using U16Image = Image<unsigned short>;

namespace {

// The offset image is served at the frame size, not served at all, or served one column wider than
// the frame.
enum class Offsets { Present, Missing, OtherSize };

struct Calibration {
    // With 0, the table provider returns -2 instead of filling a table.
    size_t lutSize = 256;  // 0: no table
    Offsets offsets = Offsets::Present;
    // width and height are copied from the Case before Providers is built, so a Present offset
    // image matches the DCS frames.
    size_t width = 0;
    size_t height = 0;
};

// Serves the phase calibration the case asks for, for any frequency.
struct Providers {
    Calibration c;
    // The offset pixels follow i*7919+300, truncated to 16 bits, so neighbouring pixels differ.
    // The reference temperature, coefficient and frequency are filled in even when the image is
    // left out.
    FakeProvider<PhaseOffsetData> offset{[this](unsigned f, PhaseOffsetData& d) {
        if (c.offsets != Offsets::Missing) {
            const size_t w = c.offsets == Offsets::OtherSize ? c.width + 1 : c.width;
            auto img = Image<PhaseType<unsigned short>>::create(w, c.height);
            for (size_t i = 0; i < img->pixelCount(); ++i)
                img->data[i].value = static_cast<unsigned short>(i * 7919u + 300u);
            d.offsetImage = img;
        }
        d.referenceTemperature = 30.0f;
        d.temperatureCoefficient = 22.0f;
        d.modulationFrequency = f;
        return 0;
    }};
    // The table holds three sine periods of amplitude 900 around 1000, so its entries run from
    // about 100 to 1900 across the table.
    FakeProvider<PhaseErrorLUTData> lut{[this](unsigned, PhaseErrorLUTData& d) {
        if (c.lutSize == 0) return -2;
        d.size = c.lutSize;
        d.lut = std::make_unique<unsigned short[]>(d.size);
        for (size_t i = 0; i < d.size; ++i)
            d.lut[i] = static_cast<unsigned short>(
                900.0 * std::sin(6.2831853 * 3.0 * static_cast<double>(i) / static_cast<double>(d.size)) + 1000.0);
        return 0;
    }};
    explicit Providers(Calibration cal) : c(cal) {}
};

// A distance graph as a pipeline wires it, with its own DCS and temperature sources
// and the application's sink.
struct Rig {
    // Each Rig has its own sources, so the fused rig and the stage-graph rig are fed the same
    // images in lockstep without sharing listeners.
    Source<U16Image> dcs[4];
    Source<float> temperature;
    DistanceGraph graph;
    DistAmpSink<4> sink;
    std::vector<std::vector<unsigned short>> frames;  // distance, amplitude, phase of each

    explicit Rig(bool fused) {
        Source<U16Image>* d[4] = {&dcs[0], &dcs[1], &dcs[2], &dcs[3]};
        // Fused processing is switched off before connect, so the graph is wired without the pass
        // from the start; fused rigs keep the default, which reads back as 1.
        if (!fused) graph.setControl(ControlID::FUSED_PROCESSING_ENABLE, 0);
        graph.connect(d, &temperature);
        // The sink waits on the distance, amplitude and phase outputs and on the four raw DCS
        // images.
        sink.distanceInput.registerDependency(graph.getDistanceSource());
        sink.amplitudeInput.registerDependency(graph.getAmplitudeSource());
        for (size_t i = 0; i < 4; ++i) sink.dcsInputs[i].registerDependency(&dcs[i]);
        sink.phaseInput.registerDependency(graph.getPhaseSource());
    }

    void publishTemperature(float t) {
        // Clearing frameReady before the publish lets record() tell whether this very publish
        // completed a frame.
        sink.frameReady = false;
        temperature.output = std::make_shared<float>(t);
        temperature.notifyListeners();
        record();
    }

    void publish(size_t k, const std::shared_ptr<U16Image>& img) {
        sink.frameReady = false;
        dcs[k].output = img;
        dcs[k].notifyListeners();
        record();
    }

    // The frame, when the sink fired.
    void record() {
        if (!sink.frameReady) return;
        // The planes are appended as distance, then amplitude, then phase, each of width*height
        // values; expectSameFrames uses this layout to name a mismatching index.
        std::vector<unsigned short> f = stages_test::pixels(*sink.distance);
        const auto a = stages_test::pixels(*sink.amplitude);
        const auto p = stages_test::pixels(*sink.phase);
        f.insert(f.end(), a.begin(), a.end());
        f.insert(f.end(), p.begin(), p.end());
        frames.push_back(std::move(f));
    }
};

// DCS images with every kind of pixel: ordinary 12-bit values, 0 and full scale in
// one image only, all four equal (no amplitude), and any 16-bit word.
std::vector<std::shared_ptr<U16Image>> dcsSet(size_t w, size_t h, std::mt19937& rng) {
    std::vector<std::shared_ptr<U16Image>> set;
    for (size_t k = 0; k < 4; ++k) set.push_back(U16Image::create(w, h));
    for (size_t i = 0; i < w * h; ++i) {
        // kind picks the pixel type, and 0 and 7 match no branch, so those pixels stay plain
        // random 12-bit samples. Every draw comes from the seeded rng, so the same seed gives the
        // same images every run.
        const unsigned kind = rng() % 8;
        const auto level = static_cast<unsigned short>(rng() % 4096);
        for (size_t k = 0; k < 4; ++k) {
            unsigned short v = static_cast<unsigned short>(rng() % 4096);
            if (kind == 1) v = level;                                       // low amplitude
            if (kind == 2) v = static_cast<unsigned short>(level + k % 2);  // almost none
            if (kind == 3) v = static_cast<unsigned short>(rng());          // beyond 12 bits
            if (kind == 4 && k == rng() % 4) v = 0;                         // zero DCS
            if (kind == 5 && k == rng() % 4) v = 4095;                      // saturated
            if (kind == 6) v = k == 0 ? 0 : 4095;                           // both codes
            set[k]->data[i] = v;
        }
    }
    return set;
}

struct Case {
    std::string name;
    std::vector<std::pair<ControlID, int>> controls;
    Calibration calibration;
    std::vector<float> temperatures = {41.5f};
    size_t width = 64;
    size_t height = 48;
};

// Runs both ways over a few frame sets (each DCS image on its own in rolling mode)
// and compares every frame.
void expectSameFrames(const Case& c) {
    SCOPED_TRACE(c.name);
    // The frame size goes into the calibration, so the offset images are built to match it, or one
    // column wider for OtherSize.
    Calibration cal = c.calibration;
    cal.width = c.width;
    cal.height = c.height;
    // providers is declared before both rigs, so it outlives them.
    Providers providers(cal);
    LogCapture log;
    Rig fused(true);
    Rig graph(false);
    for (Rig* r : {&fused, &graph}) {
        for (const auto& [id, value] : c.controls) ASSERT_EQ(r->graph.setControl(id, value), 0);
    }
    // Case controls never include FUSED_PROCESSING_ENABLE, so each rig keeps the way it was built
    // with.
    ASSERT_TRUE(fused.graph.usesFusedPass());
    ASSERT_FALSE(graph.graph.usesFusedPass());
    // Every case uses seed 17, so every case is fed the same four DCS sets.
    std::mt19937 rng(17);
    for (size_t s = 0; s < 4; ++s) {
        const auto set = dcsSet(c.width, c.height, rng);
        // Temperatures cycle by set: with four entries each set gets its own, and with one entry
        // all sets share 41.5.
        const float t = c.temperatures[s % c.temperatures.size()];
        fused.publishTemperature(t);
        graph.publishTemperature(t);
        // Both rigs get the same image objects one at a time. In rolling mode, each image after
        // the first full set can give a frame; otherwise only the fourth image does.
        for (size_t k = 0; k < 4; ++k) {
            fused.publish(k, set[k]);
            graph.publish(k, set[k]);
        }
    }
    // At least one frame must exist, or the comparison below would find nothing to compare.
    ASSERT_FALSE(graph.frames.empty());
    ASSERT_EQ(fused.frames.size(), graph.frames.size());
    for (size_t f = 0; f < graph.frames.size(); ++f) {
        const auto& a = fused.frames[f];
        const auto& b = graph.frames[f];
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // n is the size of one plane: an index below n is a distance value, below 2n an
            // amplitude value, and otherwise a phase value.
            const size_t n = c.width * c.height;
            ASSERT_EQ(a[i], b[i]) << "frame " << f << ", "
                                  << (i < n       ? "distance"
                                      : i < 2 * n ? "amplitude"
                                                  : "phase")
                                  << " pixel " << i % n;
        }
    }
}

TEST(FusedDistance, EveryCompensationSwitchAndMinimumAmplitude) {
    // The loops give 2*2*2*4*2 = 64 combinations, with the minimum amplitude running from 0 up to
    // the largest 16-bit value.
    for (int offset : {0, 1}) {
        for (int error : {0, 1}) {
            for (int temperature : {0, 1}) {
                for (int minimum : {0, 100, 4095, 65535}) {
                    for (int rolling : {0, 1}) {
                        Case c;
                        c.name = "offset " + std::to_string(offset) + " error " + std::to_string(error) +
                                 " temperature " + std::to_string(temperature) + " minimum " + std::to_string(minimum) +
                                 " rolling " + std::to_string(rolling);
                        c.controls = {{ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, offset},
                                      {ControlID::ENABLE_PHASE_ERROR_COMPENSATION, error},
                                      {ControlID::ENABLE_TEMPERATURE_COMPENSATION, temperature},
                                      {ControlID::MIN_AMPLITUDE, minimum},
                                      {ControlID::ENABLE_DCS_ROLLING_MODE, rolling}};
                        expectSameFrames(c);
                    }
                }
            }
        }
    }
}

TEST(FusedDistance, CalibrationFrequencyTemperatureAndSize) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The fields are given in order: name, controls, calibration {table size, offsets},
    // temperatures, width and height.
    const std::vector<Case> cases = {
        // A table of 256 entries corrects by the phase's top byte; others need the full map.
        {"table of 1000 entries", {}, {1000, Offsets::Present}},
        {"table of 64 entries", {}, {64, Offsets::Present}},
        {"no table", {}, {0, Offsets::Present}},
        {"no offset image", {}, {256, Offsets::Missing}},
        {"offset image of another size", {}, {256, Offsets::OtherSize}},
        {"interpolated frequency", {{ControlID::MODULATION_FREQUENCY_HZ, 12345678}}, {}},
        {"frequency with clamped distances", {{ControlID::MODULATION_FREQUENCY_HZ, 2000000}}, {}},
        {"high frequency", {{ControlID::MODULATION_FREQUENCY_HZ, 100000000}}, {}},
        {"temperatures that change", {}, {}, {-40.0f, 41.5f, 125.0f, 30.0f}},
        {"temperature without a phase", {}, {}, {nan, inf, 41.5f}},
        {"one pixel", {}, {}, {41.5f}, 1, 1},
        {"rows narrower than a vector", {}, {}, {41.5f}, 3, 5},
        {"image of a chip", {}, {}, {41.5f}, 320, 240},
        {"image of the other chip", {}, {}, {41.5f}, 640, 480},
    };
    for (const Case& c : cases) expectSameFrames(c);
}

// With filters on, the pass hands raw distance and amplitude to the filter graph.
TEST(FusedDistance, FiltersRunAfterThePass) {
    // Only filter controls change here; the calibration is the default table of 256 entries with
    // offsets present.
    const std::vector<Case> cases = {
        {"median", {{ControlID::MEDIAN_FILTER_ENABLE, 1}}, {}},
        {"average and temporal", {{ControlID::AVERAGE_FILTER_ENABLE, 1}, {ControlID::TEMPORAL_FILTER_ENABLE, 1}}, {}},
        {"kalman", {{ControlID::KALMAN_FILTER_ENABLE, 1}, {ControlID::MIN_AMPLITUDE, 300}}, {}},
        {"edge", {{ControlID::EDGE_FILTER_ENABLE, 1}, {ControlID::EDGE_FILTER_THRESHOLD, 50}}, {}},
        {"interference with latching",
         {{ControlID::INTERFERENCE_DETECTION_ENABLE, 1},
          {ControlID::INTERFERENCE_DETECTION_THRESHOLD, 800},
          {ControlID::INTERFERENCE_ENABLE_LATCHING, 1}},
         {}},
        {"latch without interference", {{ControlID::INTERFERENCE_ENABLE_LATCHING, 1}}, {}},
        {"everything in rolling mode",
         {{ControlID::MEDIAN_FILTER_ENABLE, 1},
          {ControlID::AVERAGE_FILTER_ENABLE, 1},
          {ControlID::TEMPORAL_FILTER_ENABLE, 1},
          {ControlID::KALMAN_FILTER_ENABLE, 1},
          {ControlID::EDGE_FILTER_ENABLE, 1},
          {ControlID::INTERFERENCE_DETECTION_ENABLE, 1},
          {ControlID::ENABLE_DCS_ROLLING_MODE, 1}},
         {}},
    };
    for (const Case& c : cases) expectSameFrames(c);
}

// However many threads share a frame, the frame is the same.
TEST(FusedDistance, ThreadCountDoesNotChangeAFrame) {
    // 0 lets the graph choose the count; the frames are 640x480 so that several threads can share
    // one.
    for (int threads : {0, 1, 2, 4, 8}) {
        Case c;
        c.name = "threads " + std::to_string(threads);
        c.controls = {{ControlID::PROCESSING_THREADS, threads}};
        c.width = 640;
        c.height = 480;
        expectSameFrames(c);
    }
}

TEST(FusedDistance, ControlsReadBackAndRefuseBadThreadCounts) {
    Providers providers({});
    LogCapture log;
    Rig rig(true);
    int v = -1;
    // The defaults are fused on and a thread count of 0, which resolves to between 1 and 4
    // threads.
    ASSERT_EQ(rig.graph.getControl(ControlID::FUSED_PROCESSING_ENABLE, v), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(rig.graph.getControl(ControlID::PROCESSING_THREADS, v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_GE(rig.graph.threadCount(), 1u);
    EXPECT_LE(rig.graph.threadCount(), 4u);
    ASSERT_EQ(rig.graph.setControl(ControlID::FUSED_PROCESSING_ENABLE, 0), 0);
    EXPECT_FALSE(rig.graph.usesFusedPass());
    // Any non-zero value switches the pass on and reads back as 1.
    ASSERT_EQ(rig.graph.setControl(ControlID::FUSED_PROCESSING_ENABLE, 5), 0);
    ASSERT_EQ(rig.graph.getControl(ControlID::FUSED_PROCESSING_ENABLE, v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(rig.graph.usesFusedPass());
    // Each refused count returns -22 and logs one error naming the value; log.clear() stops
    // messages from earlier values from matching.
    for (int bad : {-1, 9, 1000}) {
        log.clear();
        EXPECT_EQ(rig.graph.setControl(ControlID::PROCESSING_THREADS, bad), -22);
        EXPECT_TRUE(log.contains("Processing threads must be 0 (one per core up to 4) to 8, not " + std::to_string(bad),
                                 tpx::platform::ERROR))
            << log.dump();
    }
    // An explicit count is used as given.
    ASSERT_EQ(rig.graph.setControl(ControlID::PROCESSING_THREADS, 3), 0);
    ASSERT_EQ(rig.graph.getControl(ControlID::PROCESSING_THREADS, v), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(rig.graph.threadCount(), 3u);
}

// Switching ways between frames loses nothing: each frame is the one the way in use
// would give on its own.
TEST(FusedDistance, SwitchingWaysBetweenFrames) {
    // Only the fused rig is sent FUSED_PROCESSING_ENABLE. The graph rig never uses the pass and
    // serves as the reference for every frame.
    Providers providers({});
    LogCapture log;
    Rig fused(true);
    Rig graph(false);
    std::mt19937 rng(5);
    const std::pair<ControlID, int> changes[] = {
        {ControlID::FUSED_PROCESSING_ENABLE, 0}, {ControlID::FUSED_PROCESSING_ENABLE, 1},
        {ControlID::MEDIAN_FILTER_ENABLE, 1},    {ControlID::MEDIAN_FILTER_ENABLE, 0},
        {ControlID::FUSED_PROCESSING_ENABLE, 0}, {ControlID::INTERFERENCE_DETECTION_ENABLE, 1},
        {ControlID::FUSED_PROCESSING_ENABLE, 1}, {ControlID::INTERFERENCE_DETECTION_ENABLE, 0},
    };
    for (const auto& [id, value] : changes) {
        ASSERT_EQ(fused.graph.setControl(id, value), 0);
        if (id != ControlID::FUSED_PROCESSING_ENABLE) {
            ASSERT_EQ(graph.graph.setControl(id, value), 0);
        }
        // Fresh 16x12 images follow every change, and rolling mode stays off, so each change
        // yields one frame per rig.
        const auto set = dcsSet(16, 12, rng);
        for (Rig* r : {&fused, &graph}) {
            r->publishTemperature(41.5f);
            for (size_t k = 0; k < 4; ++k) r->publish(k, set[k]);
        }
    }
    ASSERT_EQ(graph.frames.size(), std::size(changes));
    EXPECT_EQ(fused.frames, graph.frames);
}

}  // namespace
