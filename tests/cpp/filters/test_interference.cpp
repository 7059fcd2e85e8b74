// Test labels: unit kernels
#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "calibration/CalibrationData.h"
#include "filters/Interference.h"
#include "support/FilterTestUtil.h"
#include "support/LogCapture.h"

using namespace filters_test;
using u16 = unsigned short;

namespace {

// Scalar form of the interference rule that the mask tests compare against. The reference is twice
// the dark level with bit 15 cleared, and the bounds and both DCS sums wrap in 16 bits. A pixel is
// good (0) only when both sums lie strictly between the bounds; otherwise it gets 64005. Example:
// offset 2048 and threshold 500 give reference 4096 and bounds 3596 and 4596, so sums of 4100 and
// 4050 pass.
u16 refInterference(u16 offset, u16 threshold, u16 d0, u16 d1, u16 d2, u16 d3) {
    // Clearing bit 15 makes a dark level of 0x8000|1000 act as 1000.
    const u16 ref = static_cast<u16>((offset & 0x7FFF) * 2);
    // When threshold exceeds ref, lo wraps to a large value and no sum can be both above lo and
    // below hi. For example, ref 200 with threshold 500 gives lo 65236 and hi 700, so the pixel is
    // always flagged. Threshold 0 makes lo equal hi, so every pixel is flagged too.
    const u16 lo = static_cast<u16>(ref - threshold), hi = static_cast<u16>(ref + threshold);
    const u16 s02 = static_cast<u16>(d0 + d2), s13 = static_cast<u16>(d1 + d3);
    const bool good = lo < s02 && s02 < hi && lo < s13 && s13 < hi;
    return good ? 0 : 64005;
}

// A DSNU provider serving a fixed image, registered for the life of the object.
class FakeDsnu : public CalibrationProviderIF<DsnuOffsetData> {
public:
    // Installs itself as the DSNU provider in the registry. Stages constructed while it lives read
    // their offsetImage from it, which is why the tests build the stage after the fake.
    explicit FakeDsnu(Img<u16> img) : image(std::move(img)) {
        CalibrationDataRegistry::getStorage<DsnuOffsetData>() = this;
    }
    // Sets the slot back to null rather than to any earlier provider, so two fakes must never be
    // alive at once. It also means later tests run with no calibration.
    ~FakeDsnu() override { CalibrationDataRegistry::getStorage<DsnuOffsetData>() = nullptr; }
    // The frequency argument is ignored. The call returns 0 when the stored image is non-empty and
    // -2 when it is empty, handing over the image in both cases.
    int getCalibrationData(unsigned int, DsnuOffsetData& data) override {
        data.offsetImage = image;
        return image ? 0 : -2;
    }
    // Reports no calibrated frequencies at all.
    void getCalibratedFrequencies(FrequencyList& list) override { list = {}; }

private:
    Img<u16> image;
};

// Fills the stage's dcs inputs 0 to 3 in order. The stage type only needs a dcs array, so this
// serves both the mask and the detection stage.
template <typename Stage>
void putDcs(Stage& s, const std::array<Img<u16>, 4>& d) {
    for (int k = 0; k < 4; ++k) put(s.dcs[k], d[k]);
}

std::array<Img<u16>, 4> dcsPixel(u16 d0, u16 d1, u16 d2, u16 d3) {
    return {pixel(d0), pixel(d1), pixel(d2), pixel(d3)};
}

// Catch is attached before the inputs are put, so it records the image the stage emits. A non-zero
// return fails the test, but the last caught output is still returned.
Img<u16> runMask(InterferenceMask& m, const std::array<Img<u16>, 4>& d) {
    Catch<u16> out(&m);
    putDcs(m, d);
    EXPECT_EQ(m.run(), 0);
    return out.last();
}

template <typename T>
Img<T> runLatch(Latch<T>& l, Img<T> values, Img<u16> mask) {
    Catch<T> out(&l);
    put(l.values, std::move(values));
    put(l.mask, std::move(mask));
    EXPECT_EQ(l.run(), 0);
    return out.last();
}

// The detection stage takes the four DCS images plus the values image, matching its inputCount of
// 5.
Img<u16> runDetection(InterferenceDetection& s, const std::array<Img<u16>, 4>& d, Img<u16> values) {
    Catch<u16> out(&s);
    putDcs(s, d);
    put(s.values, std::move(values));
    EXPECT_EQ(s.run(), 0);
    return out.last();
}

}  // namespace

