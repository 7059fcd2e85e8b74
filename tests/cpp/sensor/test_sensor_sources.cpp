// Test labels: unit kernels
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensor/KOVASources.h"
#include "support/LogCapture.h"
#include "support/MockDevice.h"

using kova::AcquisitionMode;
using kova::ControlID;
using tpx::platform::ERROR;
using tpx::platform::WARNING;
using U16Image = Image<unsigned short>;

namespace {

// Shared by every Collector, so tags from different collectors interleave in arrival order;
// Sources::SetUp and the standalone tests clear it before use.
std::vector<std::string> g_events;

// Records what reaches it, in order with other collectors.
template <typename T>
class Collector : public Stage<void> {
public:
    // in is constructed with this stage as owner and registered as its input; tag_ is declared
    // before in, so it is set first.
    explicit Collector(std::string tag) : tag_(std::move(tag)), in(this) { registerInput(&in); }
    // Keeps the input's shared pointer, so the image stays alive for inspection after the chain
    // moves on, and appends the tag to the shared event list; 1 is this stage's action result.
    int action() override {
        got.push_back(in.value());
        g_events.push_back(tag_);
        return 1;
    }
    std::string tag_;
    Input<T> in;
    std::vector<std::shared_ptr<T>> got;
};

// ---- preprocessing stages ----

struct ShiftRig {
    // Chain src to Shift(4) to a collector; notifyListeners on src runs the shift and then the
    // collector.
    Source<U16Image> src;
    Shift<unsigned short> shift{4};
    Collector<U16Image> out{"out"};
    ShiftRig() {
        shift.input.registerDependency(&src);
        out.in.registerDependency(&shift);
    }
};

// Lengths below, at and just past 8, 16 and 32 exercise vector bodies and tails. The first pixel
// 0xFFF0 must become 0x0FFF and the last, 0x000F, must become 0 as its low bits drop out.
TEST(ShiftStage, DropsLowBitsForEveryLength) {
    for (size_t n : {1u, 7u, 8u, 9u, 16u, 17u, 33u}) {
        ShiftRig rig;
        auto& src = rig.src;
        auto& out = rig.out;
        auto img = U16Image::create(n, 1);
        for (size_t i = 0; i < n; ++i) img->data[i] = static_cast<unsigned short>(0xFFF0 - 37 * i);
        img->data[0] = 0xFFF0;
        if (n > 1) img->data[n - 1] = 0x000F;
        src.output = img;
        ASSERT_EQ(src.notifyListeners(), 0);
        ASSERT_EQ(out.got.size(), 1u);
        const auto& r = *out.got[0];
        EXPECT_NE(r.data, img->data);  // the caller still holds its image: left intact
        EXPECT_EQ(img->data[0], 0xFFF0);
        EXPECT_EQ(r.data[0], 0x0FFF);
        if (n > 1) {
            EXPECT_EQ(r.data[n - 1], 0);
        }
        // Every pixel equals its input shifted right by four.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.data[i], img->data[i] >> 4) << i;
    }
}

// A driver frame nobody else holds is shifted where it lies, with the same result.
TEST(ShiftStage, HandedOverImageIsShiftedInPlace) {
    // src.output is moved in, so the source alone holds the image and the stage may write over it;
    // the pointer is taken before the move to compare with the output.
    for (size_t n : {1u, 9u, 33u, 640u * 3u}) {
        ShiftRig rig;
        auto& src = rig.src;
        auto& out = rig.out;
        auto img = U16Image::create(n, 1);
        std::vector<unsigned short> raw(n);
        // raw keeps the original values, since the in-place shift overwrites img's pixels.
        for (size_t i = 0; i < n; ++i) raw[i] = img->data[i] = static_cast<unsigned short>(0xFFFF - 4099 * i);
        const unsigned short* pixels = img->data;
        src.output = std::move(img);
        ASSERT_EQ(src.notifyListeners(), 0);
        ASSERT_EQ(out.got.size(), 1u);
        EXPECT_EQ(out.got[0]->data, pixels) << "no fresh image needed";
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(out.got[0]->data[i], raw[i] >> 4) << i;
    }
}

// Signed values shift arithmetically: -16 gives -1, 32767 gives 2047, -32768 gives -2048. A count
// of 200 acts like the widest shift, -1 for negatives and 0 otherwise; unsigned by 16 gives 0.
TEST(ShiftStage, SignedIsArithmeticAndLargeCountsSaturate) {
    const short in[] = {-16, -1, 32767, -32768, 16};
    short out[5];
    kova_detail::shiftRight<short>(in, out, 5, 4);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 2047);
    EXPECT_EQ(out[3], -2048);
    EXPECT_EQ(out[4], 1);
    kova_detail::shiftRight<short>(in, out, 5, 200);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[2], 0);
    const unsigned short u[] = {0xFFFF, 1};
    unsigned short uo[2];
    kova_detail::shiftRight<unsigned short>(u, uo, 2, 16);
    EXPECT_EQ(uo[0], 0);
    EXPECT_EQ(uo[1], 0);
}

