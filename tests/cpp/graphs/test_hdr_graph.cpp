/*
 * Tests DCS12To4HDRGraph, which takes twelve DCS images (four for each of three exposures) and
 * publishes four stitched DCS images. The wiring is read through the framework's stage and
 * listener tables: construction order and names, the edges between the subtract, amplitude,
 * saturation, error, selection and stitch stages, and the order in which each raw DCS source
 * notifies them. Rendered exposures with a chosen amplitude and clipping per pixel then check
 * which exposure each stitched pixel is taken from. Further tests cover when sets are published
 * with and without rolling mode, dropping a set whose exposures differ in size, and the one
 * control the graph handles.
 */
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphs/DCS12To4HDRGraph.h"
#include "support/LogCapture.h"
#include "support/StageFixtures.h"

using namespace stages_test;
using kova::ControlID;
using tpx::platform::ERROR;

namespace {

using U16Image = Image<unsigned short>;
using ExposureImages = std::array<std::shared_ptr<U16Image>, 4>;

// ---- wiring, seen through the framework's own tables ----------------------------

// The stages constructed while `build` ran, in construction order.
template <typename F>
std::vector<StageBase*> stagesBuiltBy(F&& build) {
    // Stage ids come from a running counter, so the ids given out while build ran form the range
    // [first, end). Sorting by id restores construction order, whatever order stageTable holds the
    // stages in.
    const uint64_t first = StageBase::id_count;
    build();
    const uint64_t end = StageBase::id_count;
    std::vector<StageBase*> out;
    for (StageBase* s : StageBase::stageTable) {
        // Null table slots are skipped.
        if (s && s->id >= first && s->id < end) out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](StageBase* a, StageBase* b) { return a->id < b->id; });
    return out;
}

// "stage name/input index" of every listener of `src`, in notification order.
std::vector<std::string> listenersOf(const SourceBase& src, const std::vector<StageBase*>& stages) {
    std::vector<std::string> out;
    // Each listener is matched to the stage input that is the same object; listeners outside
    // `stages`, such as a test sink, show as "?".
    for (size_t l = 0; l < src.listenerCount; ++l) {
        std::string where = "?";
        for (StageBase* s : stages) {
            for (size_t k = 0; k < s->inputCount; ++k) {
                if (s->inputs[k] == src.listeners[l]) {
                    where = s->getName();
                    where += "/";
                    where += std::to_string(k);
                }
            }
        }
        out.push_back(where);
    }
    return out;
}

// Precondition: s must derive from SourceBase.
const SourceBase& asSource(StageBase* s) { return *dynamic_cast<SourceBase*>(s); }

struct HdrGraphRig {
    Source<U16Image> dcs[12];
    std::unique_ptr<DCS12To4HDRGraph> graph;
    std::vector<StageBase*> stages;
    CountingSink<U16Image> out[4];

    HdrGraphRig() {
        // The graph is built inside stagesBuiltBy so that exactly its stages are captured; the
        // unique_ptr lets that construction happen in the lambda.
        stages = stagesBuiltBy([&] { graph = std::make_unique<DCS12To4HDRGraph>(); });
        Source<U16Image>* sources[12];
        for (int i = 0; i < 12; ++i) sources[i] = &dcs[i];
        graph->connect(sources);
        // One counting sink is attached to each stitched output.
        for (int d = 0; d < 4; ++d) out[d].registerDependency(graph->getDCSSource(d));
    }
    void sendExposure(int e, const ExposureImages& images) {
        // Exposure e owns sources 4e to 4e+3, published DCS0 to DCS3 in turn.
        for (int j = 0; j < 4; ++j) publish(dcs[4 * e + j], images[j]);
    }
    // Stitched sets so far; the four outputs always move together.
    int sets() const {
        for (int d = 1; d < 4; ++d) EXPECT_EQ(out[d].count, out[0].count) << "stitched DCS " << d;
        return out[0].count;
    }
};