// The constructor argument of Latch sets its enabled state, and the arguments of MinAmplitudeMask
// and MinAmplitude set minAmplitude. The mask starts disabled with threshold 500, and detection
// starts with threshold 0 and no latching.
TEST(Interference, NamesAndDefaults) {
    InterferenceMask mask;
    Latch<u16> latch(false);
    Latch<short> latchS(true);
    MinAmplitudeMask minMask(100);
    InterferenceDetection detection;
    MinAmplitude minAmp(7);
    EXPECT_STREQ(mask.getName(), "Interference Mask");
    EXPECT_STREQ(latch.getName(), "Latch");
    EXPECT_STREQ(minMask.getName(), "Min Amplitude Mask");
    EXPECT_STREQ(detection.getName(), "Interf. Detection");
    EXPECT_STREQ(minAmp.getName(), "MinAmplitude");
    EXPECT_FALSE(mask.enabled);
    EXPECT_EQ(mask.threshold, 500);
    EXPECT_FALSE(mask.offsetImage);  // no DSNU calibration registered
    EXPECT_FALSE(latch.getEnabled());
    EXPECT_TRUE(latchS.getEnabled());
    EXPECT_EQ(minMask.minAmplitude, 100);
    EXPECT_EQ(detection.threshold, 0);
    EXPECT_FALSE(detection.latching);
    EXPECT_EQ(minAmp.minAmplitude, 7);
    EXPECT_EQ(mask.inputCount, 4u);
    EXPECT_EQ(detection.inputCount, 5u);
}

// While disabled, the mask ignores the DCS values, even extreme or mismatched ones. It emits zeros
// sized like DCS 0.
TEST(InterferenceMask, DisabledGivesAnEmptyMaskOfDcs0Size) {
    InterferenceMask m;
    auto out =
        runMask(m, {filled<u16>(5, 3, 9000), filled<u16>(5, 3, 0), filled<u16>(5, 3, 65535), filled<u16>(5, 3, 1)});
    EXPECT_EQ(out->width, 5u);
    EXPECT_EQ(out->height, 3u);
    EXPECT_EQ(pixels(out), std::vector<u16>(15, 0));
    // The shared zero image follows a change of size.
    auto wider = runMask(m, {filled<u16>(7, 2, 1), filled<u16>(7, 2, 1), filled<u16>(7, 2, 1), filled<u16>(7, 2, 1)});
    EXPECT_EQ(wider->width, 7u);
    EXPECT_EQ(wider->height, 2u);
    EXPECT_EQ(pixels(wider), std::vector<u16>(14, 0));
    EXPECT_EQ(pixels(out), std::vector<u16>(15, 0)) << "an earlier frame's mask is left as it was";
}