// The 4x2 image becomes 2x4: width halves and height doubles; the right halves come first in
// reverse row order, then the left halves in row order.
TEST(SplitStackStage, ReordersTheTwoHalves) {
    Source<U16Image> src;
    SplitStack split;
    Collector<U16Image> out("out");
    split.input.registerDependency(&src);
    out.in.registerDependency(&split);
    // Rows (a b c d) and (e f g h) become (g h), (c d), (a b), (e f).
    auto img = U16Image::create(4, 2);
    const unsigned short px[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(px, px + 8, img->data);
    src.output = img;
    ASSERT_EQ(src.notifyListeners(), 0);
    ASSERT_EQ(out.got.size(), 1u);
    const auto& r = *out.got[0];
    ASSERT_EQ(r.width, 2u);
    ASSERT_EQ(r.height, 4u);
    const unsigned short want[] = {7, 8, 3, 4, 1, 2, 5, 6};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.data[i], want[i]) << i;
}

// With width 5 each half is two wide: the output rows are 3 4 then 1 2, and the pixel 5 appears in
// neither.
TEST(SplitStackStage, OddWidthDropsTheMiddleColumn) {
    Source<U16Image> src;
    SplitStack split;
    Collector<U16Image> out("out");
    split.input.registerDependency(&src);
    out.in.registerDependency(&split);
    auto img = U16Image::create(5, 1);
    const unsigned short px[] = {1, 2, 3, 4, 5};
    std::copy(px, px + 5, img->data);
    src.output = img;
    ASSERT_EQ(src.notifyListeners(), 0);
    const auto& r = *out.got.at(0);
    ASSERT_EQ(r.width, 2u);
    ASSERT_EQ(r.height, 2u);
    EXPECT_EQ(r.data[0], 3);
    EXPECT_EQ(r.data[1], 4);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 2);
}

// Calling action with no input connected returns -22 and logs the null image.
TEST(SplitStackStage, MissingInputIsAnError) {
    LogCapture log;
    SplitStack split;
    EXPECT_EQ(split.action(), -22);
    EXPECT_TRUE(log.contains("Input image is null", ERROR));
}

// ---- sensor sources ----

enum class Chip { k310, k320 };

// Builds either chip's source over the mock, optionally without a temperature device, behind the
// shared base class.
struct Rig {
    std::shared_ptr<MockDeviceState> dev = std::make_shared<MockDeviceState>();
    std::shared_ptr<MockTempState> temp = std::make_shared<MockTempState>();
    std::unique_ptr<KOVASourceBase> source;

    explicit Rig(Chip chip, bool withTemp = true) {
        // withTemp false passes a null temperature device.
        auto t = withTemp ? makeMockTemp(temp) : nullptr;
        if (chip == Chip::k310) {
            source = std::make_unique<KOVA310Source>(makeMockDevice(dev), std::move(t), 4);
        } else {
            source = std::make_unique<KOVA320Source>(makeMockDevice(dev), std::move(t), 4);
        }
    }
    // Valid only on a rig built with Chip::k310.
    KOVA310Source& k310() { return static_cast<KOVA310Source&>(*source); }
    int triggers() const { return dev->triggersSeen(); }
};

