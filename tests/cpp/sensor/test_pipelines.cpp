// Test labels: unit threading
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera/AppSinks.h"
#include "camera/PhaseConversion.h"
#include "camera/PipelineFactory.h"
#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"

using kova::AcquisitionMode;
using kova::ControlID;
using tpx::platform::ERROR;
using U16Image = Image<unsigned short>;

namespace {

// Pipelines here talk straight to KOVA320Source over the mock device, with no recording wrapper
// between them.
struct Rig {
    std::shared_ptr<MockDeviceState> dev = std::make_shared<MockDeviceState>();
    std::shared_ptr<MockTempState> temp = std::make_shared<MockTempState>();
    KOVA320Source source{makeMockDevice(dev), makeMockTemp(temp), 4};
};

// Waits for the sink to hold a frame; the condition variable is the only synchronisation.
bool waitFrame(AppSink& sink) {
    // The predicate is checked under the lock before any wait, so a frame that arrived earlier
    // counts and spurious wakeups are ignored; false means ten seconds passed without frameReady.
    std::unique_lock<std::mutex> lock(sink.mutex);
    return sink.frameAvailable.wait_for(lock, std::chrono::seconds(10), [&] { return sink.frameReady; });
}

// Spins with yield until isStreaming turns false; there is no timeout, so a stream that never ends
// hangs the test here.
void waitUntilEnded(const Pipeline& p) {
    while (p.isStreaming()) std::this_thread::yield();
}

// Pipelines from dcs4() are test locals and are destroyed before these members, so the sink and
// source they reference outlive them.
class Pipelines : public ::testing::Test {
protected:
    LogCapture log;
    Rig rig;
    DcsSink<4> sink;

    // Builds the pipeline on the fixture's source and wires its four DCS outputs to the fixture
    // sink.
    std::unique_ptr<DCS4Pipeline> dcs4() {
        auto p = std::make_unique<DCS4Pipeline>(rig.source);
        for (size_t i = 0; i < 4; ++i) sink.dcsInputs[i].registerDependency(p->getDCSOutput(i));
        return p;
    }
};

// One set is one trigger and four delivered frames, with one stream on and one stream off around
// it; the sink's last DCS image must carry the mock's pixel for frame 3.
TEST_F(Pipelines, SingleCaptureRunsExactlyOneSet) {
    auto p = dcs4();
    ASSERT_EQ(p->singleCapture(), 0);
    EXPECT_FALSE(p->isStreaming());
    EXPECT_EQ(rig.dev->triggersSeen(), 1);
    EXPECT_EQ(rig.dev->delivered(), 4);
    EXPECT_EQ(rig.dev->streamOnCount, 1);
    EXPECT_EQ(rig.dev->streamOffCount, 1);
    EXPECT_TRUE(sink.frameReady);
    ASSERT_TRUE(sink.dcs[3]);
    EXPECT_EQ(sink.dcs[3]->data[0], mockPixel(3, 0));
    // The pipeline is idle again.
    ASSERT_EQ(p->startStream(0), 0);
    EXPECT_EQ(p->stopStream(true), 0);
}

// The counts are exact right after stopStream(false), so that stop let all three sets finish:
// three triggers and twelve frames.
TEST_F(Pipelines, BoundedStreamTriggersExactlyItsSets) {
    auto p = dcs4();
    ASSERT_EQ(p->startStream(3), 0);
    ASSERT_EQ(p->stopStream(false), 0);
    EXPECT_EQ(rig.dev->triggersSeen(), 3);
    EXPECT_EQ(rig.dev->delivered(), 12);
    EXPECT_FALSE(p->isStreaming());
}

// A second start while streaming is refused with -16 and leaves the running stream alone.
TEST_F(Pipelines, StopDrainsTheSetInFlight) {
    auto p = dcs4();
    ASSERT_EQ(p->startStream(0), 0);
    EXPECT_EQ(p->startStream(0), -16);
    ASSERT_TRUE(waitFrame(sink));
    ASSERT_EQ(p->stopStream(true), 0);
    EXPECT_FALSE(p->isStreaming());
    const int triggers = rig.dev->triggersSeen();
    // At least two triggers, because capturing the first set already triggers the next one.
    EXPECT_GE(triggers, 2);
    // Every triggered exposure was collected, none left behind.
    EXPECT_EQ(rig.dev->delivered(), 4 * triggers);
    EXPECT_EQ(rig.dev->streamOffCount, 1);
}

// Stopping a pipeline that never streamed succeeds with either argument and never turns the driver
// stream on.
TEST_F(Pipelines, StopOnIdlePipelineDoesNothing) {
    auto p = dcs4();
    EXPECT_EQ(p->stopStream(true), 0);
    EXPECT_EQ(p->stopStream(false), 0);
    EXPECT_EQ(rig.dev->streamOnCount, 0);
}

// Each row arms one failure: a getFormat error during setup, a refused trigger control, a frame
// failure at a given nextFrame call, or an exception from nextFrame. The logged text carries the
// code without its sign, and streamOff is 0 only for the setup failure, where the driver stream
// never went on.
TEST_F(Pipelines, ThreadFailuresEndABoundedStreamAndAreLogged) {
    struct Case {
        const char* name;
        int getFormat;
        int triggerError;
        int failFrameAt;
        bool throws;
        const char* message;
        int streamOff;
    };
    const Case cases[] = {
        {"setup", -6, 0, -1, false, "Error setting up streaming: 6", 0},
        {"trigger", 0, -5, -1, false, "Error fetching next frame: 5", 1},
        {"capture", 0, 0, 1, false, "Error capturing frame: 110", 1},
        {"exception", 0, 0, -1, true, "Error capturing frame: 12", 1},
    };
    // Each case uses a rig and pipeline of its own instead of the fixture's, so no failure carries
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Rig r;
        DCS4Pipeline p(r.source);
        r.dev->failGetFormat = c.getFormat;
        if (c.triggerError) r.dev->failSet[3] = c.triggerError;
        r.dev->failNextFrameAt = c.failFrameAt;
        r.dev->throwOnNextFrame = c.throws;
        // A bounded stream ends at the failure; an unlimited one recovers (below).
        ASSERT_EQ(p.startStream(1), 0);
        waitUntilEnded(p);
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
        // An ended thread is joined by the next start; the process goes on.
        r.dev->failGetFormat = 0;
        r.dev->failSet.clear();
        r.dev->failNextFrameAt = -1;
        r.dev->throwOnNextFrame = false;
        EXPECT_EQ(r.dev->streamOffCount, c.streamOff);
        ASSERT_EQ(p.startStream(1), 0);
        ASSERT_EQ(p.stopStream(false), 0);
        EXPECT_EQ(r.dev->streamOffCount, c.streamOff + 1);
    }
}