// Each case runs on a single pixel with no DSNU registered. Sums are checked against the bounds
// 3596 and 4596 when the threshold is 500. With threshold 1 only a sum of exactly 4096 passes.
TEST(InterferenceMask, WorkedValuesWithoutCalibration) {
    struct Case {
        u16 d0, d1, d2, d3, threshold, expected;
    };
    // Substitute dark level 2048: reference 4096, good sums strictly between the bounds.
    const Case cases[] = {
        {2000, 1900, 2100, 2150, 500, 0},      // sums 4100 and 4050
        {3000, 1900, 2100, 2150, 500, 64005},  // sum 5100
        {2496, 1900, 2100, 2150, 500, 64005},  // sum 4596: the bound itself
        {2495, 1900, 2100, 2150, 500, 0},      // 4595
        {1497, 1900, 2100, 2150, 500, 0},      // 3597
        {1496, 1900, 2100, 2150, 500, 64005},  // 3596
        {2000, 2446, 2100, 2150, 500, 64005},  // the other sum at 4596
        {2048, 2048, 2048, 2048, 0, 64005},    // threshold 0 flags every pixel
        {2048, 2048, 2048, 2048, 1, 0},       {0, 0, 0, 0, 500, 64005},
        {65535, 65535, 4098, 4098, 500, 0},  // sums wrap to 4097
    };
    // A fresh stage for each case keeps the substitute offset image and thresholds from carrying
    // over, and the mask must be enabled because it starts disabled.
    for (const auto& c : cases) {
        InterferenceMask m;
        m.enabled = true;
        m.threshold = c.threshold;
        EXPECT_EQ(runMask(m, dcsPixel(c.d0, c.d1, c.d2, c.d3))->data[0], c.expected)
            << c.d0 << " " << c.d1 << " " << c.d2 << " " << c.d3 << " threshold " << c.threshold;
    }
}

// Four columns with different dark levels see the same DCS values, so each row shows which
// references accept a given sum.
TEST(InterferenceMask, UsesTheDsnuImage) {
    // Dark levels: 1000, 1000 with the top bit set, 100 (reference 200 is below the
    // threshold, the lower bound wraps and the pixel is flagged), 2048.
    FakeDsnu dsnu(image<u16>(4, 1, {1000, 0x8000 | 1000, 100, 2048}));
    InterferenceMask m;
    ASSERT_TRUE(m.offsetImage);
    m.enabled = true;
    auto d = [](u16 v) { return filled<u16>(4, 1, v); };
    // The DCS sums are 2000. The first two columns have reference 2000 and pass. Column 2 always
    // fails because its bound wraps, and column 3 (reference 4096) has a lower bound of 3596,
    // above 2000.
    EXPECT_EQ(pixels(runMask(m, {d(1000), d(1000), d(1000), d(1000)})), (std::vector<u16>{0, 0, 64005, 64005}));
    // Sums of 200 are far below the 1500 bound of columns 0 and 1 and below the 3596 bound of
    // column 3.
    EXPECT_EQ(pixels(runMask(m, {d(100), d(100), d(100), d(100)})), (std::vector<u16>{64005, 64005, 64005, 64005}));
    // Sums of 4096 fall inside only the 3596 to 4596 window of column 3.
    EXPECT_EQ(pixels(runMask(m, {d(2048), d(2048), d(2048), d(2048)})), (std::vector<u16>{64005, 64005, 64005, 0}));
}

// The DSNU image is 3x3 but the DCS are 4x2, so the stage swaps in a 4x2 image of 2048. With every
// DCS at 2048 the sums are 4096, exactly that reference, so every pixel is good. The second run
// must reuse the same substitute object.
TEST(InterferenceMask, DsnuImageOfAnotherSizeIsReplacedOnce) {
    FakeDsnu dsnu(filled<u16>(3, 3, 1000));
    InterferenceMask m;
    m.enabled = true;
    auto d = [](u16 v) { return filled<u16>(4, 2, v); };
    EXPECT_EQ(pixels(runMask(m, {d(2048), d(2048), d(2048), d(2048)})), std::vector<u16>(8, 0));
    ASSERT_TRUE(m.offsetImage);
    EXPECT_EQ(pixels(m.offsetImage), std::vector<u16>(8, 2048));
    auto substitute = m.offsetImage;
    runMask(m, {d(2048), d(2048), d(2048), d(2048)});
    EXPECT_EQ(m.offsetImage, substitute);  // kept for later frames
}

// Two failing runs in a row each return -1 and emit nothing. The size error is logged only once
// across them.
TEST(InterferenceMask, DcsOfDifferentSizesAreRefused) {
    LogCapture log;
    InterferenceMask m;
    m.enabled = true;
    Catch<u16> out(&m);
    for (int run = 0; run < 2; ++run) {
        putDcs(m, {filled<u16>(4, 4, 2048), filled<u16>(4, 4, 2048), filled<u16>(4, 4, 2048), filled<u16>(2, 2, 2048)});
        EXPECT_EQ(m.run(), -1);
    }
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(log.count("Interference Mask: input images differ in size", tpx::platform::ERROR), 1u);
}

