// Test labels: unit kernels
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stages/DcsArithmetic.h"
#include "support/LogCapture.h"
#include "support/StageFixtures.h"

using namespace stages_test;

namespace {

using U16Image = Image<unsigned short>;
using S16Image = Image<short>;

// Scalar definitions, written straight from the formulas.
short refSubtract(unsigned short a, unsigned short b) { return static_cast<short>(static_cast<uint16_t>(a - b)); }

// Half the Euclidean length, computed in float and truncated toward zero. For (3, 4): sq = 25,
// sqrt = 5, half = 2.5, result 2. The squares are summed in 64 bits because (-32768, -32768) gives
// 2147483648, one past INT32_MAX; half its root is 23170.47, so the result is 23170.
unsigned short refAmplitude(short a, short b) {
    const int64_t sq = int64_t{a} * a + int64_t{b} * b;
    return static_cast<unsigned short>(static_cast<int>(0.5f * std::sqrt(static_cast<float>(sq))));
}

// Angle of (x, y) as an unsigned 16-bit count in which 65536 is a full turn and 16384 a quarter
// turn. The vector is rotated toward the positive x axis in 15 steps, and each step's table entry
// is added or subtracted.
unsigned short refCordic(int x, int y) {
    static const int kTable[15] = {8192, 4836, 2555, 1297, 651, 326, 163, 81, 41, 20, 10, 5, 3, 1, 1};
    // A zero vector has no direction, so it returns 0 before the loop, which would otherwise
    // accumulate table entries from Y = 0.
    if (x == 0 && y == 0) return 0;
    // The inputs are scaled by 2^14 so that the right shifts keep precision. For |x| up to 32768
    // this gives at most 2^29, which leaves int32 room for the growth of the rotation steps.
    int32_t X = x * 16384;
    int32_t Y = y * 16384;
    int A = 0;
    // For a vector in the left half-plane, negating both coordinates turns it by a half turn, and
    // 32768 is added back. The loop therefore only starts from x >= 0. For example, (-1000, 0)
    // starts at A = 32768.
    if (x < 0) {
        X = -X;
        Y = -Y;
        A = 32768;
    }
    for (int i = 0; i < 15; ++i) {
        // Y >= 0 rotates clockwise and adds the step angle; Y < 0 rotates the other way and
        // subtracts it, driving Y toward zero.
        const int d = Y >= 0 ? 1 : -1;
        // Both updates use the old X and Y, hence the temporaries. The right shift of a negative
        // value rounds toward minus infinity.
        const int32_t nx = X + d * (Y >> i);
        const int32_t ny = Y - d * (X >> i);
        A += d * kTable[i];
        X = nx;
        Y = ny;
    }
    // Masking wraps negative totals into 0..65535. For example, (100, -1) ends near -104, which
    // becomes 65432.
    return static_cast<unsigned short>(A & 0xFFFF);
}

// Counts per radian: a constant divided by f·4π, in float. At f = 10000000 this is 2385.6724, the
// value the PhaseToDistance worked-values test checks.
float refScale(unsigned int f) { return 299792433152.0f / (static_cast<float>(f) * 12.566371f); }

// Phase counts are turned into radians (× 2π / 65535), multiplied by the scale, clamped to 63999
// and truncated. At 10 MHz, phase 65535 gives 2π × 2385.6724 ≈ 14989.5, so 14989; phase 32768
// gives 7494.
unsigned short refDistance(unsigned short p, float scale) {
    float d = ((static_cast<float>(p) * 6.2831855f) / 65535.0f) * scale;
    if (d > 63999.0f) d = 63999.0f;
    return static_cast<unsigned short>(static_cast<int>(d));
}

// Hands images to a two-input stage as the graph would and captures what it publishes.
template <typename StageT, typename A, typename B, typename Out>
struct TwoInputRig {
    // srcA and srcB feed the stage's two inputs in that order; the stage's output is counted by
    // sink.
    Source<A> srcA, srcB;
    StageT stage;
    // This is declared after stage, so stage is already constructed when the sink registers
    // against it.
    CountingSink<Out> sink{&stage};
    // The pointers to members name the stage inputs that srcA and srcB feed. This lets one rig
    // serve stages whose inputs have different names.
    template <typename InA, typename InB>
    TwoInputRig(InA StageT::*inA, InB StageT::*inB) {
        (stage.*inA).registerDependency(&srcA);
        (stage.*inB).registerDependency(&srcB);
    }
    // Publishes A then B and compares the sink's count with its value before the call. If the
    // stage published nothing, for example on a size mismatch, the result is nullptr instead of a
    // stale earlier image.
    std::shared_ptr<Out> run(std::shared_ptr<A> a, std::shared_ptr<B> b) {
        const int before = sink.count;
        publish(srcA, std::move(a));
        publish(srcB, std::move(b));
        return sink.count == before ? nullptr : sink.last();
    }
};

// Minuend comes from the first argument of run and subtrahend from the second.
struct SubtractRig : TwoInputRig<Subtract, U16Image, U16Image, S16Image> {
    SubtractRig() : TwoInputRig(&Subtract::minuend, &Subtract::subtrahend) {}
};
struct AmplitudeRig : TwoInputRig<Amplitude, S16Image, S16Image, U16Image> {
    AmplitudeRig() : TwoInputRig(&Amplitude::in0, &Amplitude::in1) {}
};
template <typename T>
struct CordicRig : TwoInputRig<Atan2CORDIC<T>, Image<T>, Image<T>, PhaseImage> {
    // y is wired first and x second, so CordicRig::run takes the y image before the x image.
    CordicRig() : TwoInputRig<Atan2CORDIC<T>, Image<T>, Image<T>, PhaseImage>(&Atan2CORDIC<T>::y, &Atan2CORDIC<T>::x) {}
};

// Single-input counterpart of TwoInputRig for PhaseToDistance, built at a given modulation
// frequency.
struct DistanceRig {
    Source<PhaseImage> src;
    PhaseToDistance stage;
    CountingSink<U16Image> sink{&stage};
    explicit DistanceRig(unsigned int f) : stage(f) { stage.phase.registerDependency(&src); }
    std::shared_ptr<U16Image> run(std::shared_ptr<PhaseImage> p) {
        publish(src, std::move(p));
        // Returns the sink's latest image without comparing counts.
        return sink.last();
    }
};

// Pairs of signed values covering every class: zero vectors, axes, all directions
// at several radii, negative x, the 16-bit extremes and random data.
std::vector<std::pair<short, short>> vectorClasses() {
    // 9 zero vectors, 7 radii × 720 half-degree directions, 64 pairs of extremes and 2000 random
    // pairs: 7113 pairs in all.
    std::vector<std::pair<short, short>> v;
    for (int i = 0; i < 9; ++i) v.emplace_back(0, 0);
    for (double r : {1.0, 2.0, 7.0, 100.0, 2047.0, 4095.0, 32767.0}) {
        for (int k = 0; k < 720; ++k) {
            const double a = k * 2.0 * M_PI / 720.0;
            // lround keeps the radius-32767 points inside short range: the largest magnitude is
            // exactly 32767.
            v.emplace_back(static_cast<short>(std::lround(r * std::cos(a))),
                           static_cast<short>(std::lround(r * std::sin(a))));
        }
    }
    // The 8 × 8 grid pairs -32768 and 32767 with each other and with zero, hitting the extreme
    // squares and the axes.
    const short ext[] = {-32768, -32767, -1000, -1, 0, 1, 1000, 32767};
    for (short a : ext)
        for (short b : ext) v.emplace_back(a, b);
    Lcg rng(7);
    // Each generator output is truncated to 16 bits, so random values cover the whole signed
    // range.
    for (int i = 0; i < 2000; ++i) v.emplace_back(static_cast<short>(rng.next()), static_cast<short>(rng.next()));
    return v;
}

// Lays `count` pixels out at the given width, shifted so every value meets every lane.
template <typename T, typename F>
std::shared_ptr<Image<T>> layout(size_t w, size_t count, size_t shift, F value) {
    // Rounds up, so the last row is filled past count. For example, count 10 at width 4 gives 3
    // rows (12 pixels), and pixels 10 and 11 reuse the values (10 + shift) % 10 and (11 + shift) %
    // 10.
    const size_t h = (count + w - 1) / w;
    auto img = Image<T>::create(w, h);
    // Pixel i holds value (i + shift) % count. Checks must rebuild the same index, as the tests do
    // with (i + w) % size.
    for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = value((i + shift) % count);
    return img;
}

}  // namespace

