// Test labels: unit kernels
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stages/GrayscaleCompensation.h"
#include "support/LogCapture.h"
#include "support/StageFixtures.h"

using namespace stages_test;
using tpx::platform::WARNING;

namespace {

using U16Image = Image<unsigned short>;

// Texts the stages log when they are enabled but have no usable calibration; the tests count them
// to check that each stage logs its warning once, not once per frame.
const char* const kDsnuWarning = "DNSU compensation enabled but no offset image available. Using zero offset.";
const char* const kPrnuWarning = "PRNU compensation enabled but no gain image available. Using unity gain.";

// Reference DSNU for one pixel: the offset is subtracted and the result clamped at 0 instead of
// wrapping, so 30 - 100 gives 0 while 65535 - 0 stays 65535.
unsigned short refDsnu(unsigned short in, unsigned short off) { return in >= off ? in - off : 0; }
// Reference PRNU for one pixel: the gain is fixed point with 4096 as unity, and the 32-bit product
// is shifted down 12 bits and then cut to 16 bits, so 40000 x 8192 gives 80000, which is stored as
// 14464.
unsigned short refPrnu(unsigned short in, unsigned short gain) {
    return static_cast<unsigned short>((uint32_t{in} * gain) >> 12);
}
// Reference raw-to-gain conversion: raw values below a quarter of the scale give unity 4096, and
// the others give scale x 4096 / raw, truncated. With scale 1001 and raw 250, 250 is not below
// 1001 >> 2 = 250, so the result is 4100096 / 250 = 16400. The zero check is reached only when
// that threshold is 0 (scale below 4), so the division never sees 0.
unsigned short refGain(unsigned short raw, unsigned short scale) {
    if (raw < (scale >> 2)) return 4096;
    if (raw == 0) return 0;
    return static_cast<unsigned short>((uint32_t{scale} * 4096u) / raw);
}

// Fills n words from an Lcg seeded with seed and keeps the low 16 bits of each next() value.
std::vector<unsigned short> randomWords(size_t n, uint32_t seed) {
    Lcg rng(seed);
    std::vector<unsigned short> v(n);
    for (auto& x : v) x = static_cast<unsigned short>(rng.next());
    return v;
}

// Calibration as the providers would deliver it; empty images mean none.
struct GrayCalibration {
    // The offset image handed to the stage; a null pointer makes the provider answer -2.
    std::shared_ptr<U16Image> dsnu;
    std::shared_ptr<U16Image> prnuRaw;
    unsigned short scale = 1000;
    // The lambda reads dsnu only when a request arrives, so an image assigned after construction
    // but before the stage is built is still the one delivered. The frequency argument is ignored.
    FakeProvider<DsnuOffsetData> dsnuProvider{[this](unsigned int, DsnuOffsetData& d) {
        d.offsetImage = dsnu;
        return dsnu ? 0 : -2;
    }};
    // Hands out the raw image together with the scale, not converted gains; the stage does the
    // conversion itself.
    FakeProvider<PrnuGainData> prnuProvider{[this](unsigned int, PrnuGainData& d) {
        d.gainImage = prnuRaw;
        d.scaleFactor = scale;
        return prnuRaw ? 0 : -2;
    }};
};

// Links a Source to stage.in and the stage to a CountingSink; run publishes one image and returns
// the image the sink received last.
template <typename StageT>
struct Rig {
    Source<U16Image> src;
    StageT stage;
    CountingSink<U16Image> sink{&stage};
    // Without this link the stage would never receive the published images.
    Rig() { stage.in.registerDependency(&src); }
    std::shared_ptr<U16Image> run(std::shared_ptr<U16Image> in) {
        publish(src, std::move(in));
        return sink.last();
    }
};

}  // namespace

// Offsets larger than the input clamp to 0, and an offset of 0 leaves 65535 intact. The
// calibration is set before the Rig because building the stage fetches it: exactly one request,
// for 0.
TEST(DSNUCompensation, SubtractsClampedAtZero) {
    GrayCalibration cal;
    cal.dsnu = makeImage<unsigned short>(4, 1, {30, 100, 0, 65535});
    Rig<DSNUCompensation> rig;
    auto out = rig.run(makeImage<unsigned short>(4, 1, {100, 30, 65535, 65535}));
    EXPECT_EQ(pixels(*out), (std::vector<unsigned short>{70, 0, 65535, 0}));
    EXPECT_EQ(cal.dsnuProvider.requests, std::vector<unsigned int>{0});
}