// Every TEST_P runs on both chips; SetUp clears the event list before each.
class Sources : public ::testing::TestWithParam<Chip> {
protected:
    void SetUp() override { g_events.clear(); }
    LogCapture log;
};

// The constructor's last driver write is slot 1 set to 0, and the source reports DIST_AMP, read
// back as mode 0.
TEST_P(Sources, ConstructionPutsDriverIntoFourDcsMode) {
    Rig rig(GetParam());
    ASSERT_FALSE(rig.dev->setLog.empty());
    EXPECT_EQ(rig.dev->setLog.back(), std::make_pair(1, 0));
    EXPECT_EQ(rig.source->mode(), AcquisitionMode::DIST_AMP);
    int v = -1;
    EXPECT_EQ(rig.source->getControl(ControlID::ACQUISITION_MODE, v), 0);
    EXPECT_EQ(v, 0);
}

// The mode table fixes the outputs: four DCS for DIST_AMP and DCS4, twelve for HDR, none but a
// grayscale source for GRAYSCALE; indices up to 11 are checked each time, and a temperature source
// exists in every mode.
TEST_P(Sources, ModeTableDecidesWhichOutputsExist) {
    Rig rig(GetParam());
    struct Case {
        AcquisitionMode mode;
        size_t dcs;
        bool grayscale;
    };
    const Case cases[] = {
        {AcquisitionMode::DIST_AMP, 4, false},
        {AcquisitionMode::GRAYSCALE, 0, true},
        {AcquisitionMode::DIST_AMP_HDR, 12, false},
        {AcquisitionMode::DCS4, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, static_cast<int>(c.mode)), 0);
        int v = -1;
        ASSERT_EQ(rig.source->getControl(ControlID::ACQUISITION_MODE, v), 0);
        EXPECT_EQ(v, static_cast<int>(c.mode));  // the source's mode, not the driver's
        for (size_t i = 0; i < 12; ++i) EXPECT_EQ(rig.source->getDCSSource(i) != nullptr, i < c.dcs) << i;
        EXPECT_EQ(rig.source->getGrayscaleSource() != nullptr, c.grayscale);
        EXPECT_NE(rig.source->getTemperatureSource(), nullptr);
    }
    // Cleared so only the warnings from the out-of-mode requests below count.
    log.clear();
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    EXPECT_EQ(rig.source->getDCSSource(0), nullptr);
    EXPECT_TRUE(log.contains("Current Mode: 1, Invalid DCS Source Index: 0", WARNING));
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 0), 0);
    EXPECT_EQ(rig.source->getGrayscaleSource(), nullptr);
    EXPECT_TRUE(log.contains("Current Mode: 0, Grayscale Source not available", WARNING));
    EXPECT_EQ(rig.source->getDCSSource(4), nullptr);
    EXPECT_TRUE(log.contains("Current Mode: 0, Invalid DCS Source Index: 4", WARNING));
}

// The exposed source is the last preprocessing stage, which differs by chip: a SplitStack on the
// 310, a Shift on the 320; in HDR mode index 11 is stage 11.
TEST_P(Sources, GrayscaleSourceIsTheLastPreprocessingStage) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    auto* stage = dynamic_cast<StageBase*>(rig.source->getGrayscaleSource());
    ASSERT_NE(stage, nullptr);
    EXPECT_STREQ(stage->getName(), GetParam() == Chip::k310 ? "SplitStack Stage 0" : "Shift Stage 0");
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    auto* last = dynamic_cast<StageBase*>(rig.source->getDCSSource(11));
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->getName(), GetParam() == Chip::k310 ? "SplitStack Stage 11" : "Shift Stage 11");
}

// A driver refusing the mode write leaves both mode and DCS count as they were, and its -5 is
// returned.
TEST_P(Sources, RejectedModeKeepsThePreviousOne) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    rig.dev->failSet[1] = -5;
    EXPECT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 1), -5);
    EXPECT_TRUE(log.contains("Failed to set acquisition mode: -5", ERROR));
    EXPECT_EQ(rig.source->mode(), AcquisitionMode::DCS4);
    EXPECT_EQ(rig.source->dcsCount(), 4u);
    rig.dev->failSet.clear();
    // Beyond the table: the driver may accept it, the source does not.
    EXPECT_EQ(rig.source->setAcquisitionMode(static_cast<AcquisitionMode>(7)), -22);
    EXPECT_EQ(rig.source->mode(), AcquisitionMode::DCS4);
}