TEST(Subtract, WorkedValuesWrapIn16Bits) {
    struct Case {
        unsigned short a, b;
        short expected;
    };
    // The difference is taken modulo 2^16 and read as signed: 0 − 65535 wraps to 1, and 65535 − 0
    // is 0xFFFF, read as -1.
    const Case cases[] = {{0, 4095, -4095}, {65535, 0, -1}, {4095, 0, 4095}, {0, 65535, 1}, {100, 100, 0}};
    for (const auto& c : cases) {
        SubtractRig rig;
        auto out = rig.run(filledImage<unsigned short>(3, 1, c.a), filledImage<unsigned short>(3, 1, c.b));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data[2], c.expected) << c.a << " - " << c.b;
    }
}

TEST(Subtract, MatchesScalarDefinitionAtEveryWidth) {
    std::vector<unsigned short> a, b;
    // All 36 ordered pairs of these extremes come first, then 500 random pairs.
    const unsigned short ext[] = {0, 1, 4095, 32767, 32768, 65535};
    for (auto x : ext)
        for (auto y : ext) a.push_back(x), b.push_back(y);
    Lcg rng(3);
    for (int i = 0; i < 500; ++i)
        a.push_back(static_cast<unsigned short>(rng.next())), b.push_back(static_cast<unsigned short>(rng.next()));
    for (size_t w : sweepWidths()) {
        SubtractRig rig;
        // Shifting by the width moves every value to a different lane at each tested width.
        auto out = rig.run(layout<unsigned short>(w, a.size(), w, [&](size_t i) { return a[i]; }),
                           layout<unsigned short>(w, a.size(), w, [&](size_t i) { return b[i]; }));
        ASSERT_TRUE(out);
        for (size_t i = 0; i < out->pixelCount(); ++i) {
            // Recomputes the index that layout used for this pixel.
            const size_t k = (i + w) % a.size();
            ASSERT_EQ(out->data[i], refSubtract(a[k], b[k])) << "width " << w << " pixel " << i;
        }
    }
}