TEST(HdrGraph, StagesAreBuiltInOrderWithTheirNames) {
    HdrGraphRig rig;
    std::vector<std::string> names;
    for (StageBase* s : rig.stages) names.push_back(s->getName());
    // There are twenty stages: indexes 0-5 are subtracts, 6-8 amplitudes, 9-11 saturation masks,
    // 12-14 error appliers, 15 the selection mask and 16-19 the stitchers. The next test relies on
    // this order.
    const std::vector<std::string> expected = {
        "Subtract (DCS2-0)",  "Subtract (DCS3-1)", "Subtract (DCS6-4)",   "Subtract (DCS7-5)",   "Subtract (DCS10-8)",
        "Subtract (DCS11-9)", "Amplitude (HDR1)",  "Amplitude (HDR2)",    "Amplitude (HDR3)",    "Sat. Mask (HDR1)",
        "Sat. Mask (HDR2)",   "Sat. Mask (HDR3)",  "Apply Errors (HDR1)", "Apply Errors (HDR2)", "Apply Errors (HDR3)",
        "HDRSelectionMask",   "Stitch (sDCS0)",    "Stitch (sDCS1)",      "Stitch (sDCS2)",      "Stitch (sDCS3)"};
    EXPECT_EQ(names, expected);
}

TEST(HdrGraph, InternalEdgesAndTheirNotificationOrder) {
    HdrGraphRig rig;
    ASSERT_EQ(rig.stages.size(), 20u);
    auto listeners = [&](size_t stage) { return listenersOf(asSource(rig.stages[stage]), rig.stages); };
    using V = std::vector<std::string>;
    for (int e = 0; e < 3; ++e) {
        SCOPED_TRACE(e);
        const std::string hdr = std::to_string(e + 1);
        // DCS(4e+2) - DCS(4e) is the amplitude's second input, DCS(4e+3) - DCS(4e+1) its first.
        EXPECT_EQ(listeners(2 * e), V{"Amplitude (HDR" + hdr + ")/1"});
        EXPECT_EQ(listeners(2 * e + 1), V{"Amplitude (HDR" + hdr + ")/0"});
        // Each exposure's amplitude feeds input 0 of its error stage and its saturation mask feeds
        // input 1; each error stage feeds selection input e.
        EXPECT_EQ(listeners(6 + e), V{"Apply Errors (HDR" + hdr + ")/0"});
        EXPECT_EQ(listeners(9 + e), V{"Apply Errors (HDR" + hdr + ")/1"});
        EXPECT_EQ(listeners(12 + e), V{"HDRSelectionMask/" + std::to_string(e)});
    }
    // The selection mask feeds input 0 of every stitcher, ahead of the exposure images on inputs 1
    // to 3.
    EXPECT_EQ(listeners(15), (V{"Stitch (sDCS0)/0", "Stitch (sDCS1)/0", "Stitch (sDCS2)/0", "Stitch (sDCS3)/0"}));
}

TEST(HdrGraph, EachDcsSourceFeedsSubtractThenMaskThenStitch) {
    HdrGraphRig rig;
    for (int e = 0; e < 3; ++e) {
        const std::string hdr = std::to_string(e + 1);
        const std::string even = "Subtract (DCS" + std::to_string(4 * e + 2) + "-" + std::to_string(4 * e) + ")";
        const std::string odd = "Subtract (DCS" + std::to_string(4 * e + 3) + "-" + std::to_string(4 * e + 1) + ")";
        for (int d = 0; d < 4; ++d) {
            const int i = 4 * e + d;
            SCOPED_TRACE(i);
            // Even DCS indexes go to the even subtract and odd ones to the odd subtract; DCS0 and
            // DCS1 of an exposure land on input 1 and DCS2 and DCS3 on input 0. For example, DCS5
            // (e=1, d=1) gives Subtract (DCS7-5)/1, Sat. Mask (HDR2)/1 and Stitch (sDCS1)/2.
            const std::string subtract = (d % 2 == 0 ? even : odd) + (d < 2 ? "/1" : "/0");
            const std::vector<std::string> expected = {
                subtract, "Sat. Mask (HDR" + hdr + ")/" + std::to_string(d),
                "Stitch (sDCS" + std::to_string(d) + ")/" + std::to_string(e + 1)};
            EXPECT_EQ(listenersOf(rig.dcs[i], rig.stages), expected);
        }
    }
}

TEST(HdrGraph, OnlyFourStitchedOutputs) {
    DCS12To4HDRGraph graph;
    // Indexes 0 to 3 are valid; 4 and the largest unsigned long both give null.
    for (unsigned long d = 0; d < 4; ++d) EXPECT_NE(graph.getDCSSource(d), nullptr);
    EXPECT_EQ(graph.getDCSSource(4), nullptr);
    EXPECT_EQ(graph.getDCSSource(~0ul), nullptr);
    LogCapture log;
    graph.connect(nullptr);
    EXPECT_TRUE(log.contains("no DCS sources", ERROR));
}

// ---- per-pixel selection -------------------------------------------------------

enum class Clip { none, full, zero };