// fetchNext triggers the first exposure; captureNext(true) collects that set and triggers the
// next, hence two triggers. Temperature is published before the frames, D0 to D3 in slot order,
// and the read timeout is 200 ms on the 310 and 1000 ms on the 320.
TEST_P(Sources, FrameSetPublishesTemperatureThenShiftedFramesAndTriggersOnce) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    Collector<float> temp("T");
    temp.in.registerDependency(rig.source->getTemperatureSource());
    std::vector<std::unique_ptr<Collector<U16Image>>> dcs;
    for (size_t i = 0; i < 4; ++i) {
        std::string tag = "D";
        tag += std::to_string(i);
        dcs.push_back(std::make_unique<Collector<U16Image>>(tag));
        dcs.back()->in.registerDependency(rig.source->getDCSSource(i));
    }
    ASSERT_EQ(rig.source->setupStreaming(), 0);
    ASSERT_EQ(rig.source->fetchNext(), 0);
    ASSERT_EQ(rig.triggers(), 1);
    ASSERT_EQ(rig.source->captureNext(true), 0);
    EXPECT_EQ(rig.triggers(), 2);
    EXPECT_EQ(g_events, (std::vector<std::string>{"T", "D0", "D1", "D2", "D3"}));
    EXPECT_EQ(*temp.got.at(0), 31.5f);
    EXPECT_EQ(rig.dev->lastTimeoutMs, GetParam() == Chip::k310 ? 200u : 1000u);

    // On the 310 the 8x4 raw frames leave the split as 4x8; on the 320 they stay 8x4.
    const bool split = GetParam() == Chip::k310;
    for (size_t s = 0; s < 4; ++s) {
        const auto& img = *dcs[s]->got.at(0);
        ASSERT_EQ(img.width, split ? 4u : 8u);
        ASSERT_EQ(img.height, split ? 8u : 4u);
        // Check the shift through the split: output row H+r left half is input row r.
        for (size_t r = 0; r < 4; ++r) {
            for (size_t x = 0; x < (split ? 4u : 8u); ++x) {
                // Example on the 310: input row 0, column 0 lands at (4+0)*4+0 = 16; on the 320 it
                // stays at index 0.
                const size_t out = split ? (4 + r) * 4 + x : r * 8 + x;
                ASSERT_EQ(img.data[out], mockPixel(static_cast<int>(s), r * 8 + x));
            }
        }
    }
    // The last set of a bounded stream triggers nothing.
    ASSERT_EQ(rig.source->captureNext(false), 0);
    EXPECT_EQ(rig.triggers(), 2);
    ASSERT_EQ(rig.source->stopStreaming(), 0);
    EXPECT_EQ(rig.dev->streamOffCount, 1);
}

// A grayscale set is one frame: two captures give two images and two delivered frames.
TEST_P(Sources, GrayscaleSetIsOneFrame) {
    Rig rig(GetParam());
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    Collector<U16Image> gray("G");
    gray.in.registerDependency(rig.source->getGrayscaleSource());
    ASSERT_EQ(rig.source->setupStreaming(), 0);
    ASSERT_EQ(rig.source->fetchNext(), 0);
    ASSERT_EQ(rig.source->captureNext(true), 0);
    ASSERT_EQ(rig.source->captureNext(false), 0);
    EXPECT_EQ(gray.got.size(), 2u);
    EXPECT_EQ(rig.dev->delivered(), 2);
}