TEST(Amplitude, WorkedValues) {
    struct Case {
        short a, b;
        unsigned short expected;
    };
    // (2, 0) gives exactly 1. (32767, 0) gives 16383.5, truncated to 16383. (-32768, -32768) shows
    // that the squares do not overflow.
    const Case cases[] = {{3, 4, 2}, {0, 0, 0}, {-32768, -32768, 23170}, {-3, 4, 2}, {2, 0, 1}, {32767, 0, 16383}};
    for (const auto& c : cases) {
        AmplitudeRig rig;
        auto out = rig.run(filledImage<short>(2, 2, c.a), filledImage<short>(2, 2, c.b));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data[3], c.expected) << c.a << ", " << c.b;
    }
}

TEST(Amplitude, MatchesScalarDefinitionAtEveryWidth) {
    const auto v = vectorClasses();
    for (size_t w : sweepWidths()) {
        AmplitudeRig rig;
        // The shift is w + 1 rather than w, so the lane assignment differs from the other sweep
        // tests.
        auto out = rig.run(layout<short>(w, v.size(), w + 1, [&](size_t i) { return v[i].first; }),
                           layout<short>(w, v.size(), w + 1, [&](size_t i) { return v[i].second; }));
        ASSERT_TRUE(out);
        for (size_t i = 0; i < out->pixelCount(); ++i) {
            const auto& p = v[(i + w + 1) % v.size()];
            ASSERT_EQ(out->data[i], refAmplitude(p.first, p.second))
                << "width " << w << " (" << p.first << ", " << p.second << ")";
        }
    }
}