// For each width from sweepWidths, every pixel is checked against refDsnu using random offsets and
// inputs with fixed seeds.
TEST(DSNUCompensation, MatchesScalarDefinitionAtEveryWidth) {
    for (size_t w : sweepWidths()) {
        const size_t h = 3;
        const auto offs = randomWords(w * h, 1);
        const auto ins = randomWords(w * h, 2);
        GrayCalibration cal;
        cal.dsnu = makeImage<unsigned short>(w, h, offs);
        Rig<DSNUCompensation> rig;
        auto out = rig.run(makeImage<unsigned short>(w, h, ins));
        for (size_t i = 0; i < w * h; ++i) ASSERT_EQ(out->data[i], refDsnu(ins[i], offs[i])) << "width " << w;
    }
}

// Checks the conversion directly through setPrnuGainImage, on the first and last of nine pixels,
// and also checks each expected gain against refGain. Two traced cases: raw 249 is below 1000 >> 2
// = 250 and so gives unity, and raw 65535 gives 4096000 / 65535 = 62.
TEST(PRNUCompensation, GainConversionFromRawValues) {
    struct Case {
        unsigned short scale, raw, gain;
    };
    const Case cases[] = {
        {1000, 1000, 4096}, {1000, 2000, 2048}, {1000, 500, 8192},
        {1000, 250, 16384}, {1000, 249, 4096},  // below a quarter of the scale: unity
        {1000, 0, 4096},    {1000, 65535, 62},  {1001, 250, 16400},
        {3, 0, 0},      // threshold 0 lets a raw 0 through; no division by zero
        {3, 1, 12288},  // a scale factor of 0 is refused: see below
    };
    for (const auto& c : cases) {
        PRNUCompensation stage;
        stage.setPrnuGainImage(makeImage<unsigned short>(9, 1, {c.raw}), c.scale);
        ASSERT_TRUE(stage.gainImage);
        EXPECT_EQ(stage.gainImage->data[0], c.gain) << c.scale << " " << c.raw;
        EXPECT_EQ(stage.gainImage->data[8], c.gain) << c.scale << " " << c.raw;
        EXPECT_EQ(c.gain, refGain(c.raw, c.scale));
    }
}

// Building the stage while a provider record exists fetches it once and converts it into a new
// image: with scale 2000, raw 2000 becomes 4096 and raw 4000 becomes 2048. Passing a null image
// clears the gains.
TEST(PRNUCompensation, ConstructorConvertsTheProvidersRecord) {
    GrayCalibration cal;
    cal.prnuRaw = makeImage<unsigned short>(2, 1, {2000, 4000});
    cal.scale = 2000;
    PRNUCompensation stage;
    EXPECT_EQ(cal.prnuProvider.requests, std::vector<unsigned int>{0});
    ASSERT_TRUE(stage.gainImage);
    EXPECT_EQ(pixels(*stage.gainImage), (std::vector<unsigned short>{4096, 2048}));
    EXPECT_EQ(cal.prnuRaw->data[1], 4000);  // the raw image is not touched
    stage.setPrnuGainImage(nullptr, 1000);
    EXPECT_FALSE(stage.gainImage);
}

// Products are not saturated; bits above 16 are cut as refPrnu shows, and 3 x 2048 = 6144 >> 12
// gives 1.
TEST(PRNUCompensation, MultipliesAndWrapsWithoutSaturation) {
    struct Case {
        unsigned short in, gain, out;
    };
    const Case cases[] = {
        {1000, 8192, 2000}, {1000, 2048, 500}, {40000, 8192, 14464}, {1000, 4096, 1000}, {3, 2048, 1}};
    for (const auto& c : cases) {
        Rig<PRNUCompensation> rig;
        rig.stage.gainImage = filledImage<unsigned short>(3, 3, c.gain);
        EXPECT_EQ(rig.run(filledImage<unsigned short>(3, 3, c.in))->data[8], c.out) << c.in << " x " << c.gain;
    }
}

// A scale factor of 0 has no unity value: every gain would be 0 and the image black.
TEST(PRNUCompensation, ZeroScaleFactorIsTreatedAsMissingCalibration) {
    LogCapture log;
    Rig<PRNUCompensation> rig;
    rig.stage.setPrnuGainImage(filledImage<unsigned short>(3, 3, 1000), 0);
    EXPECT_FALSE(rig.stage.gainImage);
    EXPECT_TRUE(log.contains("PRNU scale factor 0 is invalid", tpx::platform::ERROR));
    // With no gain image, the frame passes through unscaled, so pixel 4 keeps 1234.
    EXPECT_EQ(rig.run(filledImage<unsigned short>(3, 3, 1234))->data[4], 1234);
}