// One failed frame in an unlimited stream causes one driver restart, hence two stream-on calls,
// and the stream goes on: the failure listener is not called and the final result is 0.
TEST_F(Pipelines, UnlimitedStreamRecoversFromAFailedFrameSet) {
    auto p = dcs4();
    std::atomic<int> failures{0};
    p->setFailureListener([&](int) { ++failures; });
    rig.dev->failNextFrameAt = 1;
    ASSERT_EQ(p->startStream(0), 0);
    // Setup reports success to the starter even though a frame fails later.
    ASSERT_EQ(p->awaitSetup(), 0);
    // Frames flow again after the restart.
    while (rig.dev->delivered() < 12) std::this_thread::yield();
    ASSERT_TRUE(waitFrame(sink));
    ASSERT_EQ(p->stopStream(true), 0);
    EXPECT_TRUE(log.contains("Frame set failed (110); restarting the driver stream", tpx::platform::WARNING))
        << log.dump();
    EXPECT_TRUE(log.contains("Stream recovered after 1 restart(s)", tpx::platform::INFO));
    EXPECT_EQ(rig.dev->streamOnCount, 2);
    EXPECT_EQ(p->streamResult(), 0);
    EXPECT_EQ(failures.load(), 0);
}

// A failure that repeats on every frame exhausts the restarts: the driver stream is turned on 1 +
// kMaxRestarts times, the error ends the stream, and both streamResult and the listener see -12.
// The expected log text spells out 10, so it must change together with kMaxRestarts.
TEST_F(Pipelines, UnlimitedStreamGivesUpAfterBoundedRestarts) {
    auto p = dcs4();
    std::atomic<int> reported{0};
    p->setFailureListener([&](int code) { reported = code; });
    rig.dev->throwOnNextFrame = true;
    ASSERT_EQ(p->startStream(0), 0);
    waitUntilEnded(*p);
    // Joined: the listener has run by now.
    ASSERT_EQ(p->stopStream(false), 0);
    EXPECT_EQ(p->streamResult(), -12);
    EXPECT_EQ(reported.load(), -12);
    EXPECT_EQ(rig.dev->streamOnCount, 1 + KOVASensorPipeline::kMaxRestarts);
    EXPECT_FALSE(rig.dev->streamOn);
    EXPECT_TRUE(log.contains("Stream not recovered after 10 restarts: 12", ERROR)) << log.dump();
    // Nothing is left running: the next stream starts cleanly.
    rig.dev->throwOnNextFrame = false;
    // Clearing the injection is enough for a new unlimited stream to set up and deliver frames,
    // and its result resets to 0.
    ASSERT_EQ(p->startStream(0), 0);
    ASSERT_EQ(p->awaitSetup(), 0);
    ASSERT_TRUE(waitFrame(sink));
    ASSERT_EQ(p->stopStream(true), 0);
    EXPECT_EQ(p->streamResult(), 0);
}