TEST(Atan2CORDIC, WorkedValues) {
    struct Case {
        short x, y;
        unsigned short expected;
    };
    // (1000, 1000) lands at 8190, two counts short of an exact eighth turn (8192), because the
    // rotations are finite. (-1, -1) gives 32768 + 8192 = 40960.
    const Case cases[] = {{0, 0, 0},         {1000, 0, 0},       {0, 1000, 16384}, {-1000, 0, 32768},
                          {0, -1000, 49152}, {1000, 1000, 8190}, {-1, -1, 40960},  {100, -1, 65432}};
    for (const auto& c : cases) {
        // A width of 9 puts the pixel checked last into the scalar tail.
        CordicRig<short> rig;
        auto out = rig.run(filledImage<short>(9, 1, c.y), filledImage<short>(9, 1, c.x));
        ASSERT_TRUE(out);
        // Pixel 0 and pixel 8 must agree, so both code paths give the same angle.
        EXPECT_EQ(out->data[0].value, c.expected) << "(" << c.x << ", " << c.y << ")";
        EXPECT_EQ(out->data[8].value, c.expected) << "(" << c.x << ", " << c.y << ")";
    }
}

TEST(Atan2CORDIC, MatchesScalarDefinitionAtEveryWidth) {
    const auto v = vectorClasses();
    for (size_t w : sweepWidths()) {
        CordicRig<short> rig;
        // The y image (pair.second) goes first, matching CordicRig's wiring.
        auto out = rig.run(layout<short>(w, v.size(), w, [&](size_t i) { return v[i].second; }),
                           layout<short>(w, v.size(), w, [&](size_t i) { return v[i].first; }));
        ASSERT_TRUE(out);
        for (size_t i = 0; i < out->pixelCount(); ++i) {
            const auto& p = v[(i + w) % v.size()];
            ASSERT_EQ(out->data[i].value, refCordic(p.first, p.second))
                << "width " << w << " (x " << p.first << ", y " << p.second << ")";
        }
    }
}

TEST(Atan2CORDIC, StaysWithinAFewCountsOfTheTrueAngle) {
    for (const auto& [x, y] : vectorClasses()) {
        // Vectors with |x| + |y| below 64 are skipped. This removes all zero vectors and radii 1,
        // 2 and 7.
        if (std::abs(x) + std::abs(y) < 64) continue;  // tiny vectors have coarse angles anyway
        CordicRig<short> rig;
        auto out = rig.run(filledImage<short>(1, 1, y), filledImage<short>(1, 1, x));
        // Converts the exact angle to the same 65536-per-turn counts and moves negative angles
        // into 0..65536.
        double exact = std::atan2(double(y), double(x)) * 65536.0 / (2.0 * M_PI);
        if (exact < 0) exact += 65536.0;
        double diff = std::fabs(out->data[0].value - exact);
        // Angles are circular, so 65535 and 0 count as one count apart.
        diff = std::min(diff, 65536.0 - diff);
        ASSERT_LE(diff, 8.0) << "(" << x << ", " << y << ")";
    }
}