struct Exposure {
    int amplitude;  // a multiple of 5, so the DCS differences are a 3-4-5 triangle
    Clip clip = Clip::none;
};

struct PixelCase {
    const char* what;
    Exposure e[3];
    int choice;
};

// The expected choices pass over any saturated or zero-sampled exposure and take the largest
// remaining amplitude. Ties go to the lower exposure, and with nothing usable or no signal,
// exposure 0 is taken.
const PixelCase kPixelCases[] = {
    {"300/900/2000, exposure 2 saturated", {{300}, {900}, {2000, Clip::full}}, 1},
    {"saturated in every exposure", {{300, Clip::full}, {900, Clip::full}, {2000, Clip::full}}, 0},
    {"tie between exposures 1 and 2", {{500}, {800}, {800}}, 1},
    {"tie between exposures 0 and 2", {{700}, {100}, {700}}, 0},
    {"largest valid amplitude", {{100}, {200}, {300}}, 2},
    {"zero sample beats a larger amplitude", {{2000, Clip::zero}, {10}, {5}}, 1},
    {"exposure 0 largest", {{1500}, {900}, {2000, Clip::full}}, 0},
    {"no signal anywhere", {{0}, {0}, {0}}, 0},
    {"only exposure 0 usable", {{100}, {1000, Clip::zero}, {2000, Clip::full}}, 0},
    {"zero sample in 0, full scale in 2", {{400, Clip::zero}, {300}, {1600, Clip::full}}, 1},
};
// There are ten cases, and pixel i shows case i % 10.
constexpr size_t kCaseCount = sizeof kPixelCases / sizeof kPixelCases[0];

// Exposure e's four DCS images, pixel i showing case i % kCaseCount. DCS2 - DCS0 and
// DCS3 - DCS1 are 6a/5 and 8a/5 (amplitude exactly a); a clip puts DCS3 at 4095 or
// DCS1 at 0. `tag` shifts the levels so images of different sets differ.
ExposureImages renderExposure(int e, size_t w, size_t h, int tag = 0) {
    ExposureImages set;
    for (auto& img : set) img = U16Image::create(w, h);
    for (size_t i = 0; i < w * h; ++i) {
        const Exposure& x = kPixelCases[i % kCaseCount].e[e];
        // For example, a=500 gives half 300 and y 800, so DCS2-DCS0 = 600 and DCS3-DCS1 = 800: the
        // legs of a 3-4-5 triangle with hypotenuse 1000 = 2a.
        const int half = 3 * x.amplitude / 5;
        const int y = 8 * x.amplitude / 5;
        // The 2e and e terms shift each exposure's levels, so an output sample shows which
        // exposure it came from; tag does the same across sets.
        const int c0 = 2048 + 2 * e + tag;
        int dcs1 = 2040 + e + tag - y / 2;
        // A full clip lifts DCS1 to 4095-y, so DCS3 lands exactly on 4095; for example, a=2000
        // gives y=3200, DCS1 895 and DCS3 4095.
        if (x.clip == Clip::full) dcs1 = 4095 - y;
        // A zero clip puts DCS1 at 0 and DCS3 at y, which keeps the difference.
        if (x.clip == Clip::zero) dcs1 = 0;
        const int values[4] = {c0 - half, dcs1, c0 + half, dcs1 + y};
        for (int d = 0; d < 4; ++d) set[d]->data[i] = static_cast<unsigned short>(values[d]);
    }
    return set;
}

TEST(HdrGraph, EveryPixelTakesAllFourSamplesOfItsChosenExposure) {
    // 37 pixels: every case in the vectorised body and in the scalar tail.
    for (size_t w : {kCaseCount, size_t{37}}) {
        SCOPED_TRACE(w);
        HdrGraphRig rig;
        ExposureImages in[3];
        for (int e = 0; e < 3; ++e) {
            in[e] = renderExposure(e, w, 1);
            rig.sendExposure(e, in[e]);
        }
        ASSERT_EQ(rig.sets(), 1);
        for (size_t i = 0; i < w; ++i) {
            const PixelCase& c = kPixelCases[i % kCaseCount];
            for (int d = 0; d < 4; ++d) {
                // All four stitched samples of a pixel must equal the chosen exposure's four
                // samples, never a mix of exposures.
                EXPECT_EQ(rig.out[d].last()->data[i], in[c.choice][d]->data[i])
                    << c.what << ": stitched DCS " << d << " at pixel " << i;
            }
        }
    }
}