// Each row breaks one step of a set: a timeout on the second nextFrame call, a temperature error,
// no temperature device, or a refused trigger. The set stops there with that step's code, and
// framesPublished counts the collector events before it.
TEST_P(Sources, FailuresStopTheSetAtTheFailingStep) {
    struct Case {
        const char* name;
        int failFrameAt;  // nextFrame call that fails, -1 none
        int tempResult;
        bool noTemp;
        int triggerError;
        int expected;
        int framesPublished;
        const char* message;
    };
    const Case cases[] = {
        {"frame timeout", 2, 0, false, 0, -110, 2, "Failed to get next frame: -110"},
        {"temperature error", -1, -1, false, 0, -1, 0, "Failed to capture temperature: -1"},
        {"no temperature sensor", -1, 0, true, 0, -1, 0, "Failed to capture temperature: -1"},
        {"trigger error", -1, 0, false, -7, -7, 3, "Failed to trigger shutter: -7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        g_events.clear();
        Rig rig(GetParam(), !c.noTemp);
        std::vector<std::unique_ptr<Collector<U16Image>>> dcs;
        for (size_t i = 0; i < 4; ++i) {
            dcs.push_back(std::make_unique<Collector<U16Image>>("D"));
            dcs.back()->in.registerDependency(rig.source->getDCSSource(i));
        }
        ASSERT_EQ(rig.source->setupStreaming(), 0);
        ASSERT_EQ(rig.source->fetchNext(), 0);
        // Armed after fetchNext, so setup and the first trigger succeed.
        rig.dev->failNextFrameAt = c.failFrameAt;
        rig.temp->result = c.tempResult;
        if (c.triggerError) rig.dev->failSet[3] = c.triggerError;
        EXPECT_EQ(rig.source->captureNext(true), c.expected);
        EXPECT_EQ(static_cast<int>(g_events.size()), c.framesPublished);
        EXPECT_TRUE(log.contains(c.message, ERROR)) << log.dump();
        // When the temperature step fails, no frame is pulled from the driver at all.
        if (c.tempResult || c.noTemp) {
            EXPECT_EQ(rig.dev->delivered(), 0);
        }
    }
}

// A failure at any setup step (getFormat, the mode write at slot 1, stream on) makes
// setupStreaming fail and logs its own message.
TEST_P(Sources, SetupFailuresAreReported) {
    struct Case {
        const char* name;
        int getFormat;
        int modeError;
        int streamOn;
        const char* message;
    };
    const Case cases[] = {
        {"format", -3, 0, 0, "Failed to get format: -3"},
        {"mode", 0, -4, 0, "Failed to set acquisition mode: -4"},
        {"stream on", 0, 0, -6, "Failed to start streaming: -6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(GetParam());
        log.clear();
        rig.dev->failGetFormat = c.getFormat;
        if (c.modeError) rig.dev->failSet[1] = c.modeError;
        rig.dev->failStreamOn = c.streamOn;
        EXPECT_NE(rig.source->setupStreaming(), 0);
        EXPECT_TRUE(log.contains(c.message, ERROR));
    }
}

// Names the instances kova310 and kova320.
INSTANTIATE_TEST_SUITE_P(BothChips, Sources, ::testing::Values(Chip::k310, Chip::k320),
                         [](const auto& info) { return info.param == Chip::k310 ? "kova310" : "kova320"; });

// On the 310 the HDR times stay in the source: slots 5 to 7 are never written, and hdrTime counts
// from 0, so index 1 holds time 2. Entering HDR puts the driver in plain four-DCS mode;
// setupStreaming loads time 1 into exposure slot 4 and the exposures of each set cycle through the
// three times.
TEST(Kova310Hdr, TimesAreStoredAndCycledThroughTheExposure) {
    LogCapture log;
    g_events.clear();
    Rig rig(Chip::k310);
    ASSERT_EQ(rig.source->setControl(ControlID::HDR_INTEGRATION_TIME1_US, 100), 0);
    ASSERT_EQ(rig.source->setControl(ControlID::HDR_INTEGRATION_TIME2_US, 500), 0);
    ASSERT_EQ(rig.source->setControl(ControlID::HDR_INTEGRATION_TIME3_US, 2000), 0);
    // count() is used because operator[] would insert the slot.
    EXPECT_EQ(rig.dev->controls.count(5) + rig.dev->controls.count(6) + rig.dev->controls.count(7), 0u);
    EXPECT_EQ(rig.k310().hdrTime(1), 500u);

    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    EXPECT_EQ(rig.dev->controls[1], 0);  // the driver does plain four-DCS captures
    // The exposure belongs to the cycle now.
    ASSERT_EQ(rig.source->setControl(ControlID::EXPOSURE_US, 9), 0);
    // In HDR the exposure control is not written to the driver.
    EXPECT_EQ(rig.dev->controls.count(4), 0u);

    std::vector<std::unique_ptr<Collector<U16Image>>> dcs;
    for (size_t i = 0; i < 12; ++i) {
        dcs.push_back(std::make_unique<Collector<U16Image>>(std::to_string(i)));
        dcs.back()->in.registerDependency(rig.source->getDCSSource(i));
    }
    ASSERT_EQ(rig.source->setupStreaming(), 0);
    EXPECT_EQ(rig.dev->controls[4], 100);
    ASSERT_EQ(rig.source->fetchNext(), 0);
    ASSERT_EQ(rig.source->captureNext(true), 0);
    ASSERT_EQ(rig.source->captureNext(false), 0);
    // Exposures: time 1, 2, 3, then 1, 2, 3 of the second set (its last triggers nothing).
    EXPECT_EQ(rig.dev->triggerExposures, (std::vector<int>{100, 500, 2000, 100, 500, 2000}));
    EXPECT_EQ(rig.dev->controls[4], 100);  // ready for the next stream
    EXPECT_EQ(g_events.size(), 24u);
    // Twelve frames per set over two sets; the first twelve events come in slot order, and below,
    // index 4*4 is where the split places input pixel 0.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(g_events[i], std::to_string(i));
    // Slot 4 holds the first frame of the second exposure.
    EXPECT_EQ(dcs[4]->got.at(0)->data[4 * 4], mockPixel(4, 0));

    // Outside HDR the exposure goes to the driver.
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 0), 0);
    ASSERT_EQ(rig.source->setControl(ControlID::EXPOSURE_US, 9), 0);
    EXPECT_EQ(rig.dev->controls[4], 9);
}