TEST(Atan2CORDIC, FloatInputsTruncateThenKeepTheLow16Bits) {
    struct Case {
        float x, y;
        short sx, sy;  // the signed values the float pair stands for
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1000.9f, -0.9f, 1000, 0},
        {-1000.9f, 1000.5f, -1000, 1000},
        {65541.0f, 3.0f, 5, 3},       // 65536 + 5 keeps 5
        {40000.0f, 1.0f, -25536, 1},  // above 32767 reads as negative
        {-32768.0f, -32768.0f, -32768, -32768},
        {nan, 1000.0f, 0, 1000},   // NaN counts as 0
        {1000.0f, inf, 1000, -1},  // saturates to INT32_MAX, low bits 0xFFFF
        {1000.0f, -inf, 1000, 0},  // saturates to INT32_MIN, low bits 0
        {3e9f, 0.0f, -1, 0},
        {2147483520.0f, 0.0f, -128, 0},  // largest float below 2^31 converts exactly
        {-3e9f, 7.0f, 0, 7},
        {nan, nan, 0, 0},
    };
    for (const auto& c : cases) {
        CordicRig<float> rig;
        // Width 11 gives two pixels to compare, 0 and 10, each against the short angle of the pair
        // the floats stand for.
        auto out = rig.run(filledImage<float>(11, 1, c.y), filledImage<float>(11, 1, c.x));
        ASSERT_TRUE(out);
        for (size_t i : {0u, 10u}) EXPECT_EQ(out->data[i].value, refCordic(c.sx, c.sy)) << c.x << ", " << c.y;
    }
}

// A fraction that truncation toward zero removes again.
static float awayFromZero(short v) { return v > 0 ? v + 0.25f : v < 0 ? v - 0.25f : 0.0f; }

// With shift 0, pixel i holds pair i % size. Each float is a short plus or minus 0.25, so
// truncation must reproduce refCordic of the short pair.
TEST(Atan2CORDIC, FloatVariantAgreesWithShortVariantAtEveryWidth) {
    const auto v = vectorClasses();
    for (size_t w : sweepWidths()) {
        CordicRig<float> rig;
        auto out = rig.run(layout<float>(w, v.size(), 0, [&](size_t i) { return awayFromZero(v[i].second); }),
                           layout<float>(w, v.size(), 0, [&](size_t i) { return awayFromZero(v[i].first); }));
        ASSERT_TRUE(out);
        for (size_t i = 0; i < out->pixelCount(); ++i) {
            const auto& p = v[i % v.size()];
            ASSERT_EQ(out->data[i].value, refCordic(p.first, p.second)) << "width " << w;
        }
    }
}

// Every stage with two image inputs refuses images of different sizes: it publishes
// nothing, both inputs are consumed, and the next matching pair works again.
TEST(DcsArithmetic, SizeMismatchIsRejectedAndTheNextFrameWorks) {
    // The three mismatches are: same pixel count but transposed, taller, and wider.
    struct Size {
        size_t w, h;
    };
    for (const auto& [a, b] :
         {std::pair{Size{4, 2}, Size{2, 4}}, std::pair{Size{4, 2}, Size{4, 3}}, std::pair{Size{5, 2}, Size{4, 2}}}) {
        SubtractRig sub;
        // The pixel values 9 and 1 are only checked after the matching frame, which must give 9 −
        // 1 = 8.
        EXPECT_FALSE(sub.run(filledImage<unsigned short>(a.w, a.h, 9), filledImage<unsigned short>(b.w, b.h, 1)));
        // Both inputs are left incomplete and the stage keeps no output. A mismatched frame
        // therefore cannot pair with the next delivery.
        EXPECT_FALSE(sub.stage.minuend.complete);
        EXPECT_FALSE(sub.stage.subtrahend.complete);
        EXPECT_FALSE(sub.stage.output);
        auto ok = sub.run(filledImage<unsigned short>(a.w, a.h, 9), filledImage<unsigned short>(a.w, a.h, 1));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->data[0], 8);

        AmplitudeRig amp;
        EXPECT_FALSE(amp.run(filledImage<short>(a.w, a.h, 3), filledImage<short>(b.w, b.h, 4)));
        EXPECT_TRUE(amp.run(filledImage<short>(a.w, a.h, 3), filledImage<short>(a.w, a.h, 4)));

        CordicRig<short> cordic;
        EXPECT_FALSE(cordic.run(filledImage<short>(a.w, a.h, 3), filledImage<short>(b.w, b.h, 4)));
        EXPECT_TRUE(cordic.run(filledImage<short>(a.w, a.h, 3), filledImage<short>(a.w, a.h, 4)));

        CordicRig<float> cordicF;
        // The float variant is only checked for refusal here.
        EXPECT_FALSE(cordicF.run(filledImage<float>(a.w, a.h, 3), filledImage<float>(b.w, b.h, 4)));
    }
}