// The offset image is random over the full 16-bit range, so bit 15 and wrapped bounds both occur.
// The DCS lie between 1500 and 2600, and one value of 65535 forces a wrapping sum. Widths 1 to 17
// and 300 cover every short length and one long row, and threshold 40000 exceeds most references.
TEST(InterferenceMask, MatchesScalarRuleOnEveryWidth) {
    std::mt19937 rng(13);
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 17; ++w) widths.push_back(w);
    widths.push_back(300);
    for (size_t w : widths) {
        for (u16 threshold : {0, 500, 3000, 40000}) {
            InterferenceMask m;
            m.enabled = true;
            m.threshold = threshold;
            m.offsetImage = randomImage<u16>(w, 2, rng);
            std::array<Img<u16>, 4> d;
            for (auto& x : d) x = randomImage<u16>(w, 2, rng, 1500, 2600);
            d[1]->data[0] = 65535;  // a wrapping sum
            auto out = runMask(m, d);
            for (size_t i = 0; i < out->pixelCount(); ++i)
                ASSERT_EQ(out->data[i], refInterference(m.offsetImage->data[i], threshold, d[0]->data[i], d[1]->data[i],
                                                        d[2]->data[i], d[3]->data[i]))
                    << "width " << w << " threshold " << threshold << " pixel " << i;
        }
    }
}

// ---- latch ---------------------------------------------------------------------------

TEST(Latch, HoldsTheLastGoodValueOfFlaggedPixels) {
    // The first frame has no history and is returned as the same image object. The comparison is
    // on the object, as a fresh image with equal pixels would not compare equal.
    Latch<u16> l(true);
    auto first = image<u16>(3, 1, {100, 200, 300});
    EXPECT_EQ(runLatch(l, first, filled<u16>(3, 1, 0)), first);  // no history yet

    // Mask 0 everywhere: the input values, which become the history.
    auto clean = runLatch(l, image<u16>(3, 1, {110, 210, 310}), filled<u16>(3, 1, 0));
    EXPECT_EQ(pixels(clean), (std::vector<u16>{110, 210, 310}));

    // Pixel 1 flagged in three successive frames keeps 210.
    const std::vector<std::vector<u16>> frames = {{120, 64005, 320}, {130, 999, 330}, {140, 5, 340}};
    // The flagged values 64005, 999 and 5 are all ignored for pixel 1. Pixels 0 and 2 are
    // unflagged, so they follow the input and refresh the history to 140 and 340.
    for (const auto& f : frames) {
        auto out = runLatch(l, image<u16>(3, 1, f), image<u16>(3, 1, {0, 64005, 0}));
        EXPECT_EQ(pixels(out), (std::vector<u16>{f[0], 210, f[2]}));
    }
    // Any non-zero mask value latches.
    EXPECT_EQ(pixels(runLatch(l, image<u16>(3, 1, {1, 2, 3}), image<u16>(3, 1, {1, 0, 64001}))),
              (std::vector<u16>{140, 2, 340}));
}

// A disabled latch passes its input object on but still records it. Switching off and on again
// discards that record, and a frame of a new size also starts without history.
TEST(Latch, FollowsTheInputWhileOffAndDropsHistoryWhenSwitchedOff) {
    Latch<u16> l(false);
    auto a = filled<u16>(2, 2, 100);
    EXPECT_EQ(runLatch(l, a, filled<u16>(2, 2, 64005)), a);  // off: passes the object on
    l.setEnabled(true);
    // Latches against the last frame seen while off.
    EXPECT_EQ(pixels(runLatch(l, filled<u16>(2, 2, 200), filled<u16>(2, 2, 64005))), std::vector<u16>(4, 100));

    l.setEnabled(false);
    l.setEnabled(true);
    auto b = filled<u16>(2, 2, 300);
    EXPECT_EQ(runLatch(l, b, filled<u16>(2, 2, 64005)), b);  // no history: passes through

    auto other = filled<u16>(3, 1, 400);
    EXPECT_EQ(runLatch(l, other, filled<u16>(3, 1, 64005)), other);  // size change restarts
}