// Waits until recovery has begun, then stops: the stop ends the stream without recording an error
// and leaves the driver stream off.
TEST_F(Pipelines, StopDuringRecoveryEndsPromptlyWithoutError) {
    auto p = dcs4();
    rig.dev->throwOnNextFrame = true;
    ASSERT_EQ(p->startStream(0), 0);
    while (!log.contains("restarting the driver stream", tpx::platform::WARNING)) std::this_thread::yield();
    ASSERT_EQ(p->stopStream(true), 0);
    EXPECT_FALSE(p->isStreaming());
    EXPECT_EQ(p->streamResult(), 0);
    EXPECT_FALSE(rig.dev->streamOn);
}

// The getFormat failure code reaches the starter through awaitSetup and stays as the stream
// result; clearing it lets the next start set up normally.
TEST_F(Pipelines, SetupResultIsReportedToTheStarter) {
    auto p = dcs4();
    rig.dev->failGetFormat = -6;
    ASSERT_EQ(p->startStream(0), 0);
    EXPECT_EQ(p->awaitSetup(), -6);
    waitUntilEnded(*p);
    EXPECT_EQ(p->streamResult(), -6);
    rig.dev->failGetFormat = 0;
    ASSERT_EQ(p->startStream(0), 0);
    EXPECT_EQ(p->awaitSetup(), 0);
    ASSERT_EQ(p->stopStream(true), 0);
}

// The DCS4 pipeline has outputs 0 to 3 only, refuses mode 0 with -1 but accepts its own mode 4,
// passes gain to the driver, and refuses a median filter control with -22 and a log naming the
// pipeline.
TEST_F(Pipelines, Dcs4Routing) {
    auto p = dcs4();
    EXPECT_EQ(rig.source.mode(), AcquisitionMode::DCS4);
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(p->getDCSOutput(i), nullptr);
    EXPECT_EQ(p->getDCSOutput(4), nullptr);
    EXPECT_EQ(p->setControl(ControlID::ACQUISITION_MODE, 0), -1);
    EXPECT_EQ(p->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    EXPECT_EQ(p->setControl(ControlID::GAIN, 12), 0);
    // The gain landed in the mock driver's slot 0.
    EXPECT_EQ(rig.dev->controls[0], 12);
    {
        // A nested capture for this call alone, so the check sees only the refusal's log.
        LogCapture log;
        EXPECT_EQ(p->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), -22);
        EXPECT_TRUE(log.contains("DCS4 pipeline: control 21 (value 1) not accepted", tpx::platform::ERROR));
    }
    int v = -1;
    EXPECT_EQ(p->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 4);
    VideoFormat f;
    // The mock's frame width of 8 is read through the pipeline.
    EXPECT_EQ(p->getFormat(f), 0);
    EXPECT_EQ(f.width, 8u);
}

