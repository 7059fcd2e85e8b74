// Test labels: unit kernels
#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stages/ErrorMasks.h"
#include "support/FilterTestUtil.h"
#include "support/LogCapture.h"

using namespace filters_test;
using u16 = unsigned short;

namespace {

// Values that sit on every boundary the mask rules test, mixed with random ones.
std::vector<u16> edgyValues(size_t n, std::mt19937& rng) {
    // 14 boundary values around 0, full scale 4095, the largest distance 63999, the error codes
    // from 64000 and 65535.
    static const u16 special[] = {0, 1, 2, 100, 4094, 4095, 4096, 63999, 64000, 64001, 64002, 64005, 64006, 65535};
    // Drawing 0..27 picks one of the 14 specials half the time; otherwise a uniform 16-bit value.
    std::uniform_int_distribution<int> pick(0, 27);
    std::uniform_int_distribution<int> any(0, 65535);
    std::vector<u16> v(n);
    for (auto& x : v) {
        const int k = pick(rng);
        x = k < 14 ? special[k] : static_cast<u16>(any(rng));
    }
    return v;
}

// Plain scalar statements of the rules.
u16 refSaturation(const std::vector<u16>& s) {
    bool zero = false, full = false;
    for (u16 v : s) {
        if (v == 0) zero = true;
        if (v == 4095) full = true;
    }
    if (zero) return 64003;
    if (full) return 64002;
    return 0;
}

// The highest code wins, and 0 means no error, since every error code is at least 64000.
u16 refMerge(const std::vector<u16>& s) { return *std::max_element(s.begin(), s.end()); }

u16 refHdr(const std::vector<u16>& a) {
    // Index 0 is the default. Its value counts only if it lies in 1..63999; otherwise the bar
    // starts at 0.
    u16 best = (a[0] >= 1 && a[0] <= 63999) ? a[0] : 0;
    u16 choice = 0;
    for (size_t k = 1; k < a.size(); ++k) {
        // A later input wins only with a strictly larger valid value, so ties keep the lower
        // index. For {0, 0, 1}, only a[2] beats 0, giving 2. For {63999, 64000, 1}, nothing beats
        // 63999, giving 0.
        if (a[k] <= 63999 && a[k] > best) {
            best = a[k];
            choice = static_cast<u16>(k);
        }
    }
    return choice;
}

template <size_t N, typename Stage>
Img<u16> runN(Stage& stage, std::array<Input<Image<u16>>, N>& inputs, const std::vector<u16>& values) {
    Catch<u16> out(&stage);
    // Each input gets a one-pixel image of its value.
    for (size_t k = 0; k < N; ++k) put(inputs[k], pixel<u16>(values.at(k)));
    EXPECT_EQ(stage.run(), 0);
    return out.last();
}

}  // namespace

TEST(ErrorCodes, ValuesAndPrecedence) {
    EXPECT_EQ(PIXEL_ERROR_MIN, 64000);
    EXPECT_EQ(PIXEL_ERROR_LOW_AMPLITUDE, 64001);
    EXPECT_EQ(PIXEL_ERROR_SATURATED, 64002);
    EXPECT_EQ(PIXEL_ERROR_ZERO_DCS, 64003);
    EXPECT_EQ(PIXEL_ERROR_INTERFERENCE, 64005);
    EXPECT_EQ(PIXEL_ERROR_EDGE, 64006);
}

TEST(ErrorMasks, StageNames) {
    SaturationMask<4> sat;
    SaturationMask<1> sat1;
    MergeErrorMasks<3> merge;
    ApplyErrorMask apply;
    ErrorToZero toZero;
    HDRSelectionMask<3> hdr;
    Stitch<3, u16> stitch;
    Stitch<3, short> stitchS;
    const std::vector<std::pair<const StageBase*, std::string>> cases = {
        {&sat, "Saturation Mask"},    {&sat1, "Saturation Mask"}, {&merge, "Merge Error Masks"},
        {&apply, "Apply Error Mask"}, {&toZero, "Insert Errors"}, {&hdr, "HDRSelectionMask"},
        {&stitch, "Stitch"},          {&stitchS, "Stitch"}};
    for (const auto& [stage, name] : cases) EXPECT_EQ(stage->getName(), name);
    // SaturationMask<4> has 4 inputs, and Stitch<3> also has 4: one selection plus three
    // candidates.
    EXPECT_EQ(sat.inputCount, 4u);
    EXPECT_EQ(stitch.inputCount, 4u);
}