// Entering HDR saves the driver's exposure, 700 here, and leaving HDR restores it; entering the
// same mode twice does not overwrite the saved value with the cycle's time. Switching between
// modes outside HDR saves nothing, so 800 stays.
TEST(Kova310Hdr, LeavingHdrGivesTheDriverItsExposureBack) {
    LogCapture log;
    Rig rig(Chip::k310);
    ASSERT_EQ(rig.source->setControl(ControlID::EXPOSURE_US, 700), 0);
    for (auto id : {ControlID::HDR_INTEGRATION_TIME1_US, ControlID::HDR_INTEGRATION_TIME2_US,
                    ControlID::HDR_INTEGRATION_TIME3_US}) {
        ASSERT_EQ(rig.source->setControl(id, 100 * static_cast<int>(id)), 0);
    }
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);  // same mode again
    ASSERT_EQ(rig.source->setupStreaming(), 0);
    ASSERT_EQ(rig.source->fetchNext(), 0);
    ASSERT_EQ(rig.source->captureNext(false), 0);
    ASSERT_EQ(rig.source->stopStreaming(), 0);
    // After a stream the driver holds time 1 of the cycle.
    EXPECT_EQ(rig.dev->controls[4], 500);  // the cycle's time 1
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 4), 0);
    EXPECT_EQ(rig.dev->controls[4], 700);
    // Outside HDR nothing is saved or restored.
    ASSERT_EQ(rig.source->setControl(ControlID::EXPOSURE_US, 800), 0);
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 0), 0);
    EXPECT_EQ(rig.dev->controls[4], 800);

    // A driver that refuses the restore is reported; the mode changes all the same.
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    rig.dev->failSet[4] = -5;
    // A refused restore is logged, yet the mode change still returns 0.
    EXPECT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 1), 0);
    EXPECT_EQ(rig.source->mode(), AcquisitionMode::GRAYSCALE);
    EXPECT_TRUE(log.contains("Failed to restore the exposure time after HDR: -5", ERROR));
}