// Both grayscale switches start at 1 and store any nonzero value as 1, so setting 7 reads back 1.
// Unlike DCS4, a foreign mode is refused here with -22; exposure passes to the driver's slot 4.
TEST_F(Pipelines, GrayscaleRoutingKeepsItsTwoSwitches) {
    GrayscalePipeline p(rig.source);
    EXPECT_EQ(rig.source.mode(), AcquisitionMode::GRAYSCALE);
    EXPECT_NE(p.getOutput(), nullptr);
    const ControlID switches[] = {ControlID::ENABLE_GRAYSCALE_DSNU_COMPENSATION,
                                  ControlID::ENABLE_GRAYSCALE_PRNU_COMPENSATION};
    for (ControlID id : switches) {
        int v = -1;
        ASSERT_EQ(p.getControl(id, v), 0);
        EXPECT_EQ(v, 1);
        ASSERT_EQ(p.setControl(id, 0), 0);
        ASSERT_EQ(p.getControl(id, v), 0);
        EXPECT_EQ(v, 0);
        ASSERT_EQ(p.setControl(id, 7), 0);
        ASSERT_EQ(p.getControl(id, v), 0);
        EXPECT_EQ(v, 1);
    }
    EXPECT_EQ(p.setControl(ControlID::ACQUISITION_MODE, 0), -22);
    EXPECT_EQ(p.setControl(ControlID::ACQUISITION_MODE, 1), 0);
    {
        LogCapture log;
        EXPECT_EQ(p.setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), -22);
        EXPECT_TRUE(log.contains("Grayscale pipeline: control 21 (value 1) not accepted", tpx::platform::ERROR));
    }
    EXPECT_EQ(p.setControl(ControlID::EXPOSURE_US, 300), 0);
    EXPECT_EQ(rig.dev->controls[4], 300);
}

// ---- application sinks ----

std::shared_ptr<U16Image> image(unsigned short v) {
    // A 2x2 image with every pixel set to v.
    auto img = U16Image::create(2, 2);
    for (size_t i = 0; i < 4; ++i) img->data[i] = v;
    return img;
}

// The sink fires only once all four inputs hold an image; three arrivals leave frameReady false.
TEST(AppSinks, DcsSinkFiresOnceAllFourArrived) {
    Source<U16Image> src[4];
    DcsSink<4> sink;
    for (size_t i = 0; i < 4; ++i) sink.dcsInputs[i].registerDependency(&src[i]);
    for (size_t i = 0; i < 3; ++i) {
        src[i].output = image(static_cast<unsigned short>(i));
        src[i].notifyListeners();
    }
    EXPECT_FALSE(sink.frameReady);
    src[3].output = image(3);
    src[3].notifyListeners();
    EXPECT_TRUE(sink.frameReady);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sink.dcs[i]->data[0], i);
    // Inputs were emptied by the copy: a single new image does not fire again.
    sink.frameReady = false;
    src[0].output = image(9);
    src[0].notifyListeners();
    EXPECT_FALSE(sink.frameReady);
}

// DCS images arrive once, before distance, amplitude and phase; each later delivery of those three
// fires the sink again with the DCS images it already keeps.
TEST(AppSinks, DistAmpSinkKeepsTheLatestDcsImages) {
    Source<U16Image> dist, amp, dcs[4];
    Source<Image<PhaseType<unsigned short>>> phase;
    DistAmpSink<4> sink;
    sink.distanceInput.registerDependency(&dist);
    sink.amplitudeInput.registerDependency(&amp);
    for (size_t i = 0; i < 4; ++i) sink.dcsInputs[i].registerDependency(&dcs[i]);
    sink.phaseInput.registerDependency(&phase);
    auto deliverAll = [&](unsigned short v) {
        dist.output = image(v);
        dist.notifyListeners();
        amp.output = image(v);
        amp.notifyListeners();
        // The phase image's content is left as created; only its arrival matters.
        phase.output = Image<PhaseType<unsigned short>>::create(2, 2);
        phase.notifyListeners();
    };
    for (size_t i = 0; i < 4; ++i) {
        dcs[i].output = image(static_cast<unsigned short>(10 + i));
        dcs[i].notifyListeners();
    }
    deliverAll(1);
    ASSERT_TRUE(sink.frameReady);
    EXPECT_EQ(sink.distance->data[0], 1);
    EXPECT_EQ(sink.dcs[2]->data[0], 12);
    // A second frame without new DCS images still fires, with the kept ones.
    sink.frameReady = false;
    deliverAll(2);
    ASSERT_TRUE(sink.frameReady);
    EXPECT_EQ(sink.distance->data[0], 2);
    EXPECT_EQ(sink.dcs[2]->data[0], 12);
}