TEST(DcsArithmetic, ActionReportsRejectionAsMinusOne) {
    Subtract sub;
    // Setting the sink values directly and calling action() skips the graph, so the return code
    // can be read.
    sub.minuend.SinkBase::value = filledImage<unsigned short>(2, 2, 1);
    sub.subtrahend.SinkBase::value = filledImage<unsigned short>(3, 2, 1);
    // A size mismatch returns -1 for Subtract and Atan2CORDIC alike.
    EXPECT_EQ(sub.action(), -1);
    Atan2CORDIC<short> cordic;
    cordic.y.SinkBase::value = filledImage<short>(2, 2, 1);
    cordic.x.SinkBase::value = filledImage<short>(2, 3, 1);
    EXPECT_EQ(cordic.action(), -1);
    // Nothing delivered at all is a missing input, not a crash.
    Amplitude amp;
    // With neither input set, action() returns -22 instead of -1.
    EXPECT_EQ(amp.action(), -22);
}

TEST(DcsArithmetic, EmptyImagesGiveEmptyOutputs) {
    SubtractRig sub;
    // A zero-width or zero-height input still yields an output image, with zero pixels.
    auto d = sub.run(U16Image::create(0, 5), U16Image::create(0, 5));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->pixelCount(), 0u);
    AmplitudeRig amp;
    ASSERT_TRUE(amp.run(S16Image::create(3, 0), S16Image::create(3, 0)));
    CordicRig<short> cordic;
    ASSERT_TRUE(cordic.run(S16Image::create(0, 0), S16Image::create(0, 0)));
    DistanceRig dist(10000000);
    auto z = dist.run(PhaseImage::create(0, 1));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->pixelCount(), 0u);
}

TEST(DcsArithmetic, StageNames) {
    EXPECT_STREQ(Subtract().getName(), "Subtract");
    EXPECT_STREQ(Amplitude().getName(), "Amplitude");
    EXPECT_STREQ(Atan2CORDIC<short>().getName(), "Atan2 CORDIC");
    EXPECT_STREQ(Atan2CORDIC<float>().getName(), "Atan2 CORDIC");
    EXPECT_STREQ(PhaseToDistance(10000000).getName(), "Phase to Dist.");
}

TEST(PhaseToDistance, WorkedValues) {
    struct Case {
        unsigned int f;
        unsigned short phase, mm;
    };
    // Doubling the frequency halves the distance: phase 65535 gives 14989 mm at 10 MHz and 7494 at
    // 20 MHz. Phase 1 gives about 0.23, truncated to 0.
    const Case cases[] = {{10000000, 0, 0},         {10000000, 1, 0},        {10000000, 32768, 7494},
                          {10000000, 65535, 14989}, {20000000, 65535, 7494}, {20000000, 32768, 3747}};
    for (const auto& c : cases) {
        DistanceRig rig(c.f);
        auto out = rig.run(phaseImage(10, 1, {c.phase}));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data[0], c.mm) << c.f << " Hz, phase " << c.phase;
        // Checks the first and last of ten pixels.
        EXPECT_EQ(out->data[9], c.mm) << c.f << " Hz, phase " << c.phase;
    }
    EXPECT_FLOAT_EQ(PhaseToDistance(10000000).getScale(), 2385.6724f);
}