// Setup writes time 1, so the first exposure write in captureNext is time 2; refusing slot 4 there
// ends the set with -9.
TEST(Kova310Hdr, ExposureFailureEndsTheSet) {
    LogCapture log;
    Rig rig(Chip::k310);
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    ASSERT_EQ(rig.source->setupStreaming(), 0);
    ASSERT_EQ(rig.source->fetchNext(), 0);
    rig.dev->failSet[4] = -9;
    EXPECT_EQ(rig.source->captureNext(true), -9);
    EXPECT_TRUE(log.contains("Failed to set HDR integration time 2: -9", ERROR));
    rig.dev->failSet.clear();
    // A fresh rig so that setup meets the refusal when it writes time 1, returning -8.
    Rig again(Chip::k310);
    ASSERT_EQ(again.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    again.dev->failSet[4] = -8;
    EXPECT_EQ(again.source->setupStreaming(), -8);
    EXPECT_TRUE(log.contains("Failed to set HDR integration time 1: -8", ERROR));
}

// On the 320 the HDR times, the mode and the exposure all go to driver slots; one captured set
// delivers all twelve frames and triggers the next set.
TEST(Kova320Hdr, TimesAndModeGoToTheDriver) {
    Rig rig(Chip::k320);
    ASSERT_EQ(rig.source->setControl(ControlID::HDR_INTEGRATION_TIME2_US, 500), 0);
    EXPECT_EQ(rig.dev->controls[6], 500);
    ASSERT_EQ(rig.source->setControl(ControlID::ACQUISITION_MODE, 2), 0);
    EXPECT_EQ(rig.dev->controls[1], 2);
    ASSERT_EQ(rig.source->setControl(ControlID::EXPOSURE_US, 9), 0);
    EXPECT_EQ(rig.dev->controls[4], 9);
    ASSERT_EQ(rig.source->setupStreaming(), 0);
    ASSERT_EQ(rig.source->fetchNext(), 0);
    ASSERT_EQ(rig.source->captureNext(true), 0);
    EXPECT_EQ(rig.dev->delivered(), 12);
    EXPECT_EQ(rig.triggers(), 2);
}

// The median filter control is refused with -22 on both set and get, while gain round-trips
// through the driver.
TEST(SourceControls, NonDeviceControlsReachTheDevice) {
    Rig rig(Chip::k320);
    EXPECT_EQ(rig.source->setControl(ControlID::MEDIAN_FILTER_ENABLE, 1), -22);
    int v = 0;
    EXPECT_EQ(rig.source->getControl(ControlID::MEDIAN_FILTER_ENABLE, v), -22);
    EXPECT_EQ(rig.source->setControl(ControlID::GAIN, 7), 0);
    EXPECT_EQ(rig.source->getControl(ControlID::GAIN, v), 0);
    EXPECT_EQ(v, 7);
}

}  // namespace

// Every count through the vector loops (4, the camera's, has a loop of its own), on
// lengths with a tail for every vector width.
TEST(ShiftStage, EveryCountMatchesTheScalarShiftAtEveryLength) {
    // Counts 0 to 17 pass the 16-bit width. Reference: unsigned counts of 16 or more give 0,
    // signed counts clamp to 15, so -1 shifted by 17 stays -1. The in-place variant must match the
    // copying one.
    for (size_t n : {1u, 7u, 15u, 31u, 33u, 63u, 100u, 640u}) {
        std::vector<unsigned short> u(n), uo(n);
        std::vector<short> s(n), so(n);
        for (size_t i = 0; i < n; ++i) {
            u[i] = static_cast<unsigned short>(0xFFFF - 4099 * i);
            // The same bits read as signed, so negative values occur.
            s[i] = static_cast<short>(u[i]);
        }
        for (unsigned count = 0; count <= 17; ++count) {
            kova_detail::shiftRight<unsigned short>(u.data(), uo.data(), n, count);
            kova_detail::shiftRight<short>(s.data(), so.data(), n, count);
            std::vector<unsigned short> ui = u;
            std::vector<short> si = s;
            kova_detail::shiftRightInPlace<unsigned short>(ui.data(), n, count);
            kova_detail::shiftRightInPlace<short>(si.data(), n, count);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(uo[i], count >= 16 ? 0 : u[i] >> count) << n << " " << count;
                ASSERT_EQ(so[i], s[i] >> std::min(count, 15u)) << n << " " << count;
                ASSERT_EQ(ui[i], uo[i]) << "in place " << n << " " << count;
                ASSERT_EQ(si[i], so[i]) << "in place " << n << " " << count;
            }
        }
    }
}