TEST(ErrorMasks, SaturationWorkedValues) {
    struct Case {
        std::vector<u16> s;
        u16 expected;
    };
    const Case cases[] = {
        {{0, 4095, 100, 100}, 64003},  // zero wins over full scale
        {{4095, 100, 100, 100}, 64002}, {{1, 4094, 2000, 3000}, 0},   {{100, 100, 100, 0}, 64003},
        {{100, 100, 4095, 100}, 64002}, {{4096, 65535, 64002, 5}, 0},  // only exactly 4095 is full scale
    };
    for (const auto& c : cases) {
        SaturationMask<4> stage;
        auto out = runN<4>(stage, stage.input, c.s);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data[0], c.expected) << c.s[0] << "," << c.s[1] << "," << c.s[2] << "," << c.s[3];
    }
    const std::pair<u16, u16> single[] = {{0, 64003}, {4095, 64002}, {1, 0}, {4094, 0}};
    for (const auto& [v, expected] : single) {
        SaturationMask<1> stage;
        // With a single input, only its own value decides: 0 gives 64003, 4095 gives 64002,
        // anything else 0.
        EXPECT_EQ(runN<1>(stage, stage.input, {v})->data[0], expected) << v;
    }
}

TEST(ErrorMasks, MergeAndApplyWorkedValues) {
    struct Case {
        std::vector<u16> in;
        u16 expected;
    };
    // The result is the highest code among the inputs; {0, 0, 0} stays 0.
    for (const auto& c : std::vector<Case>{{{64001, 0, 64005}, 64005}, {{0, 0, 0}, 0}, {{64002, 64001, 0}, 64002}}) {
        MergeErrorMasks<3> stage;
        EXPECT_EQ(runN<3>(stage, stage.input, c.in)->data[0], c.expected);
    }
    {
        MergeErrorMasks<2> two;
        EXPECT_EQ(runN<2>(two, two.input, {64006, 64005})->data[0], 64006);
        MergeErrorMasks<4> four;
        EXPECT_EQ(runN<4>(four, four.input, {0, 0, 0, 64001})->data[0], 64001);
    }

    struct ApplyCase {
        u16 image, mask, expected;
    };
    // The output is the larger of image and mask. A zero mask leaves 1234 unchanged, and an error
    // image value 64006 survives mask 64001.
    const ApplyCase apply[] = {{1234, 0, 1234}, {1234, 64002, 64002}, {64006, 64001, 64006}, {0, 0, 0}};
    for (const auto& c : apply) {
        ApplyErrorMask stage;
        Catch<u16> out(&stage);
        put(stage.image, pixel(c.image));
        put(stage.mask, pixel(c.mask));
        ASSERT_EQ(stage.run(), 0);
        EXPECT_EQ(out.last()->data[0], c.expected) << c.image << " " << c.mask;
    }
}

TEST(ErrorMasks, ErrorToZeroWorkedValues) {
    // Values of 64000 and above become 0; everything below passes through, including 63999.
    const std::pair<u16, u16> cases[] = {{63999, 63999}, {64000, 0}, {65535, 0}, {0, 0}, {1, 1}, {64005, 0}};
    for (const auto& [in, expected] : cases) {
        ErrorToZero stage;
        Catch<u16> out(&stage);
        put(stage.input, pixel(in));
        ASSERT_EQ(stage.run(), 0);
        EXPECT_EQ(out.last()->data[0], expected) << in;
    }
}

TEST(ErrorMasks, HdrSelectionWorkedValues) {
    struct Case {
        std::vector<u16> a;
        u16 expected;
    };
    const Case cases[] = {
        {{500, 800, 800}, 1},  // a tie keeps the lower index
        {{500, 64002, 700}, 2}, {{0, 0, 0}, 0},         {{64002, 64002, 64002}, 0},
        {{64003, 10, 5}, 1},    {{63999, 64000, 1}, 0}, {{0, 0, 1}, 2},
    };
    for (const auto& c : cases) {
        HDRSelectionMask<3> stage;
        EXPECT_EQ(runN<3>(stage, stage.input, c.a)->data[0], c.expected) << c.a[0] << "," << c.a[1] << "," << c.a[2];
    }
    HDRSelectionMask<4> four;
    // {1, 2, 3, 4} rises, so the last index wins. For {7, 6}, index 0 already holds the larger
    // value.
    EXPECT_EQ(runN<4>(four, four.input, {1, 2, 3, 4})->data[0], 3);
    HDRSelectionMask<2> two;
    EXPECT_EQ(runN<2>(two, two.input, {7, 6})->data[0], 0);
}