// Disconnecting removes the sink from its source's listeners but keeps the copied image and the
// frameReady flag.
TEST(AppSinks, DisconnectKeepsBuffersAndFrameReady) {
    Source<U16Image> src;
    GrayscaleSink sink;
    sink.input.registerDependency(&src);
    src.output = image(5);
    src.notifyListeners();
    ASSERT_TRUE(sink.frameReady);
    sink.disconnectInputs();
    EXPECT_EQ(src.listenerCount, 0u);
    EXPECT_TRUE(sink.frameReady);
    EXPECT_EQ(sink.grayscale->data[0], 5);
}

// The expected value is the product rounded to float and then divided: volatile forces the product
// to be stored as a float, so a fused multiply-add or a wider intermediate cannot change it. Known
// inputs give exact checks: 0 maps to 0, 65535 to exactly 6.2831855, 32768 to about pi. Lengths 1
// to 37 cover every remainder after the vector body.
TEST(PhaseConversion, MatchesTheScalarDefinitionForEveryLength) {
    const unsigned short known[] = {0, 65535, 32768, 16384, 1};
    for (size_t n = 1; n <= 37; ++n) {
        std::vector<PhaseType<unsigned short>> in(n);
        // The first five elements take the known values, the rest i*1777 cut to 16 bits.
        for (size_t i = 0; i < n; ++i) in[i].value = i < 5 ? known[i] : static_cast<unsigned short>(i * 1777u);
        std::vector<float> out(n);
        phaseToRadians(in.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
            volatile float product = static_cast<float>(in[i].value) * 6.2831855f;
            const float expected = product / 65535.0f;
            ASSERT_EQ(out[i], expected) << n << " " << i;
        }
        EXPECT_EQ(out[0], 0.0f);
        if (n > 1) {
            EXPECT_EQ(out[1], 6.2831855f);
        }
        if (n > 2) {
            EXPECT_NEAR(out[2], 3.1416f, 1e-4f);
        }
    }
    // Every count, each in the vector body and in the tail of some length.
    for (size_t n : {size_t{65536}, size_t{65536 + 63}}) {
        std::vector<PhaseType<unsigned short>> in(n);
        // 40503 is odd, so i*40503 modulo 65536 runs through every 16-bit value exactly once over
        // the first 65536 indices; the 63 extra indices put some of them in the tail as well.
        for (size_t i = 0; i < n; ++i) in[i].value = static_cast<unsigned short>(i * 40503u);
        std::vector<float> out(n);
        phaseToRadians(in.data(), out.data(), n);
        for (size_t i = 0; i < n; ++i) {
            volatile float product = static_cast<float>(in[i].value) * 6.2831855f;
            ASSERT_EQ(out[i], product / 65535.0f) << in[i].value;
        }
    }
}

// ---- factory ----

TEST(PipelineFactory, BuildsAndConnectsPerMode) {
    // Each mode number builds the matching pipeline and connects it to its sink: 4 to the DCS
    // sink, 1 to grayscale, 0 to distance/amplitude, 2 to the twelve-image HDR sink; one
    // singleCapture proves each connection.
    LogCapture log;
    Rig rig;
    DistAmpSink<4> distAmp;
    DistAmpSink<12> hdr;
    GrayscaleSink gray;
    DcsSink<4> dcs;
    CameraSinks sinks{distAmp, hdr, gray, dcs};
    std::unique_ptr<Pipeline> p;

    ASSERT_EQ(createPipeline(4, rig.source, sinks, p), 0);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->singleCapture(), 0);
    EXPECT_TRUE(dcs.frameReady);
    // The previous pipeline is destroyed before the next one is built on the same source.
    p.reset();
    // Re-registers the DCS sink's inputs with no dependency before the next build.
    for (auto& in : dcs.dcsInputs) in.registerDependency(nullptr);

    ASSERT_EQ(createPipeline(1, rig.source, sinks, p), 0);
    ASSERT_EQ(p->singleCapture(), 0);
    EXPECT_TRUE(gray.frameReady);

    p.reset();
    ASSERT_EQ(createPipeline(0, rig.source, sinks, p), 0);
    ASSERT_EQ(p->singleCapture(), 0);
    EXPECT_TRUE(distAmp.frameReady);
    p.reset();
    ASSERT_EQ(createPipeline(2, rig.source, sinks, p), 0);
    ASSERT_EQ(p->singleCapture(), 0);
    EXPECT_TRUE(hdr.frameReady);
    // Mode 3 is refused with -22, and p, which held the HDR pipeline, ends empty.
    EXPECT_EQ(createPipeline(3, rig.source, sinks, p), -22);
    EXPECT_FALSE(p);
}

