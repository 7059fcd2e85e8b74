// Test labels: unit threading
// Control routing of the two distance pipelines: which layer a control goes to, how the
// answers combine, and how the modulation frequency travels.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"

using kova::AcquisitionMode;
using kova::ControlID;
using tpx::platform::ERROR;

namespace {

// Modulation frequencies in hertz: Rig plants 10 MHz in the mock driver by default, and 20 MHz is
// a distinct value so a test can tell which of the two a graph has kept.
constexpr int k10MHz = 10000000;
constexpr int k20MHz = 20000000;

// Stands between the pipeline and a real sensor source on the mock device, records
// every control call in order, and can play a driver that clamps the frequency.
class RecordingSource : public KOVASensorSourceIF {
public:
    // Holds only a reference, so the wrapped source must outlive the wrapper; Rig declares inner
    // before source, which meets that by member order.
    explicit RecordingSource(KOVASensorSourceIF& inner) : inner_(inner) {}

    // Streaming, format and source accessors pass straight through and are not recorded; only
    // control traffic lands in calls.
    int setupStreaming() override { return inner_.setupStreaming(); }
    int fetchNext() override { return inner_.fetchNext(); }
    int captureNext(bool triggerNext) override { return inner_.captureNext(triggerNext); }
    int stopStreaming() override { return inner_.stopStreaming(); }
    int setFormat(const VideoFormat& f) override { return inner_.setFormat(f); }
    int getFormat(VideoFormat& f) override { return inner_.getFormat(f); }
    Source<Image<unsigned short>>* getDCSSource(size_t i) override { return inner_.getDCSSource(i); }
    Source<Image<unsigned short>>* getGrayscaleSource() override { return inner_.getGrayscaleSource(); }
    Source<float>* getTemperatureSource() override { return inner_.getTemperatureSource(); }

    // The call is recorded with the requested value before any clamping, so calls shows what the
    // pipeline asked for, not what the driver got: with maxFrequency at 100 MHz a request of 150
    // MHz is recorded as 150000000 while the inner source receives 100000000. The onSet hook also
    // sees the unclamped value.
    int setControl(ControlID id, int value) override {
        calls.push_back("set " + std::to_string(static_cast<int>(id)) + "=" + std::to_string(value));
        if (onSet) onSet(id, value);
        if (id == ControlID::MODULATION_FREQUENCY_HZ && maxFrequency) value = std::min(value, maxFrequency);
        return inner_.setControl(id, value);
    }
    // A nonzero failFrequencyRead is returned as the error code for frequency reads without
    // touching value or asking the inner source; the read is still recorded first.
    int getControl(ControlID id, int& value) override {
        calls.push_back("get " + std::to_string(static_cast<int>(id)));
        if (id == ControlID::MODULATION_FREQUENCY_HZ && failFrequencyRead) return failFrequencyRead;
        return inner_.getControl(id, value);
    }

    // Entries use exactly the text that the set() and get() helpers below build, so expected lists
    // can be compared with this vector directly.
    std::vector<std::string> calls;
    // Empty by default; when set it runs for every control, before the clamp.
    std::function<void(ControlID, int)> onSet;
    // Zero turns the clamp off; failFrequencyRead likewise lets reads pass through when zero.
    int maxFrequency = 0;
    int failFrequencyRead = 0;

private:
    KOVASensorSourceIF& inner_;
};

// Must build the same strings that RecordingSource::setControl and getControl record, or every
// comparison against calls fails.
std::string set(ControlID id, int value) {
    return "set " + std::to_string(static_cast<int>(id)) + "=" + std::to_string(value);
}
std::string get(ControlID id) { return "get " + std::to_string(static_cast<int>(id)); }

// Member order matters: the shared mock states exist before inner is built over them, and source
// wraps inner only after inner is built.
struct Rig {
    LogCapture log;  // missing calibration warns; keep it out of the output
    std::shared_ptr<MockDeviceState> dev = std::make_shared<MockDeviceState>();
    std::shared_ptr<MockTempState> temp = std::make_shared<MockTempState>();
    KOVA320Source inner{makeMockDevice(dev), makeMockTemp(temp), 4};
    RecordingSource source{inner};