// The first, matching run gives the latch a 4x4 history, so the refusal is tested on a latch that
// already holds state.
TEST(Latch, ValuesAndMaskOfDifferentSizesAreRefused) {
    LogCapture log;
    Latch<u16> l(true);
    runLatch(l, filled<u16>(4, 4, 1), filled<u16>(4, 4, 0));
    Catch<u16> out(&l);
    put(l.values, filled<u16>(4, 4, 1));
    put(l.mask, filled<u16>(2, 2, 0));
    EXPECT_EQ(l.run(), -1);
    EXPECT_EQ(out.count, 0);
    EXPECT_TRUE(log.contains("Latch: input images differ in size", tpx::platform::ERROR));
}

// Each latch is seeded with a frame whose mask is all zero, so the first output equals the input
// and gives the reference history. In later frames the reference keeps the old value where the
// random 0 or 1 mask is set and takes the input elsewhere. The output must equal that history for
// both pixel types.
TEST(Latch, MatchesScalarRuleOnEveryWidthForBothTypes) {
    std::mt19937 rng(17);
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 17; ++w) widths.push_back(w);
    widths.push_back(200);
    for (size_t w : widths) {
        Latch<u16> lu(true);
        Latch<short> ls(true);
        std::vector<u16> histU = pixels(runLatch(lu, randomImage<u16>(w, 2, rng), filled<u16>(w, 2, 0)));
        std::vector<short> histS = pixels(runLatch(ls, randomImage<short>(w, 2, rng), filled<u16>(w, 2, 0)));
        for (int frame = 0; frame < 4; ++frame) {
            auto vu = randomImage<u16>(w, 2, rng);
            auto vs = randomImage<short>(w, 2, rng);
            auto mask = randomImage<u16>(w, 2, rng, 0, 1);
            auto ou = runLatch(lu, vu, mask);
            auto os = runLatch(ls, vs, mask);
            for (size_t i = 0; i < ou->pixelCount(); ++i) {
                histU[i] = mask->data[i] ? histU[i] : vu->data[i];
                histS[i] = mask->data[i] ? histS[i] : vs->data[i];
                ASSERT_EQ(ou->data[i], histU[i]) << w << " " << i;
                ASSERT_EQ(os->data[i], histS[i]) << w << " " << i;
            }
        }
    }
}

// ---- minimum amplitude ---------------------------------------------------------------

TEST(MinAmplitude, WorkedValues) {
    // MinAmplitudeMask gives 64001 when amplitude is strictly below the minimum and 0 otherwise.
    // MinAmplitude gives 64001 or the value itself. An amplitude equal to the minimum passes, 100
    // against 100 for example, and a minimum of 0 never flags.
    struct Case {
        u16 minimum, amplitude, mask, value;
    };
    // value: what MinAmplitude makes of the value 1234.
    const Case cases[] = {{100, 99, 64001, 64001}, {100, 100, 0, 1234},          {100, 0, 64001, 64001},
                          {0, 0, 0, 1234},         {65535, 65534, 64001, 64001}, {65535, 65535, 0, 1234}};
    for (const auto& c : cases) {
        MinAmplitudeMask m(c.minimum);
        Catch<u16> out(&m);
        put(m.amplitude, pixel(c.amplitude));
        ASSERT_EQ(m.run(), 0);
        EXPECT_EQ(out.last()->data[0], c.mask) << c.minimum << " " << c.amplitude;

        MinAmplitude v(c.minimum);
        Catch<u16> outV(&v);
        put(v.amplitude, pixel(c.amplitude));
        put(v.values, pixel<u16>(1234));
        ASSERT_EQ(v.run(), 0);
        EXPECT_EQ(outV.last()->data[0], c.value) << c.minimum << " " << c.amplitude;
    }
}