TEST(HdrGraph, StitchedImagesAreNewPlainDcsImagesOfTheInputSize) {
    HdrGraphRig rig;
    ExposureImages in[3];
    for (int e = 0; e < 3; ++e) {
        in[e] = renderExposure(e, 5, 3);
        rig.sendExposure(e, in[e]);
    }
    ASSERT_EQ(rig.sets(), 1);
    for (int d = 0; d < 4; ++d) {
        auto img = rig.out[d].last();
        EXPECT_EQ(img->width, 5u);
        EXPECT_EQ(img->height, 3u);
        // Each output must be a new image, not one of the inputs passed through.
        for (const auto& set : in) EXPECT_NE(img, set[d]);
    }
}

// ---- rolling mode --------------------------------------------------------------

// Three pixels, one choosing each exposure; the tag marks the set an image came from.
const size_t kChooser[3] = {6, 2, 4};  // cases selecting exposure 0, 1 and 2

struct TaggedRig : HdrGraphRig {
    ExposureImages latest[3];
    void send(int e, int tag) {
        latest[e] = renderExposure(e, kCaseCount, 1, tag);
        sendExposure(e, latest[e]);
    }
    void sendSet(int tag) {
        for (int e = 0; e < 3; ++e) send(e, tag);
    }
    // The last stitched set came, pixel by pixel, from the latest images of each exposure.
    void expectLatest() {
        for (int e = 0; e < 3; ++e) {
            const size_t p = kChooser[e];
            // This guards kChooser against edits to kPixelCases.
            ASSERT_EQ(kPixelCases[p].choice, e);
            for (int d = 0; d < 4; ++d) {
                EXPECT_EQ(out[d].last()->data[p], latest[e][d]->data[p]) << "exposure " << e << " DCS " << d;
            }
        }
    }
};

TEST(HdrGraph, WithoutRollingModeOneStitchedSetPerTwelveImages) {
    TaggedRig rig;
    for (int set = 0; set < 3; ++set) {
        for (int e = 0; e < 3; ++e) {
            for (int j = 0; j < 4; ++j) {
                // Before each of the twelve images the count is still the previous set's, so only
                // the twelfth image publishes.
                EXPECT_EQ(rig.sets(), set) << "before DCS " << 4 * e + j;
                publish(rig.dcs[4 * e + j], renderExposure(e, kCaseCount, 1, set)[j]);
            }
            // Rendering again with the same tag gives the same values, which are recorded as what
            // the stitched set must contain.
            rig.latest[e] = renderExposure(e, kCaseCount, 1, set);
        }
        ASSERT_EQ(rig.sets(), set + 1);
        rig.expectLatest();
    }
}

TEST(HdrGraph, RollingModeGivesOneStitchedSetPerExposureAfterTheFirstFullSet) {
    TaggedRig rig;
    rig.graph->setRollingMode(true);
    EXPECT_TRUE(rig.graph->getRollingMode());
    // With rolling on from the start, all three exposures are still needed once, so nothing is
    // published after two.
    rig.send(0, 0);
    rig.send(1, 0);
    EXPECT_EQ(rig.sets(), 0);
    rig.send(2, 0);
    EXPECT_EQ(rig.sets(), 1);
    int expected = 1;
    for (int tag = 1; tag <= 2; ++tag) {
        for (int e = 0; e < 3; ++e) {
            // Three images of the exposure: nothing yet; the fourth completes it.
            const ExposureImages next = renderExposure(e, kCaseCount, 1, tag);
            for (int j = 0; j < 3; ++j) publish(rig.dcs[4 * e + j], next[j]);
            EXPECT_EQ(rig.sets(), expected);
            publish(rig.dcs[4 * e + 3], next[3]);
            rig.latest[e] = next;
            EXPECT_EQ(rig.sets(), ++expected);
            // The new exposure with the kept results of the other two, and the new
            // DCS3 of this exposure already in place.
            rig.expectLatest();
        }
    }
}

TEST(HdrGraph, SwitchingRollingModeOffNeedsAFreshFullSet) {
    TaggedRig rig;
    rig.graph->setRollingMode(true);
    rig.sendSet(0);
    ASSERT_EQ(rig.sets(), 1);
    // In rolling mode, one new exposure gives a second set.
    rig.send(0, 1);
    ASSERT_EQ(rig.sets(), 2);

    // Switching off drops the kept results: exposures 1 and 2 alone do not publish until exposure
    // 0 arrives again.
    rig.graph->setRollingMode(false);
    EXPECT_FALSE(rig.graph->getRollingMode());
    rig.send(1, 2);
    rig.send(2, 2);
    EXPECT_EQ(rig.sets(), 2) << "the kept results of exposure 0 were dropped";
    rig.send(0, 2);
    EXPECT_EQ(rig.sets(), 3);
    rig.expectLatest();
    // Off again: per exposure nothing, per full set one.
    rig.send(0, 3);
    rig.send(1, 3);
    EXPECT_EQ(rig.sets(), 3);
    rig.send(2, 3);
    EXPECT_EQ(rig.sets(), 4);
    rig.expectLatest();
}

