/*
 * Tests FilterGraph against hand-fed sources. The fixture wires a distance feed, an amplitude feed
 * and four DCS feeds into the graph and catches both of its outputs, so each test publishes frames
 * through frame() and reads the caught images. The control tests check the defaults, which ids the
 * graph answers, how values are narrowed to 16 bits or to a switch, and how the temporal alpha
 * comes back. The frame tests show the error codes each output carries, interference latching,
 * each filter's effect on an impulse or a step, and what rolling mode keeps between DCS images.
 * Two tests without the fixture cover refused wiring and the names of the output stages.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphs/FilterGraph.h"
#include "support/FilterTestUtil.h"
#include "support/LogCapture.h"

using namespace filters_test;
using kova::ControlID;
using u16 = unsigned short;

namespace {

// The graph wired to free-standing sources, with sinks on both outputs.
class FilterGraphTest : public ::testing::Test {
protected:
    // Connecting happens in the body, after every member exists. distOut and ampOut can take the
    // graph's outputs in their initialisers because graph is declared before them and so is built
    // first.
    FilterGraphTest() {
        Source<Image<u16>>* d[4] = {&dcs[0], &dcs[1], &dcs[2], &dcs[3]};
        graph.connect(&distance, &amplitude, d);
    }

    // One frame in the order of the pipeline: the distance and amplitude of a DCS
    // set are published while DCS3 is being delivered, before the masks get it.
    void frame(Img<u16> dist, Img<u16> amp, const std::array<Img<u16>, 4>& d) {
        // DCS0 to DCS2 go first and DCS3 last, with the amplitude and distance in between. So only
        // the DCS3 publish can complete a frame, and the count checks below rely on that.
        for (int k = 0; k < 3; ++k) dcs[k].publish(d[k]);
        amplitude.publish(std::move(amp));
        distance.publish(std::move(dist));
        dcs[3].publish(d[3]);
    }

    // A clean DCS set (no zero or full-scale sample, sums at 4096) of the given size.
    static std::array<Img<u16>, 4> cleanDcs(size_t w, size_t h) {
        // 2048 in all four images keeps every pixel away from 0 and 4095, and DCS0+DCS2 and
        // DCS1+DCS3 both come to 4096. A test then changes a single sample to raise the code it
        // wants.
        return {filled<u16>(w, h, 2048), filled<u16>(w, h, 2048), filled<u16>(w, h, 2048), filled<u16>(w, h, 2048)};
    }

    int get(ControlID id) {
        // -12345 is a sentinel: if getControl returned 0 without writing v, the value read back
        // would still be -12345 and the defaults would not match.
        int v = -12345;
        EXPECT_EQ(graph.getControl(id, v), 0) << static_cast<int>(id);
        return v;
    }

    FilterGraph graph;
    Feed<u16> distance, amplitude;
    std::array<Feed<u16>, 4> dcs;
    Catch<u16> distOut{graph.getDistanceSource()};
    Catch<u16> ampOut{graph.getAmplitudeSource()};
};

}  // namespace

TEST_F(FilterGraphTest, Defaults) {
    // These are read straight after construction with no setControl call, so every filter and the
    // interference detection start switched off.
    const std::pair<ControlID, int> cases[] = {
        {ControlID::MIN_AMPLITUDE, 100},
        {ControlID::INTERFERENCE_DETECTION_ENABLE, 0},
        {ControlID::INTERFERENCE_DETECTION_THRESHOLD, 500},
        {ControlID::INTERFERENCE_ENABLE_LATCHING, 0},
        {ControlID::AVERAGE_FILTER_ENABLE, 0},
        {ControlID::MEDIAN_FILTER_ENABLE, 0},
        {ControlID::TEMPORAL_FILTER_ENABLE, 0},
        {ControlID::TEMPORAL_FILTER_ALPHA, 25},
        {ControlID::TEMPORAL_FILTER_THRESHOLD, 300},
        {ControlID::KALMAN_FILTER_ENABLE, 0},
        {ControlID::KALMAN_FILTER_THRESHOLD, 200},
        {ControlID::KALMAN_FILTER_PROCESS_NOISE, 1000},
        {ControlID::EDGE_FILTER_ENABLE, 0},
        {ControlID::EDGE_FILTER_THRESHOLD, 200},
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(get(id), expected) << static_cast<int>(id);
}

// Which controls the graph answers: 16 to 29 both ways, rolling mode only when set.
TEST_F(FilterGraphTest, HandlesItsControlsOnly) {
    // Ids 0 to 40 are swept as ints. Ids 16 to 29 must answer get and set with 0, and every other
    // id must answer with -1 and leave v untouched.
    for (int n = 0; n <= 40; ++n) {
        const auto id = static_cast<ControlID>(n);
        const bool ours = n >= 16 && n <= 29;
        int v = -7;
        EXPECT_EQ(graph.getControl(id, v), ours ? 0 : -1) << n;
        if (!ours) {
            EXPECT_EQ(v, -7) << n;
        }
        int current = 0;
        // Each handled id is set back to the value just read, so the sweep leaves the graph's
        // settings as they were; unhandled ids are sent 1.
        graph.getControl(id, current);
        // Id 9 is the one unhandled id whose set is accepted with 0, even though its get fails.
        EXPECT_EQ(graph.setControl(id, ours ? current : 1), ours || n == 9 ? 0 : -1) << n;
    }
    // Phase-offset compensation is refused. DCS rolling mode is accepted on set but does not read
    // back, and it is switched off again at the end.
    EXPECT_EQ(graph.setControl(ControlID::ENABLE_PHASE_OFFSET_COMPENSATION, 1), -1);
    EXPECT_EQ(graph.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 1), 0);
    int v = 0;
    EXPECT_EQ(graph.getControl(ControlID::ENABLE_DCS_ROLLING_MODE, v), -1);
    EXPECT_EQ(graph.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 0), 0);
}

TEST_F(FilterGraphTest, ValuesAreRelayedAsSixteenBitsAndSwitchesAsNonZero) {
    struct Case {
        ControlID id;
        int set, expected;
    };
    // Numeric controls keep the low 16 bits of the int: 65636 = 65536 + 100 reads 100, -1 reads
    // 65535, 70000 - 65536 reads 4464, and 131372 reads 300. Switches read 1 for any non-zero int,
    // before any narrowing.
    const Case cases[] = {
        {ControlID::MIN_AMPLITUDE, 65636, 100},
        {ControlID::MIN_AMPLITUDE, -1, 65535},
        {ControlID::MIN_AMPLITUDE, 0, 0},
        {ControlID::INTERFERENCE_DETECTION_THRESHOLD, 65536 + 7, 7},
        {ControlID::TEMPORAL_FILTER_THRESHOLD, 70000, 4464},
        {ControlID::KALMAN_FILTER_THRESHOLD, 131072 + 300, 300},
        {ControlID::KALMAN_FILTER_PROCESS_NOISE, 65535, 65535},
        {ControlID::EDGE_FILTER_THRESHOLD, 65536, 0},
        {ControlID::EDGE_FILTER_THRESHOLD, 250, 250},
        {ControlID::INTERFERENCE_DETECTION_ENABLE, 5, 1},
        {ControlID::INTERFERENCE_ENABLE_LATCHING, -1, 1},
        {ControlID::AVERAGE_FILTER_ENABLE, 2, 1},
        {ControlID::MEDIAN_FILTER_ENABLE, 1, 1},
        {ControlID::TEMPORAL_FILTER_ENABLE, 100, 1},
        {ControlID::KALMAN_FILTER_ENABLE, 1, 1},
        {ControlID::EDGE_FILTER_ENABLE, 65536, 1},  // non-zero even though its low 16 bits are 0
        {ControlID::EDGE_FILTER_ENABLE, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graph.setControl(c.id, c.set), 0);
        EXPECT_EQ(get(c.id), c.expected) << static_cast<int>(c.id) << " set " << c.set;
    }
}

// Percent to a float fraction and back, truncated: two values lose one.
TEST_F(FilterGraphTest, TemporalAlphaReadBack) {
    // Every percent from 0 to 100 is stored and read back; only 53 and 59 come back one lower, for
    // example 53 reads 52.
    for (int v = 0; v <= 100; ++v) {
        ASSERT_EQ(graph.setControl(ControlID::TEMPORAL_FILTER_ALPHA, v), 0);
        const int expected = v == 53 ? 52 : v == 59 ? 58 : v;
        EXPECT_EQ(get(ControlID::TEMPORAL_FILTER_ALPHA), expected) << v;
    }
    // Out-of-range percentages are clamped to 0..100 before storing: 150 and 100000 read 100, and
    // -10 reads 0.
    const std::pair<int, int> clamped[] = {{150, 100}, {-10, 0}, {100000, 100}};
    for (const auto& [set, expected] : clamped) {
        graph.setControl(ControlID::TEMPORAL_FILTER_ALPHA, set);
        EXPECT_EQ(get(ControlID::TEMPORAL_FILTER_ALPHA), expected) << set;
    }
}

// Filters off: the distance is passed on with the low-amplitude and DCS codes, the
// amplitude with the DCS codes only; the switched-off interference mask adds none.
TEST_F(FilterGraphTest, DefaultFrameCarriesOnlyAmplitudeAndDcsCodes) {
    // MIN_AMPLITUDE is at its default of 100. Pixel 1, with amplitude 99, gets 64001 in the
    // distance only, while pixel 2 at exactly 100 is not low. Pixel 3's 4095 puts 64002 on both
    // outputs, and pixel 4 shows 64003 on both.
    const size_t w = 5, h = 1;
    auto dist = image<u16>(w, h, {1000, 1100, 1200, 1300, 1400});
    auto amp = image<u16>(w, h, {500, 99, 100, 500, 50});
    auto d = cleanDcs(w, h);
    d[0]->data[3] = 4095;  // pixel 3 saturated
    d[2]->data[4] = 0;     // pixel 4 zero DCS (and low amplitude: the larger code wins)
    d[1]->data[0] = 4000;  // pixel 0 interfered, which nobody looks at yet
    frame(dist, amp, d);
    ASSERT_EQ(distOut.count, 1);
    ASSERT_EQ(ampOut.count, 1);
    EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{1000, 64001, 1200, 64002, 64003}));
    EXPECT_EQ(pixels(ampOut.last()), (std::vector<u16>{500, 99, 100, 64002, 64003}));
}

TEST_F(FilterGraphTest, InterferenceCodesOnlyWhenDetectionIsOn) {
    const size_t w = 3, h = 1;
    auto make = [&] {
        auto d = cleanDcs(w, h);
        d[0]->data[1] = 4095;  // pixel 1: saturated and, with sum 6143, interfered
        d[1]->data[2] = 3000;  // pixel 2: interfered only
        return d;
    };
    // With detection off, pixel 1 carries only the saturation code, and pixel 2, which is
    // interfered only, passes 1500 untouched.
    frame(filled<u16>(w, h, 1500), filled<u16>(w, h, 800), make());
    EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{1500, 64002, 1500}));

    ASSERT_EQ(graph.setControl(ControlID::INTERFERENCE_DETECTION_ENABLE, 1), 0);
    frame(filled<u16>(w, h, 1500), filled<u16>(w, h, 800), make());
    // With detection on, 64005 replaces the saturation code on pixel 1 in the distance. The
    // amplitude gets no interference code, so pixel 2 keeps 800 and pixel 1 keeps 64002.
    EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{1500, 64005, 64005}));
    EXPECT_EQ(pixels(ampOut.last()), (std::vector<u16>{800, 64002, 800}));
}

TEST_F(FilterGraphTest, LatchingKeepsTheLastGoodDistance) {
    graph.setControl(ControlID::INTERFERENCE_DETECTION_ENABLE, 1);
    graph.setControl(ControlID::INTERFERENCE_ENABLE_LATCHING, 1);
    // A clean first frame gives the latch its good values, 1000 and 2000.
    frame(image<u16>(2, 1, {1000, 2000}), filled<u16>(2, 1, 800), cleanDcs(2, 1));
    EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{1000, 2000}));
    // DCS3 = 3500 makes pixel 1 interfered in every frame of the loop. With latching on, the
    // output keeps 2000 from the clean frame rather than the new 2500 or a code, while the clean
    // pixel 0 follows 1010, 1020 and 1030.
    for (u16 next : {1010, 1020, 1030}) {
        auto d = cleanDcs(2, 1);
        d[3]->data[1] = 3500;
        frame(image<u16>(2, 1, {next, 2500}), filled<u16>(2, 1, 800), d);
        EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{next, 2000}));
    }
    graph.setControl(ControlID::INTERFERENCE_ENABLE_LATCHING, 0);
    auto d = cleanDcs(2, 1);
    d[3]->data[1] = 3500;
    // With latching off, the same interfered pixel shows 64005 instead of the held 2000.
    frame(image<u16>(2, 1, {1040, 2500}), filled<u16>(2, 1, 800), d);
    EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{1040, 64005}));
}

// Each filter, switched on through its control, changes the distance path.
TEST_F(FilterGraphTest, FiltersFollowTheirControls) {
    // The impulse sits at index 12, the centre of the 5x5 image. Index 7 is directly above it, and
    // index 0 is a corner that does not touch it.
    const size_t w = 5, h = 5;
    auto amp = [&] { return filled<u16>(w, h, 1000); };
    auto impulse = [&] {
        auto img = filled<u16>(w, h, 1000);
        img->data[12] = 3000;
        return img;
    };

    frame(impulse(), amp(), cleanDcs(w, h));
    EXPECT_EQ(distOut.last()->data[12], 3000);  // all filters off

    graph.setControl(ControlID::EDGE_FILTER_ENABLE, 1);
    frame(impulse(), amp(), cleanDcs(w, h));
    // The jump of 2000 next to the impulse exceeds the default threshold of 200, so the neighbour
    // is marked 64006.
    EXPECT_EQ(distOut.last()->data[7], 64006);  // above the impulse
    EXPECT_EQ(distOut.last()->data[0], 1000);
    // At threshold 2000 the same jump of exactly 2000 is no longer marked, so only a larger jump
    // counts.
    graph.setControl(ControlID::EDGE_FILTER_THRESHOLD, 2000);
    frame(impulse(), amp(), cleanDcs(w, h));
    EXPECT_EQ(distOut.last()->data[7], 1000);
    graph.setControl(ControlID::EDGE_FILTER_ENABLE, 0);

    graph.setControl(ControlID::AVERAGE_FILTER_ENABLE, 1);
    frame(impulse(), amp(), cleanDcs(w, h));
    // The 3x3 mean of eight pixels of 1000 and the 3000 centre is 11000 / 9, truncated to 1222.
    EXPECT_EQ(distOut.last()->data[12], (8 * 1000 + 3000) / 9);
    graph.setControl(ControlID::MEDIAN_FILTER_ENABLE, 1);  // the median runs first
    frame(impulse(), amp(), cleanDcs(w, h));
    // The 3x3 median is 1000, which removes the impulse before the average sees it.
    EXPECT_EQ(distOut.last()->data[12], 1000);
    graph.setControl(ControlID::AVERAGE_FILTER_ENABLE, 0);
    graph.setControl(ControlID::MEDIAN_FILTER_ENABLE, 0);

    graph.setControl(ControlID::TEMPORAL_FILTER_ENABLE, 1);
    frame(filled<u16>(w, h, 1000), amp(), cleanDcs(w, h));
    frame(filled<u16>(w, h, 1100), amp(), cleanDcs(w, h));
    // With alpha 25%, 0.25 * 1100 + 0.75 * 1000 = 1025; the step of 100 stays below the default
    // threshold of 300.
    EXPECT_EQ(distOut.last()->data[0], 1025);
    graph.setControl(ControlID::TEMPORAL_FILTER_ENABLE, 0);

    graph.setControl(ControlID::KALMAN_FILTER_ENABLE, 1);
    frame(filled<u16>(w, h, 1000), amp(), cleanDcs(w, h));
    frame(filled<u16>(w, h, 1010), amp(), cleanDcs(w, h));
    // With its default settings, the Kalman filter moves the estimate from 1000 toward the
    // measurement of 1010 and gives 1006.
    EXPECT_EQ(distOut.last()->data[0], 1006);
    graph.setControl(ControlID::KALMAN_FILTER_THRESHOLD, 10);  // 100 <= P'' of the next frame
    frame(filled<u16>(w, h, 1010), amp(), cleanDcs(w, h));
    // After the threshold drops to 10, an unchanged frame of 1010 yields the code 64001 instead of
    // a distance.
    EXPECT_EQ(distOut.last()->data[0], 64001);
}

// Rolling mode keeps the DCS images of both masks, so a single new DCS image
// completes them again; switching it off drops the kept images.
TEST_F(FilterGraphTest, RollingModeOfTheMaskInputs) {
    const size_t w = 2, h = 1;
    auto amp = [&] { return filled<u16>(w, h, 800); };
    // A complete first frame, so the counts below start from 1.
    frame(filled<u16>(w, h, 1000), amp(), cleanDcs(w, h));
    ASSERT_EQ(distOut.count, 1);

    // Not rolling: one DCS image is not a set.
    dcs[0].publish(filled<u16>(w, h, 2048));
    // Not rolling: dcs[0] alone is not a set, so the amplitude and distance wait and neither
    // output fires.
    amplitude.publish(amp());
    distance.publish(filled<u16>(w, h, 1001));
    EXPECT_EQ(distOut.count, 1);
    EXPECT_EQ(ampOut.count, 1);
    for (int k = 1; k < 4; ++k) dcs[k].publish(filled<u16>(w, h, 2048));  // completes the set
    EXPECT_EQ(distOut.count, 2);

    ASSERT_EQ(graph.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 1), 0);
    // With rolling on, one full frame first fills the kept DCS images of both masks.
    frame(filled<u16>(w, h, 1000), amp(), cleanDcs(w, h));
    EXPECT_EQ(distOut.count, 3);
    amplitude.publish(amp());
    distance.publish(filled<u16>(w, h, 1002));
    dcs[2].publish(image<u16>(w, h, {4095, 2048}));  // recomputed with DCS0, 1, 3 kept
    ASSERT_EQ(distOut.count, 4);
    // Pixel 0 of the new DCS2 is 4095, so both outputs carry 64002 there, while pixel 1 passes
    // 1002 and 800.
    EXPECT_EQ(pixels(distOut.last()), (std::vector<u16>{64002, 1002}));
    EXPECT_EQ(pixels(ampOut.last()), (std::vector<u16>{64002, 800}));

    ASSERT_EQ(graph.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 0), 0);
    amplitude.publish(amp());
    distance.publish(filled<u16>(w, h, 1003));
    // After rolling is switched off, a single DCS image no longer completes a set, so the count
    // stays at 4.
    dcs[2].publish(filled<u16>(w, h, 2048));
    EXPECT_EQ(distOut.count, 4);  // the kept images are gone
}

// Each connect has one null: a DCS entry in the first call and the amplitude source in the second.
// Each call must log one error and leave no listener on a, which was offered as the distance and
// three of the DCS sources.
TEST(FilterGraph, ConnectRefusesMissingSources) {
    LogCapture log;
    FilterGraph graph;
    Feed<u16> a, b;
    Source<Image<u16>>* none[4] = {&a, &a, nullptr, &a};
    graph.connect(&a, &b, none);
    graph.connect(&a, nullptr, none);
    EXPECT_EQ(log.count("FilterGraph: connect needs", tpx::platform::ERROR), 2u);
    EXPECT_EQ(a.listenerCount, 0u);
}

TEST(FilterGraph, OutputsAreTheLatchAndTheAmplitudeMask) {
    FilterGraph graph;
    // Distance must leave through the stage named Latch and amplitude through the one named Apply
    // Error Mask; both sources must be StageBase objects for the casts to be non-null.
    auto* distOut = dynamic_cast<StageBase*>(graph.getDistanceSource());
    auto* ampOut = dynamic_cast<StageBase*>(graph.getAmplitudeSource());
    ASSERT_NE(distOut, nullptr);
    ASSERT_NE(ampOut, nullptr);
    EXPECT_STREQ(distOut->getName(), "Latch");
    EXPECT_STREQ(ampOut->getName(), "Apply Error Mask");
}