// A pipeline on a source that refused its mode would deliver another mode's frames
// (DCS4 over DIST_AMP shares the driver type) or none, and one whose frequency could
// not be read would compute distances for the wrong one: the build fails with the
// source's code either way.
TEST(PipelineFactory, ASourceThatCannotBeSetUpFailsTheBuild) {
    // Each mode is built on a driver that refuses the control at slot 1; the source's code -5
    // comes back from the factory, no pipeline is kept, and the log names the pipeline kind.
    struct Case {
        uint8_t mode;
        int control;  // the refused driver control
        const char* message;
    };
    const Case cases[] = {
        {1, 1, "Grayscale pipeline could not set up the sensor: -5"},
        {4, 1, "DCS4 pipeline could not set up the sensor: -5"},
        {2, 1, "HDR pipeline could not set up the sensor: -5"},
        {0, 1, "Distance/amplitude pipeline could not set up the sensor: -5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        LogCapture log;
        Rig rig;
        DistAmpSink<4> distAmp;
        DistAmpSink<12> hdr;
        GrayscaleSink gray;
        DcsSink<4> dcs;
        CameraSinks sinks{distAmp, hdr, gray, dcs};
        std::unique_ptr<Pipeline> p;
        // Armed after the Rig is built, so the source's own construction is not refused, only the
        // pipeline's setup.
        rig.dev->failSet[c.control] = -5;
        EXPECT_EQ(createPipeline(c.mode, rig.source, sinks, p), -5);
        EXPECT_FALSE(p);
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
    }
}

// The distance modes 0 and 2 read the frequency while being built, so a source that cannot report
// it fails those builds with its code; mode 4 on the same source still builds.
TEST(PipelineFactory, AnUnreadableFrequencyFailsTheDistanceBuilds) {
    // The real source, except that its frequency cannot be read.
    struct FrequencyUnreadable : KOVASensorSourceIF {
        // Holds a reference to the rig's source; every call but the frequency read is forwarded
        // unchanged.
        explicit FrequencyUnreadable(KOVASensorSourceIF& s) : inner(s) {}
        int setupStreaming() override { return inner.setupStreaming(); }
        int fetchNext() override { return inner.fetchNext(); }
        int captureNext(bool t) override { return inner.captureNext(t); }
        int stopStreaming() override { return inner.stopStreaming(); }
        int setControl(ControlID id, int v) override { return inner.setControl(id, v); }
        // Returns -5 for the frequency without writing v.
        int getControl(ControlID id, int& v) override {
            return id == ControlID::MODULATION_FREQUENCY_HZ ? -5 : inner.getControl(id, v);
        }
        int setFormat(const kova::VideoFormat& f) override { return inner.setFormat(f); }
        int getFormat(kova::VideoFormat& f) override { return inner.getFormat(f); }
        Source<U16Image>* getDCSSource(size_t i) override { return inner.getDCSSource(i); }
        Source<U16Image>* getGrayscaleSource() override { return inner.getGrayscaleSource(); }
        Source<float>* getTemperatureSource() override { return inner.getTemperatureSource(); }
        KOVASensorSourceIF& inner;
    };
    for (uint8_t mode : {0, 2}) {
        SCOPED_TRACE(static_cast<int>(mode));
        LogCapture log;
        Rig rig;
        FrequencyUnreadable source(rig.source);
        DistAmpSink<4> distAmp;
        DistAmpSink<12> hdr;
        GrayscaleSink gray;
        DcsSink<4> dcs;
        CameraSinks sinks{distAmp, hdr, gray, dcs};
        std::unique_ptr<Pipeline> p;
        EXPECT_EQ(createPipeline(mode, source, sinks, p), -5);
        EXPECT_FALSE(p);
        EXPECT_TRUE(log.contains("pipeline could not set up the sensor: -5", ERROR)) << log.dump();
        // The modes that read no frequency do not care.
        EXPECT_EQ(createPipeline(4, source, sinks, p), 0);
    }
}

}  // namespace