TEST(HdrGraph, SwitchingRollingModeOffAndOnAgainNeedsAFreshFullSet) {
    TaggedRig rig;
    rig.graph->setRollingMode(true);
    rig.sendSet(0);
    ASSERT_EQ(rig.sets(), 1);
    // Off and then on again clears the kept results just as off does. The next set again needs all
    // three exposures, and only after it does a single exposure publish.
    rig.graph->setRollingMode(false);
    rig.graph->setRollingMode(true);
    rig.send(0, 1);
    rig.send(1, 1);
    EXPECT_EQ(rig.sets(), 1);
    rig.send(2, 1);
    EXPECT_EQ(rig.sets(), 2);
    rig.send(0, 2);
    EXPECT_EQ(rig.sets(), 3);
    rig.expectLatest();
}

TEST(HdrGraph, AnExposureOfAnotherSizeDropsThatSetOnly) {
    LogCapture log;
    TaggedRig rig;
    rig.send(0, 0);
    // Exposure 1 is three pixels wider, so the set is dropped with one size error and no output.
    rig.sendExposure(1, renderExposure(1, kCaseCount + 3, 1));
    rig.send(2, 0);
    EXPECT_EQ(rig.sets(), 0);
    EXPECT_EQ(log.count("differ in size", ERROR), 1u) << log.dump();
    // The next matching set publishes normally, and nothing of the mismatched set is kept.
    rig.sendSet(1);
    ASSERT_EQ(rig.sets(), 1);
    rig.expectLatest();
}

// ---- controls ------------------------------------------------------------------

TEST(HdrGraph, HandlesOnlyTheHdrRollingControl) {
    TaggedRig rig;
    int v = -7;
    ASSERT_EQ(rig.graph->getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), 0);
    EXPECT_EQ(v, 0);
    struct Step {
        int value;
        int reads;
    };
    // Any non-zero value, including -3 and 256, reads back as 1 and turns rolling mode on; the
    // last step leaves it on.
    for (const Step s : {Step{1, 1}, Step{0, 0}, Step{-3, 1}, Step{0, 0}, Step{256, 1}}) {
        ASSERT_EQ(rig.graph->setControl(ControlID::ENABLE_HDR_ROLLING_MODE, s.value), 0);
        ASSERT_EQ(rig.graph->getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), 0);
        EXPECT_EQ(v, s.reads) << s.value;
        EXPECT_EQ(rig.graph->getRollingMode(), s.reads == 1);
    }

    // Nothing else is handled here, and nothing else changes the graph.
    const ControlID others[] = {ControlID::GAIN,
                                ControlID::ACQUISITION_MODE,
                                ControlID::MODULATION_FREQUENCY_HZ,
                                kova::SHUTTER_TRIGGER,
                                ControlID::EXPOSURE_US,
                                ControlID::HDR_INTEGRATION_TIME1_US,
                                ControlID::HDR_INTEGRATION_TIME3_US,
                                ControlID::ENABLE_DCS_ROLLING_MODE,
                                ControlID::ENABLE_PHASE_OFFSET_COMPENSATION,
                                ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION,
                                ControlID::MIN_AMPLITUDE,
                                ControlID::EDGE_FILTER_THRESHOLD};
    // Every other id is refused with -1 on both set and get, and getControl leaves the caller's
    // value as it was.
    for (ControlID id : others) {
        SCOPED_TRACE(static_cast<int>(id));
        EXPECT_EQ(rig.graph->setControl(id, 1), -1);
        int untouched = 1234;
        EXPECT_EQ(rig.graph->getControl(id, untouched), -1);
        EXPECT_EQ(untouched, 1234);
    }
    ASSERT_EQ(rig.graph->getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), 0);
    EXPECT_EQ(v, 1);
    // Still rolling: after a full set every exposure gives a set.
    rig.sendSet(0);
    // A full set and then one exposure give two sets, which shows the refused controls left
    // rolling mode on.
    rig.send(0, 1);
    EXPECT_EQ(rig.sets(), 2);
}

}  // namespace