TEST(ErrorMasks, StitchTakesTheSelectedCandidate) {
    // Selection values of N and more are not made by HDRSelectionMask; they take 0.
    const std::pair<u16, u16> cases[] = {{0, 10}, {1, 11}, {2, 12}, {3, 10}, {65535, 10}};
    for (const auto& [sel, expected] : cases) {
        Stitch<3, u16> stage;
        Catch<u16> out(&stage);
        put(stage.selection, pixel(sel));
        for (u16 k = 0; k < 3; ++k) put(stage.candidate[k], pixel<u16>(10 + k));
        ASSERT_EQ(stage.run(), 0);
        EXPECT_EQ(out.last()->data[0], expected) << sel;
    }
    Stitch<3, short> signedStage;
    Catch<short> out(&signedStage);
    put(signedStage.selection, image<u16>(3, 1, {2, 0, 1}));
    put(signedStage.candidate[0], image<short>(3, 1, {-1, -2, -3}));
    put(signedStage.candidate[1], image<short>(3, 1, {-4, -5, -6}));
    put(signedStage.candidate[2], image<short>(3, 1, {-7, -8, -32768}));
    ASSERT_EQ(signedStage.run(), 0);
    // Selections {2, 0, 1} take pixel 0 from candidate 2 (-7), pixel 1 from candidate 0 (-2) and
    // pixel 2 from candidate 1 (-6).
    EXPECT_EQ(pixels(out.last()), (std::vector<short>{-7, -2, -6}));
}

// Every stage against its scalar rule, on widths 1 to 17 (all vector remainders) and
// on a larger image.
TEST(ErrorMasks, MatchScalarRulesOnEveryWidth) {
    std::mt19937 rng(7);
    std::vector<std::pair<size_t, size_t>> sizes;
    // Height 2 with widths 1 to 17, then one 320 × 24 image.
    for (size_t w = 1; w <= 17; ++w) sizes.push_back({w, 2});
    sizes.push_back({320, 24});

    for (const auto& [w, h] : sizes) {
        const size_t n = w * h;
        std::array<std::vector<u16>, 4> v;
        for (auto& x : v) x = edgyValues(n, rng);
        // img(k) builds an image from value set k. at(i, ks) gathers pixel i from the listed sets
        // for the scalar rules.
        auto img = [&](int k) { return image<u16>(w, h, v[k]); };
        auto at = [&](size_t i, std::initializer_list<int> ks) {
            std::vector<u16> r;
            for (int k : ks) r.push_back(v[k][i]);
            return r;
        };
        SCOPED_TRACE(testing::Message() << w << "x" << h);

        SaturationMask<4> sat;
        Catch<u16> satOut(&sat);
        for (int k = 0; k < 4; ++k) put(sat.input[k], img(k));
        ASSERT_EQ(sat.run(), 0);

        MergeErrorMasks<3> merge;
        Catch<u16> mergeOut(&merge);
        for (int k = 0; k < 3; ++k) put(merge.input[k], img(k));
        ASSERT_EQ(merge.run(), 0);

        ApplyErrorMask apply;
        Catch<u16> applyOut(&apply);
        put(apply.image, img(0));
        put(apply.mask, img(1));
        ASSERT_EQ(apply.run(), 0);

        ErrorToZero toZero;
        Catch<u16> toZeroOut(&toZero);
        put(toZero.input, img(2));
        ASSERT_EQ(toZero.run(), 0);

        HDRSelectionMask<4> hdr;
        Catch<u16> hdrOut(&hdr);
        for (int k = 0; k < 4; ++k) put(hdr.input[k], img(k));
        ASSERT_EQ(hdr.run(), 0);

        Stitch<3, u16> stitch;
        Catch<u16> stitchOut(&stitch);
        std::vector<u16> sel(n);
        // Taking v[3] modulo 5 yields 0..4, so out-of-range selections 3 and 4 are mixed with
        // valid ones.
        for (size_t i = 0; i < n; ++i) sel[i] = static_cast<u16>(v[3][i] % 5);  // includes 3 and 4
        put(stitch.selection, image<u16>(w, h, sel));
        for (int k = 0; k < 3; ++k) put(stitch.candidate[k], img(k));
        ASSERT_EQ(stitch.run(), 0);

        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(satOut.last()->data[i], refSaturation(at(i, {0, 1, 2, 3}))) << i;
            ASSERT_EQ(mergeOut.last()->data[i], refMerge(at(i, {0, 1, 2}))) << i;
            ASSERT_EQ(applyOut.last()->data[i], std::max(v[0][i], v[1][i])) << i;
            ASSERT_EQ(toZeroOut.last()->data[i], v[2][i] >= 64000 ? 0 : v[2][i]) << i;
            ASSERT_EQ(hdrOut.last()->data[i], refHdr(at(i, {0, 1, 2, 3}))) << i;
            // Selections of 3 or more must fall back to candidate 0.
            ASSERT_EQ(stitchOut.last()->data[i], v[sel[i] < 3 ? sel[i] : 0][i]) << i;
        }
    }
}