TEST(MinAmplitude, MatchesScalarRuleOnEveryWidth) {
    std::mt19937 rng(19);
    // The step of 23 after width 17 makes the widths 1 to 17 and then 40.
    for (size_t w = 1; w <= 40; w += (w < 17 ? 1 : 23)) {
        MinAmplitudeMask m(1000);
        MinAmplitude v(1000);
        Catch<u16> outM(&m), outV(&v);
        // Amplitudes between 990 and 1010 straddle the minimum of 1000, so both outcomes occur on
        // every row.
        auto amp = randomImage<u16>(w, 3, rng, 990, 1010);
        auto values = randomImage<u16>(w, 3, rng);
        put(m.amplitude, amp);
        put(v.amplitude, amp);
        put(v.values, values);
        ASSERT_EQ(m.run(), 0);
        ASSERT_EQ(v.run(), 0);
        for (size_t i = 0; i < amp->pixelCount(); ++i) {
            ASSERT_EQ(outM.last()->data[i], amp->data[i] < 1000 ? 64001 : 0);
            ASSERT_EQ(outV.last()->data[i], amp->data[i] < 1000 ? 64001 : values->data[i]);
        }
    }
}

TEST(MinAmplitude, ImagesOfDifferentSizesAreRefused) {
    LogCapture log;
    MinAmplitude v(100);
    Catch<u16> out(&v);
    put(v.amplitude, filled<u16>(3, 3, 1));
    put(v.values, filled<u16>(2, 3, 1));
    EXPECT_EQ(v.run(), -1);
    EXPECT_EQ(out.count, 0);
    EXPECT_TRUE(log.contains("MinAmplitude: input images differ in size", tpx::platform::ERROR));
}

// ---- interference detection in one stage -----------------------------------------------

TEST(InterferenceDetection, ThresholdZeroPassesTheValuesOn) {
    // Threshold 0 switches detection off, and the values object is passed on unchanged. The mask
    // rule would flag every pixel at threshold 0.
    InterferenceDetection s;
    auto v = filled<u16>(2, 2, 777);
    EXPECT_EQ(
        runDetection(s, {filled<u16>(2, 2, 0), filled<u16>(2, 2, 0), filled<u16>(2, 2, 0), filled<u16>(2, 2, 0)}, v),
        v);
}

TEST(InterferenceDetection, FlagsOrLatches) {
    // Only pixel 1 varies. d0 of 2000 gives sums of 4100 and 4050 (good against reference 4096 and
    // threshold 500), and d0 of 3000 gives 5100 (interfered). Pixel 0 is always good and always
    // shows its value.
    auto dcs = [](u16 d0) {
        return std::array<Img<u16>, 4>{image<u16>(2, 1, {2000, d0}), filled<u16>(2, 1, 1900), filled<u16>(2, 1, 2100),
                                       filled<u16>(2, 1, 2150)};
    };
    InterferenceDetection s;
    s.threshold = 500;
    // Pixel 1 interfered in the first frame: 64005 without latching.
    EXPECT_EQ(pixels(runDetection(s, dcs(3000), image<u16>(2, 1, {10, 20}))), (std::vector<u16>{10, 64005}));
    s.latching = true;
    // Still interfered, never good before: the zeroed history.
    EXPECT_EQ(pixels(runDetection(s, dcs(3000), image<u16>(2, 1, {11, 21}))), (std::vector<u16>{11, 0}));
    // Pixel 1 is good here, so 22 becomes the held value used in the next frame.
    EXPECT_EQ(pixels(runDetection(s, dcs(2000), image<u16>(2, 1, {12, 22}))), (std::vector<u16>{12, 22}));
    EXPECT_EQ(pixels(runDetection(s, dcs(3000), image<u16>(2, 1, {13, 23}))), (std::vector<u16>{13, 22}));
    // lastOutput keeps the image of the last run.
    EXPECT_EQ(pixels(s.lastOutput), (std::vector<u16>{13, 22}));
}