TEST(PhaseToDistance, MatchesScalarDefinitionForEveryPhaseAndWidth) {
    std::vector<unsigned short> all(65536);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned short>(i);
    // 2 MHz and 2.3 MHz reach beyond the error codes and exercise the clamp.
    for (unsigned int f : {10000000u, 20000000u, 60000000u, 2300000u, 2000000u, 1u}) {
        for (size_t w : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 256u}) {
            DistanceRig rig(f);
            const size_t shift = w;
            auto out = rig.run(layout<PhaseType<unsigned short>>(
                w, all.size(), shift, [&](size_t i) { return PhaseType<unsigned short>{all[i]}; }));
            ASSERT_TRUE(out);
            const float s = refScale(f);
            // The scale must match refScale exactly, not within a tolerance.
            ASSERT_EQ(rig.stage.getScale(), s);
            for (size_t i = 0; i < out->pixelCount(); ++i) {
                const unsigned short p = all[(i + shift) % all.size()];
                ASSERT_EQ(out->data[i], refDistance(p, s)) << f << " Hz width " << w << " phase " << p;
            }
        }
    }
}

TEST(PhaseToDistance, LowFrequenciesClampBelowTheErrorCodesAndWarn) {
    struct Case {
        unsigned int f;
        bool warns;
        unsigned short maxMm;
    };
    const Case cases[] = {
        {10000000, false, 14989}, {2400000, false, 62456},  // range still fits below the error codes
        {2300000, true, 63999},                             // fits 16 bits but would reach the error codes
        {2000000, true, 63999},                             // would wrap in 16 bits
        {1, true, 63999},
    };
    for (const auto& c : cases) {
        LogCapture log;
        DistanceRig rig(c.f);
        // The warning is counted before any image is run, so it is issued when the stage is
        // constructed.
        EXPECT_EQ(log.count("distances are clamped", tpx::platform::WARNING), c.warns ? 1u : 0u) << c.f;
        auto out = rig.run(phaseImage(3, 1, {0, 65535, 32768}));
        EXPECT_EQ(out->data[1], c.maxMm) << c.f;
        // Phase 65535 is the largest phase, so data[1] is the largest distance the frequency can
        // produce.
        EXPECT_LT(out->data[1], 64000) << c.f;
        // Distance never decreases with phase, so nothing wrapped.
        EXPECT_LE(out->data[2], out->data[1]);
    }
}

TEST(PhaseToDistance, ZeroHertzKeepsThePreviousScale) {
    LogCapture log;
    PhaseToDistance stage(20000000);
    const float before = stage.getScale();
    // Zero is rejected: the scale stays as it was and an error is logged.
    stage.setModulationFrequency(0);
    EXPECT_EQ(stage.getScale(), before);
    EXPECT_TRUE(log.contains("0 Hz is invalid", tpx::platform::ERROR));

    // Constructed at 0 Hz it starts from the 10 MHz scale rather than dividing by zero.
    PhaseToDistance fresh(0);
    // A stage constructed at 0 Hz gets the 10 MHz scale.
    EXPECT_EQ(fresh.getScale(), refScale(10000000));
    EXPECT_TRUE(std::isfinite(fresh.getScale()));
}

TEST(PhaseToDistance, FrequencyChangeTakesEffectAtTheNextImage) {
    DistanceRig rig(10000000);
    EXPECT_EQ(rig.run(phaseImage(1, 1, {65535}))->data[0], 14989);
    rig.stage.setModulationFrequency(20000000);
    // Phase 65535 goes from 14989 at 10 MHz to 7494 at 20 MHz, showing that the new scale applies
    // to the very next image.
    EXPECT_EQ(rig.run(phaseImage(1, 1, {65535}))->data[0], 7494);
}