TEST(ErrorMasks, OutputTakesInputSizeAndIsANewImage) {
    ApplyErrorMask stage;
    Catch<u16> out(&stage);
    auto img = filled<u16>(5, 3, 7);
    put(stage.image, img);
    put(stage.mask, filled<u16>(5, 3, 0));
    ASSERT_EQ(stage.run(), 0);
    // The output must be a different image from the input, with the same width and height.
    EXPECT_NE(out.last(), img);
    EXPECT_EQ(out.last()->width, 5u);
    EXPECT_EQ(out.last()->height, 3u);
    // After a run both inputs are consumed.
    EXPECT_FALSE(stage.image.complete);
    EXPECT_FALSE(stage.mask.complete);
}

// Images of different sizes would be read past the end of the smaller one: the run
// is refused, nothing is published and the first refusal of a series is logged.
TEST(ErrorMasks, DifferentSizesAreRefused) {
    SaturationMask<4> sat;
    MergeErrorMasks<3> merge;
    ApplyErrorMask apply;
    HDRSelectionMask<3> hdr;
    Stitch<3, u16> stitch;
    // The first input gets a and every other input gets b, so the mismatch always lies between
    // input 0 and the rest.
    auto runWith = [](StageBase& stage, auto& inputs, Img<u16> a, Img<u16> b) {
        bool first = true;
        for (auto& in : inputs) {
            put(in, first ? a : b);
            first = false;
        }
        return stage.run();
    };
    const std::vector<std::pair<StageBase*, std::function<int(Img<u16>, Img<u16>)>>> cases = {
        {&sat, [&](Img<u16> a, Img<u16> b) { return runWith(sat, sat.input, a, b); }},
        {&merge, [&](Img<u16> a, Img<u16> b) { return runWith(merge, merge.input, a, b); }},
        {&apply,
         [&](Img<u16> a, Img<u16> b) {
             put(apply.image, a);
             put(apply.mask, b);
             return apply.run();
         }},
        {&hdr, [&](Img<u16> a, Img<u16> b) { return runWith(hdr, hdr.input, a, b); }},
        {&stitch,
         [&](Img<u16> a, Img<u16> b) {
             put(stitch.selection, a);
             for (auto& c : stitch.candidate) put(c, b);
             return stitch.run();
         }},
    };
    for (const auto& [stage, run] : cases) {
        SCOPED_TRACE(stage->getName());
        LogCapture log;
        // The cast gives Catch the stage's publishing side, so it can count anything published.
        Catch<u16> out(dynamic_cast<SourceBase*>(stage));
        // Smaller and larger second inputs, also with equal pixel counts.
        EXPECT_EQ(run(filled<u16>(4, 4, 1), filled<u16>(2, 2, 1)), -1);
        EXPECT_EQ(run(filled<u16>(2, 2, 1), filled<u16>(4, 4, 1)), -1);
        EXPECT_EQ(run(filled<u16>(4, 2, 1), filled<u16>(2, 4, 1)), -1);
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(log.count("input images differ in size", tpx::platform::ERROR), 1u) << log.dump();
        // A good run re-arms the message.
        EXPECT_EQ(run(filled<u16>(2, 2, 1), filled<u16>(2, 2, 1)), 0);
        EXPECT_EQ(out.count, 1);
        EXPECT_EQ(run(filled<u16>(3, 2, 1), filled<u16>(2, 2, 1)), -1);
        EXPECT_EQ(log.count("input images differ in size", tpx::platform::ERROR), 2u);
    }
}

TEST(ErrorMasks, RunsThroughTheGraphOnLastDelivery) {
    Feed<u16> d0, d1, d2, d3;
    SaturationMask<4> sat;
    Feed<u16>* feeds[] = {&d0, &d1, &d2, &d3};
    for (int k = 0; k < 4; ++k) sat.input[k].registerDependency(feeds[k]);
    Catch<u16> out(&sat);
    d0.publish(image<u16>(2, 1, {0, 5}));
    d1.publish(image<u16>(2, 1, {5, 4095}));
    d2.publish(image<u16>(2, 1, {5, 5}));
    // Three of four deliveries do not run the stage; it runs when the last input arrives.
    EXPECT_EQ(out.count, 0);
    d3.publish(image<u16>(2, 1, {5, 5}));
    ASSERT_EQ(out.count, 1);
    // Pixel 0 has a 0 among its inputs and gives 64003. Pixel 1 has 4095 but no 0 and gives 64002.
    EXPECT_EQ(pixels(out.last()), (std::vector<u16>{64003, 64002}));
}