// Every DCS is 1000, so the sums are 2000. They pass only against a reference near 2000, not
// against the 4096 used when no usable offset image exists.
TEST(InterferenceDetection, OffsetImageFromCalibrationOrNone) {
    auto dcs = [] {
        return std::array<Img<u16>, 4>{pixel<u16>(1000), pixel<u16>(1000), pixel<u16>(1000), pixel<u16>(1000)};
    };
    {
        FakeDsnu dsnu(pixel<u16>(1000));  // reference 2000: good
        InterferenceDetection s;
        s.threshold = 500;
        EXPECT_EQ(runDetection(s, dcs(), pixel<u16>(5))->data[0], 5);
    }
    {
        FakeDsnu dsnu(filled<u16>(2, 2, 1000));  // another size counts as none: reference 4096
        InterferenceDetection s;
        s.threshold = 500;
        EXPECT_EQ(runDetection(s, dcs(), pixel<u16>(5))->data[0], 64005);
    }
    InterferenceDetection s;
    s.threshold = 500;
    EXPECT_FALSE(s.offsetImage);
    EXPECT_EQ(runDetection(s, dcs(), pixel<u16>(5))->data[0], 64005);
    // Sums of 4096 match the fallback reference, so the value 5 passes.
    EXPECT_EQ(runDetection(s, {pixel<u16>(2048), pixel<u16>(2048), pixel<u16>(2048), pixel<u16>(2048)}, pixel<u16>(5))
                  ->data[0],
              5);
}

TEST(InterferenceDetection, MatchesScalarRuleOnEveryWidth) {
    std::mt19937 rng(23);
    // Widths 1 to 17 and then 40. Even widths latch and odd widths do not.
    for (size_t w = 1; w <= 40; w += (w < 17 ? 1 : 23)) {
        InterferenceDetection s;
        s.threshold = 300;
        s.latching = w % 2 == 0;
        // References of 3800 to 4400 against sums of 3400 to 5000 with threshold 300 give a mix of
        // good and interfered pixels.
        s.offsetImage = randomImage<u16>(w, 2, rng, 1900, 2200);
        // held begins at zero, like the stage's history, and only good pixels update it. When
        // latching is off it is tracked but unused.
        std::vector<u16> held(w * 2, 0);
        for (int frame = 0; frame < 3; ++frame) {
            std::array<Img<u16>, 4> d;
            for (auto& x : d) x = randomImage<u16>(w, 2, rng, 1700, 2500);
            auto v = randomImage<u16>(w, 2, rng);
            auto out = runDetection(s, d, v);
            for (size_t i = 0; i < held.size(); ++i) {
                const bool good = refInterference(s.offsetImage->data[i], 300, d[0]->data[i], d[1]->data[i],
                                                  d[2]->data[i], d[3]->data[i]) == 0;
                const u16 expect = good ? v->data[i] : (s.latching ? held[i] : 64005);
                if (good) held[i] = v->data[i];
                ASSERT_EQ(out->data[i], expect) << w << " " << frame << " " << i;
            }
        }
    }
}

// The values image holds nine pixels, like the 3x3 DCS, yet it is refused, so width and height are
// compared, not just pixel counts.
TEST(InterferenceDetection, ImagesOfDifferentSizesAreRefused) {
    LogCapture log;
    InterferenceDetection s;
    s.threshold = 500;
    Catch<u16> out(&s);
    putDcs(s, {filled<u16>(3, 3, 1), filled<u16>(3, 3, 1), filled<u16>(3, 3, 1), filled<u16>(3, 3, 1)});
    put(s.values, filled<u16>(9, 1, 1));
    EXPECT_EQ(s.run(), -1);
    EXPECT_EQ(out.count, 0);
    EXPECT_TRUE(log.contains("Interf. Detection: input images differ in size", tpx::platform::ERROR));
}