// The gains are random words, so many lie far above unity 4096 and exercise the 16-bit cut.
TEST(PRNUCompensation, MatchesScalarDefinitionAtEveryWidth) {
    for (size_t w : sweepWidths()) {
        const size_t h = 3;
        const auto gains = randomWords(w * h, 5);
        const auto ins = randomWords(w * h, 6);
        Rig<PRNUCompensation> rig;
        rig.stage.gainImage = makeImage<unsigned short>(w, h, gains);
        auto out = rig.run(makeImage<unsigned short>(w, h, ins));
        for (size_t i = 0; i < w * h; ++i) ASSERT_EQ(out->data[i], refPrnu(ins[i], gains[i])) << "width " << w;
    }
}

// Both stages: the same table of calibration situations.
TEST(GrayscaleCompensation, MissingOrMismatchedCalibrationIsNeutralWithOneWarning) {
    // The three cases are no calibration, a different shape, and a pixel count (21) that differs
    // from 640x480.
    struct Case {
        const char* what;
        size_t calW, calH;  // 0: no calibration
    };
    const Case cases[] = {{"none", 0, 0}, {"320x240 for 640x480", 320, 240}, {"pixel count differs", 7, 3}};
    const auto ins = randomWords(640 * 480, 9);
    for (const auto& c : cases) {
        LogCapture log;
        GrayCalibration cal;
        // A calW of 0 leaves both images null, so both providers answer -2.
        if (c.calW) {
            cal.dsnu = filledImage<unsigned short>(c.calW, c.calH, 500);
            cal.prnuRaw = filledImage<unsigned short>(c.calW, c.calH, 500);
        }
        Rig<DSNUCompensation> dsnu;
        Rig<PRNUCompensation> prnu;
        // Three frames per stage produce only one warning each because the stage replaces the
        // unusable calibration with a neutral image of the input size, as the width and height
        // checks below show.
        for (int frame = 0; frame < 3; ++frame) {
            EXPECT_EQ(pixels(*dsnu.run(makeImage<unsigned short>(640, 480, ins))), ins) << c.what;
            EXPECT_EQ(pixels(*prnu.run(makeImage<unsigned short>(640, 480, ins))), ins) << c.what;
        }
        EXPECT_EQ(log.count(kDsnuWarning, WARNING), 1u) << c.what;
        EXPECT_EQ(log.count(kPrnuWarning, WARNING), 1u) << c.what;
        ASSERT_TRUE(dsnu.stage.offsetImage);
        EXPECT_EQ(dsnu.stage.offsetImage->width, 640u);
        ASSERT_TRUE(prnu.stage.gainImage);
        EXPECT_EQ(prnu.stage.gainImage->height, 480u);
    }
}

// DSNU compares only the pixel count: a 2x2 offset image is applied to a 4x1 frame in memory
// order, giving 10-1 through 10-4.
TEST(GrayscaleCompensation, SamePixelCountOtherShapeIsUsedAsIs) {
    GrayCalibration cal;
    cal.dsnu = makeImage<unsigned short>(2, 2, {1, 2, 3, 4});
    Rig<DSNUCompensation> rig;
    auto out = rig.run(makeImage<unsigned short>(4, 1, {10, 10, 10, 10}));
    EXPECT_EQ(pixels(*out), (std::vector<unsigned short>{9, 8, 7, 6}));
}

// A disabled stage hands on the very same shared pointer without touching pixels or logging; both
// setEnabled(false) and writing enabled directly have that effect.
TEST(GrayscaleCompensation, DisabledStagesForwardTheSameImageSilently) {
    LogCapture log;
    GrayCalibration cal;  // none: an enabled stage would warn
    Rig<DSNUCompensation> dsnu;
    Rig<PRNUCompensation> prnu;
    dsnu.stage.setEnabled(false);
    prnu.stage.enabled = false;
    auto in = filledImage<unsigned short>(5, 5, 1234);
    EXPECT_EQ(dsnu.run(in), in);
    EXPECT_EQ(prnu.run(in), in);
    EXPECT_EQ(in->data[24], 1234);
    EXPECT_TRUE(log.records().empty()) << log.dump();
    // Switching back on takes effect at the next frame.
    dsnu.stage.setEnabled(true);
    // Once re-enabled, the stage allocates a new output image and only now notices the missing
    // offset, logging its warning once.
    EXPECT_NE(dsnu.run(in), in);
    EXPECT_EQ(log.count(kDsnuWarning, WARNING), 1u);
}

// A freshly built stage is enabled and holds no calibration image.
TEST(GrayscaleCompensation, StageNamesAndDefaults) {
    DSNUCompensation dsnu;
    PRNUCompensation prnu;
    EXPECT_STREQ(dsnu.getName(), "DSNU Compensation");
    EXPECT_STREQ(prnu.getName(), "PRNU Compensation");
    EXPECT_TRUE(dsnu.getEnabled());
    EXPECT_TRUE(prnu.getEnabled());
    EXPECT_FALSE(dsnu.offsetImage);
    EXPECT_FALSE(prnu.gainImage);
}