    // Runs after every member is built, so the frequency lands in the mock driver after the
    // source's own construction; any pipeline made on the rig afterwards reads this value.
    explicit Rig(int frequency = k10MHz) {
        dev->controls[static_cast<int>(ControlID::MODULATION_FREQUENCY_HZ)] = frequency;
    }
    // Reads the mock driver's map directly, bypassing the source and the clamp; an id never set
    // reads as 0 because operator[] inserts it.
    int driverValue(ControlID id) { return dev->controls[static_cast<int>(id)]; }
};

// Empty typed fixture; each TYPED_TEST below runs once per pipeline type in DistancePipelines.
template <typename P>
struct Routing : ::testing::Test {};

// getControl answers -1 and leaves the value.
constexpr int kNoAnswer = -1000;

// How each pipeline type differs, so one table of cases covers both.
template <typename P>
struct Traits;
// The plain distance pipeline uses mode 0, owns the DCS rolling switch, and has no layer that
// answers for the HDR one.
template <>
struct Traits<DistAmplitudePipeline> {
    static constexpr int ownMode = 0;
    static constexpr ControlID foreignRolling = ControlID::ENABLE_HDR_ROLLING_MODE;
    static constexpr ControlID ownRolling = ControlID::ENABLE_DCS_ROLLING_MODE;
    static constexpr int foreignRollingReads = kNoAnswer;  // no layer knows it
};
// The HDR pipeline uses mode 2 and owns the HDR switch; the DCS switch is refused on set but still
// reads 0 from the distance graph it contains.
template <>
struct Traits<HDRDistAmplitudePipeline> {
    static constexpr int ownMode = 2;
    static constexpr ControlID foreignRolling = ControlID::ENABLE_DCS_ROLLING_MODE;
    static constexpr ControlID ownRolling = ControlID::ENABLE_HDR_ROLLING_MODE;
    static constexpr int foreignRollingReads = 0;  // the distance graph inside answers
};

using DistancePipelines = ::testing::Types<DistAmplitudePipeline, HDRDistAmplitudePipeline>;
TYPED_TEST_SUITE(Routing, DistancePipelines);

// The constructor's first two source calls must be the mode set and then the frequency read;
// ASSERT_GE guards the indexing below.
TYPED_TEST(Routing, ConstructionPutsTheSourceInItsModeAndReadsTheFrequency) {
    Rig rig(k20MHz);
    TypeParam p(rig.source);
    const int mode = Traits<TypeParam>::ownMode;
    ASSERT_GE(rig.source.calls.size(), 2u);
    EXPECT_EQ(rig.source.calls[0], set(ControlID::ACQUISITION_MODE, mode));
    EXPECT_EQ(rig.source.calls[1], get(ControlID::MODULATION_FREQUENCY_HZ));
    EXPECT_EQ(rig.inner.mode(), static_cast<AcquisitionMode>(mode));
    // The graph took the source's frequency, not its own 10 MHz.
    rig.dev->controls[static_cast<int>(ControlID::MODULATION_FREQUENCY_HZ)] = k10MHz;
    // Changing the driver to 10 MHz afterwards does not change the answer, so the graph kept the
    // 20 MHz read at construction and answers without asking the source.
    int v = 0;
    ASSERT_EQ(p.getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    EXPECT_EQ(v, k20MHz);
    EXPECT_NE(p.getAmplitudeOutput(), nullptr);
    EXPECT_NE(p.getDistanceOutput(), nullptr);
    EXPECT_NE(p.getPhaseOutput(), nullptr);
}

TYPED_TEST(Routing, SetControlPerLayer) {
    using T = Traits<TypeParam>;
    struct Case {
        const char* what;
        ControlID id;
        int value;
        int result;
        bool reachesSource;
        int readBack;  // what getControl gives afterwards, or kNoAnswer
    };
    // Picks the other distance mode: 0 for the HDR pipeline, 2 for the plain one.
    const int otherMode = T::ownMode == 0 ? 2 : 0;
    // Refused cases return -1, never reach the source and leave the mode as it was; the pipeline's
    // own mode is forwarded and accepted; its own rolling switch set to 3 reads back as 1; filter
    // and compensation controls stay inside the graphs; gain and the HDR time pass to the source
    // in both pipelines.
    const Case cases[] = {
        {"the other mode's rolling switch", T::foreignRolling, 1, -1, false, T::foreignRollingReads},
        {"another acquisition mode", ControlID::ACQUISITION_MODE, otherMode, -1, false, T::ownMode},
        {"grayscale mode", ControlID::ACQUISITION_MODE, 1, -1, false, T::ownMode},
        {"DCS4 mode", ControlID::ACQUISITION_MODE, 4, -1, false, T::ownMode},
        {"its own mode, to the source", ControlID::ACQUISITION_MODE, T::ownMode, 0, true, T::ownMode},
        {"its own rolling switch", T::ownRolling, 3, 0, false, 1},
        {"a filter control", ControlID::MIN_AMPLITUDE, 250, 0, false, 250},
        {"a compensation switch", ControlID::ENABLE_TEMPERATURE_COMPENSATION, 0, 0, false, 0},
        {"a driver control", ControlID::GAIN, 5, 0, true, 5},
        {"an HDR time", ControlID::HDR_INTEGRATION_TIME2_US, 700, 0, true, 700},
    };
    // Each case gets a fresh rig and pipeline, and construction traffic and log are cleared, so
    // only the setControl under test is seen.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        TypeParam p(rig.source);
        rig.source.calls.clear();
        rig.log.clear();
        EXPECT_EQ(p.setControl(c.id, c.value), c.result);
        // A refusal is an error the caller can read about; nothing else logs one.
        EXPECT_EQ(rig.log.contains("not accepted", ERROR), c.result != 0) << rig.log.dump();
        // Looks for the exact "set id=value" entry; a refused control must leave none.
        const bool reached =
            std::find(rig.source.calls.begin(), rig.source.calls.end(), set(c.id, c.value)) != rig.source.calls.end();
        EXPECT_EQ(reached, c.reachesSource);
        int v = kNoAnswer;
        // A read with no answering layer must return -1 and leave v at kNoAnswer, which is why
        // kNoAnswer doubles as the expected value for those cases.
        EXPECT_EQ(p.getControl(c.id, v), c.readBack == kNoAnswer ? -1 : 0);
        EXPECT_EQ(v, c.readBack);
    }
}

// The grayscale switches belong to no layer of a distance pipeline: the set fails without any
// source traffic and the error names the control and its value.
TYPED_TEST(Routing, NoLayerAcceptingGivesMinusOne) {
    Rig rig;
    TypeParam p(rig.source);
    // Grayscale switches: no layer of this mode owns them, so nobody is asked.
    rig.source.calls.clear();
    rig.log.clear();
    EXPECT_EQ(p.setControl(ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION, 1), -1);
    EXPECT_TRUE(rig.source.calls.empty());
    EXPECT_TRUE(rig.log.contains("control 13 (value 1) not accepted", ERROR)) << rig.log.dump();
    // The sentinel shows that a failed read leaves the caller's value alone.
    int v = 42;
    EXPECT_EQ(p.getControl(ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION, v), -1);
    EXPECT_EQ(v, 42);
    // A driver that refuses a control it owns.
    rig.dev->failSet[0] = -5;
    // The mock driver's own refusal code is not passed back: the pipeline answers -1 when no layer
    // accepts.
    EXPECT_EQ(p.setControl(ControlID::GAIN, 3), -1);
}

// Graph-owned controls must cause no source traffic at all, driver-owned ones exactly one set, and
// every one reads back the 1 written.
TYPED_TEST(Routing, AControlGoesOnlyToTheLayersThatOwnIt) {
    struct Case {
        ControlID id;
        bool toSource;
    };
    const Case cases[] = {
        {Traits<TypeParam>::ownRolling, false},   {ControlID::MIN_AMPLITUDE, false},
        {ControlID::KALMAN_FILTER_ENABLE, false}, {ControlID::GAIN, true},
        {ControlID::LED_DELAY_STEP, true},        {ControlID::HDR_INTEGRATION_TIME1_US, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        Rig rig;
        TypeParam p(rig.source);
        rig.source.calls.clear();
        ASSERT_EQ(p.setControl(c.id, 1), 0);
        // Comparing the whole vector also proves that setControl issued no reads and no extra
        // sets.
        EXPECT_EQ(rig.source.calls, c.toSource ? std::vector<std::string>{set(c.id, 1)} : std::vector<std::string>{});
        int v = -1;
        ASSERT_EQ(p.getControl(c.id, v), 0);
        EXPECT_EQ(v, 1);
    }
}

// A read is answered by the first layer that knows the control; the source is asked only when no
// graph does.
TYPED_TEST(Routing, GetControlTakesTheFirstLayerThatAnswers) {
    Rig rig;
    TypeParam p(rig.source);
    rig.source.calls.clear();
    int v = -1;
    // Answered by a graph: the source is not asked.
    ASSERT_EQ(p.getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    // 10 MHz is the Rig default read at construction; 200 and 1 are the starting values this test
    // expects the graphs to hold.
    EXPECT_EQ(v, k10MHz);
    ASSERT_EQ(p.getControl(ControlID::EDGE_FILTER_THRESHOLD, v), 0);
    EXPECT_EQ(v, 200);
    ASSERT_EQ(p.getControl(ControlID::ENABLE_PHASE_ERROR_COMPENSATION, v), 0);
    EXPECT_EQ(v, 1);
    // None of the three reads above reached the source.
    EXPECT_TRUE(rig.source.calls.empty());
    // Handled by no graph: the source answers.
    rig.dev->controls[0] = 6;
    // Gain is unknown to the graphs, so the read reaches the driver and returns the 6 just planted
    // in its map.
    ASSERT_EQ(p.getControl(ControlID::GAIN, v), 0);
    EXPECT_EQ(v, 6);
    ASSERT_EQ(p.getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, Traits<TypeParam>::ownMode);
    // Exactly the two fall-through reads reached the source, in that order.
    EXPECT_EQ(rig.source.calls, (std::vector<std::string>{get(ControlID::GAIN), get(ControlID::ACQUISITION_MODE)}));
}

// In the HDR pipeline both rolling switches answer reads, the HDR one with its initial 0, but the
// DCS switch refuses a set with -1 and keeps reading 0.
TEST(RoutingHdr, RollingSwitchesOfBothGraphsReadBackThoughOnlyOneCanBeSet) {
    Rig rig;
    HDRDistAmplitudePipeline hdr(rig.source);
    int v = -1;
    ASSERT_EQ(hdr.getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), 0);
    EXPECT_EQ(v, 0);
    // The distance graph inside answers for its own switch, which stays off.
    EXPECT_EQ(hdr.setControl(ControlID::ENABLE_DCS_ROLLING_MODE, 1), -1);
    v = -1;
    ASSERT_EQ(hdr.getControl(ControlID::ENABLE_DCS_ROLLING_MODE, v), 0);
    EXPECT_EQ(v, 0);
}

// The plain pipeline has no layer for the HDR switch: the read fails with -1 and the sentinel
// survives.
TEST(RoutingDistAmp, TheHdrRollingSwitchIsUnknownHere) {
    Rig rig;
    DistAmplitudePipeline p(rig.source);
    int v = 42;
    EXPECT_EQ(p.getControl(ControlID::ENABLE_HDR_ROLLING_MODE, v), -1);
    EXPECT_EQ(v, 42);
}

// Trace with a driver clamped at 100 MHz: the 150 MHz request goes to the source, the pipeline
// reads back 100 MHz, and then sets the read value once more, which the source also records.
TYPED_TEST(Routing, FrequencyIsSetOnTheSourceReadBackAndThenOffered) {
    Rig rig;
    TypeParam p(rig.source);
    rig.source.maxFrequency = 100000000;  // the driver clamps
    rig.source.calls.clear();
    ASSERT_EQ(p.setControl(ControlID::MODULATION_FREQUENCY_HZ, 150000000), 0);
    const std::vector<std::string> expected = {set(ControlID::MODULATION_FREQUENCY_HZ, 150000000),
                                               get(ControlID::MODULATION_FREQUENCY_HZ),
                                               set(ControlID::MODULATION_FREQUENCY_HZ, 100000000)};
    EXPECT_EQ(rig.source.calls, expected);
    // The driver holds the clamped value, not the request.
    EXPECT_EQ(rig.driverValue(ControlID::MODULATION_FREQUENCY_HZ), 100000000);
    // The graph holds what the driver reported, even if the driver later says otherwise.
    rig.dev->controls[static_cast<int>(ControlID::MODULATION_FREQUENCY_HZ)] = k20MHz;
    // Reads come from the graph's stored 100 MHz, not from the driver now set to 20 MHz.
    int v = 0;
    ASSERT_EQ(p.getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
    EXPECT_EQ(v, 100000000);
}

// A failure at either step is returned with the driver's own code, unlike the -1 for a control no
// layer accepts, and the graph keeps its previous frequency.
TYPED_TEST(Routing, AFailedFrequencyStepReturnsItsCodeAndLeavesTheGraph) {
    struct Case {
        const char* what;
        int failSet;
        int failRead;
        int result;
    };
    const Case cases[] = {{"the driver refuses", -34, 0, -34}, {"the read-back fails", 0, -5, -5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        TypeParam p(rig.source);
        // Only the refusing case arms the driver; zero would mean no failure.
        if (c.failSet) rig.dev->failSet[static_cast<int>(ControlID::MODULATION_FREQUENCY_HZ)] = c.failSet;
        // Zero lets frequency reads pass through, so only the read-back case fails there.
        rig.source.failFrequencyRead = c.failRead;
        rig.source.calls.clear();
        EXPECT_EQ(p.setControl(ControlID::MODULATION_FREQUENCY_HZ, k20MHz), c.result);
        // Set once, read once at most; never offered again.
        EXPECT_EQ(std::count(rig.source.calls.begin(), rig.source.calls.end(),
                             set(ControlID::MODULATION_FREQUENCY_HZ, k20MHz)),
                  1);
        // The graph still answers with the 10 MHz read when the pipeline was built.
        int v = 0;
        ASSERT_EQ(p.getControl(ControlID::MODULATION_FREQUENCY_HZ, v), 0);
        EXPECT_EQ(v, k10MHz);
    }
}

}  // namespace
