// Test labels: unit kernels
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "filters/KalmanFilter.h"
#include "filters/TemporalFilter.h"
#include "support/FilterTestUtil.h"
#include "support/LogCapture.h"

using namespace filters_test;
using u16 = unsigned short;

namespace {

// Reference for one pixel of the temporal filter, where x is the new input and y the history.
// Alpha becomes a 12-bit fixed-point weight, and a blend happens only when the two differ by less
// than threshold; otherwise the input passes and becomes the new history. With alpha 0.25, a is
// 1024 and b is 3072, so x 1100 against y 1000 gives (1126400 + 3072000) >> 12 = 1025.
u16 refTemporal(u16 x, u16 y, float alpha, u16 threshold) {
    const uint32_t a = static_cast<uint32_t>(alpha * 4096.0f);
    const uint32_t b = 4096 - a;
    // A threshold of 0 never satisfies this test, so every pixel passes unchanged. The shift
    // truncates, so 925.25 becomes 925.
    if (std::abs(int{x} - int{y}) < threshold) return static_cast<u16>((a * x + b * y) >> 12);
    return x;
}

// Per-pixel state that the test keeps beside the filter: x is the estimate and p the variance,
// both held in 16 bits.
struct KalmanPixel {
    u16 x;
    u16 p;
};

// One step of the filter for one pixel, written out plainly in wide arithmetic.
u16 refKalman(KalmanPixel& s, u16 z, u16 amp, u16 processNoise, u16 threshold) {
    // Measurement noise falls as amplitude rises. Amp 1000 gives sigma 22 and R 484, amp 0 gives
    // sigma 7500 and R 56250000, and any amp from 22498 up gives sigma 0 and R 0.
    const int64_t sigma = 22500 / (int64_t{amp} + 3);
    const int64_t r = sigma * sigma;
    // The difference wraps to a signed 16-bit value in -32768 ... 32767, so estimate 30000 and
    // measurement 0 give -30000.
    const int64_t d = static_cast<int16_t>(static_cast<uint16_t>(z - s.x));
    const int64_t pPred = int64_t{processNoise} + s.p;
    const int64_t dd = d * d;
    int64_t pNew, total;
    // When the squared innovation exceeds R by more than the predicted variance, the variance is
    // raised to dd - r, which brings the gain near 256 so the estimate follows the jump. For
    // example, x 1000, P 328 and z 2000 give P' 999516, total 1000000 and K 255.
    if (dd > r && dd - r > pPred) {
        pNew = dd - r;
        total = dd;
    } else {
        pNew = pPred;
        total = pPred + r;
    }
    // The gain stays within 0 ... 256 because pNew never exceeds total. A zero total, which needs
    // no process noise, no previous variance and R 0, gives K 0 instead of a division by zero.
    const int64_t k = total == 0 ? 0 : pNew * 256 / total;
    const int64_t kd = k * d;
    // Negative steps round toward minus infinity rather than toward zero, so kd -7200000 gives
    // -28125.
    const int64_t step = kd >= 0 ? kd / 256 : -((-kd + 255) / 256);  // floor
    const u16 xNew = static_cast<u16>(s.x + step);
    // With K 172 and P' 1000 this gives 84 x 1000 / 256 = 328. The unclamped value decides the
    // output, while the stored copy saturates at 65535.
    const int64_t pUpd = (256 - k) * pNew / 256;
    s.x = xNew;
    s.p = static_cast<u16>(std::min<int64_t>(pUpd, 65535));
    // 64001 marks a pixel whose variance reached the threshold squared, which is 40000 for the
    // default 200.
    return pUpd >= int64_t{threshold} * threshold ? 64001 : xNew;
}

// Feeds one frame to the temporal filter, expects run to succeed, and returns the last image that
// the Catch helper registered on the filter received.
Img<u16> runTemporal(TemporalFilter& f, Img<u16> in) {
    Catch<u16> out(&f);
    put(f.input, std::move(in));
    EXPECT_EQ(f.run(), 0);
    return out.last();
}

// The Kalman filter needs both its distance and its amplitude input filled before run.
Img<u16> runKalman(KalmanFilter& f, Img<u16> z, Img<u16> amp) {
    Catch<u16> out(&f);
    put(f.distance, std::move(z));
    put(f.amplitude, std::move(amp));
    EXPECT_EQ(f.run(), 0);
    return out.last();
}

}  // namespace

// ---- temporal filter ---------------------------------------------------------------

TEST(TemporalFilter, Defaults) {
    TemporalFilter f;
    EXPECT_STREQ(f.getName(), "Temporal Filter");
    EXPECT_FALSE(f.getEnabled());
    EXPECT_EQ(f.getAlpha(), 0.25f);
    EXPECT_EQ(f.getThreshold(), 300);
}

// Each case uses a fresh filter whose first frame of 1000 becomes the history. 700 and 1300 differ
// from it by exactly 300, which is not below the threshold, so they pass; 701 blends to 925 and
// 1299 to 1074.
TEST(TemporalFilter, WorkedValues) {
    struct Case {
        u16 in, expected;
    };
    // alpha 0.25, threshold 300, previous 1000.
    const Case cases[] = {{1100, 1025}, {1300, 1300}, {700, 700},    {1000, 1000},
                          {701, 925},   {1299, 1074}, {64001, 64001}};
    for (const auto& c : cases) {
        TemporalFilter f;
        f.setEnabled(true);
        runTemporal(f, pixel<u16>(1000));
        EXPECT_EQ(runTemporal(f, pixel(c.in))->data[0], c.expected) << c.in;
    }
}

// Values outside 0 ... 1 are expected to clamp to the nearer end, and NaN is expected to read back
// as 0.
TEST(TemporalFilter, AlphaIsClamped) {
    const std::pair<float, float> cases[] = {{1.5f, 1.0f}, {-0.1f, 0.0f},  {0.25f, 0.25f},       {0.0f, 0.0f},
                                             {1.0f, 1.0f}, {0.53f, 0.53f}, {std::nanf(""), 0.0f}};
    for (const auto& [in, expected] : cases) {
        TemporalFilter f;
        f.setAlpha(in);
        EXPECT_EQ(f.getAlpha(), expected) << in;
    }
}

TEST(TemporalFilter, FirstFrameAndDisabledPassTheSameObject) {
    TemporalFilter f;
    auto a = filled<u16>(4, 3, 1000);
    EXPECT_EQ(runTemporal(f, a), a);  // disabled

    f.setEnabled(true);
    EXPECT_EQ(runTemporal(f, a), a);  // first enabled frame becomes the history
    auto b = runTemporal(f, filled<u16>(4, 3, 1100));
    // The second frame of 1100 blends with the 1000 history to 1025, and that output becomes the
    // history, so the next 1100 gives 1043 rather than 1025 again.
    EXPECT_EQ(pixels(b), pixels(filled<u16>(4, 3, 1025)));
    // Recursive: the next frame blends with the last output.
    EXPECT_EQ(runTemporal(f, filled<u16>(4, 3, 1100))->data[0], (1024 * 1100 + 3072 * 1025) >> 12);

    // Off and on again: the history is gone, the next frame passes unchanged.
    f.setEnabled(false);
    f.setEnabled(true);
    auto c = filled<u16>(4, 3, 1200);
    EXPECT_EQ(runTemporal(f, c), c);
    // 1000 against the restarted history of 1200 differs by 200, which is under 300, so it blends
    // to 1150.
    EXPECT_EQ(runTemporal(f, filled<u16>(4, 3, 1000))->data[0], (1024 * 1000 + 3072 * 1200) >> 12);
}

// 4 x 3 and 3 x 4 hold the same number of pixels, so the restart here comes from the change of
// shape alone.
TEST(TemporalFilter, SizeChangeRestartsTheHistory) {
    TemporalFilter f;
    f.setEnabled(true);
    runTemporal(f, filled<u16>(4, 3, 1000));
    auto other = filled<u16>(3, 4, 1100);
    EXPECT_EQ(runTemporal(f, other), other);
    // (1024 x 1000 + 3072 x 1100) >> 12 = 1075, which shows the 3 x 4 frame became the history.
    EXPECT_EQ(runTemporal(f, filled<u16>(3, 4, 1000))->data[0], (1024 * 1000 + 3072 * 1100) >> 12);
}

TEST(TemporalFilter, LimitingSettings) {
    struct Case {
        float alpha;
        u16 threshold;
        u16 previous, in, expected;
    };
    // In the last case the difference of 65534 is below 65535, so the blend (1024 x 65535 + 3072 x
    // 1) >> 12 = 16384 is taken. The reference's products stay below 2^28.
    const Case cases[] = {
        {0.25f, 0, 1000, 1001, 1001},                                    // threshold 0: every pixel is a jump
        {0.25f, 0, 1000, 1000, 1000},    {1.0f, 300, 1000, 1200, 1200},  // alpha 1: the input
        {0.0f, 300, 1000, 1200, 1000},                                   // alpha 0: keeps the history...
        {0.0f, 300, 1000, 1300, 1300},                                   // ...until the pixel jumps
        {0.25f, 65535, 1, 65535, 16384},
    };
    for (const auto& c : cases) {
        TemporalFilter f;
        f.setEnabled(true);
        f.setAlpha(c.alpha);
        f.setThreshold(c.threshold);
        runTemporal(f, pixel(c.previous));
        EXPECT_EQ(runTemporal(f, pixel(c.in))->data[0], c.expected)
            << c.alpha << " " << c.threshold << " " << c.previous << " " << c.in;
    }
}

// Compares the filter with refTemporal over row widths 1 to 17 and 333 and three alphas, each with
// a random threshold below 2000. Values up to 3000 give both blends and jumps, and frame 2 is
// drawn without the 0 ... 3000 bounds so that larger jumps appear.
TEST(TemporalFilter, MatchesScalarRuleOnEveryWidth) {
    std::mt19937 rng(31);
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 17; ++w) widths.push_back(w);
    widths.push_back(333);
    for (float alpha : {0.25f, 0.53f, 0.999f}) {
        for (size_t w : widths) {
            TemporalFilter f;
            f.setEnabled(true);
            f.setAlpha(alpha);
            f.setThreshold(static_cast<u16>(rng() % 2000));
            auto prev = randomImage<u16>(w, 2, rng, 0, 3000);
            std::vector<u16> history = pixels(prev);
            runTemporal(f, prev);
            for (int frame = 0; frame < 3; ++frame) {
                auto in = randomImage<u16>(w, 2, rng, 0, 3000);
                if (frame == 2) in = randomImage<u16>(w, 2, rng);
                auto out = runTemporal(f, in);
                for (size_t i = 0; i < history.size(); ++i) {
                    // The reference output becomes the next history, matching the filter's
                    // recursion on its own outputs.
                    history[i] = refTemporal(in->data[i], history[i], alpha, f.getThreshold());
                    ASSERT_EQ(out->data[i], history[i]) << "width " << w << " frame " << frame << " pixel " << i;
                }
            }
        }
    }
}

// ---- Kalman filter -----------------------------------------------------------------

TEST(KalmanFilter, Defaults) {
    KalmanFilter f;
    EXPECT_STREQ(f.getName(), "Kalman Filter");
    EXPECT_FALSE(f.getEnabled());
    EXPECT_EQ(f.getUncertaintyThreshold(), 200);
    EXPECT_EQ(f.getProcessNoise(), 1000);
}

TEST(KalmanFilter, WorkedRows) {
    struct Step {
        u16 z, out, x, p;  // x and p: the state after the frame
    };
    struct Sequence {
        u16 first;  // initialises x with P = 0
        std::vector<Step> steps;
    };
    // processNoise 1000, uncertaintyThreshold 200, amplitude 1000 (R = 484).
    const Sequence sequences[] = {
        {1000, {{1010, 1006, 1006, 328}}},                           // K 172
        {994, {{1004, 1000, 1000, 328}, {2000, 1996, 1996, 3904}}},  // then x 1000, P 328: K 255
    };
    // First row worked through: x 1000 and P 0 with z 1010 give d 10 and dd 100, which is below R.
    // So P' is 1000, total 1484 and K 172; the step is 1720 / 256 = 6 and the new P is 84 x 1000 /
    // 256 = 328.
    for (const auto& seq : sequences) {
        KalmanFilter f;
        f.setEnabled(true);
        auto first = pixel(seq.first);
        // The first frame only initialises the state: the measurement passes out unchanged and the
        // variance starts at 0.
        EXPECT_EQ(runKalman(f, first, pixel<u16>(1000)), first);
        EXPECT_EQ(f.getEstimate()->data[0], seq.first);
        EXPECT_EQ(f.getVariance()->data[0], 0);
        for (const auto& s : seq.steps) {
            EXPECT_EQ(runKalman(f, pixel(s.z), pixel<u16>(1000))->data[0], s.out) << s.z;
            EXPECT_EQ(f.getEstimate()->data[0], s.x) << s.z;
            EXPECT_EQ(f.getVariance()->data[0], s.p) << s.z;
        }
    }
}

// Amplitude 0 gives R 56250000, and an unchanged distance gives d 0, so K stays 0. The variance
// therefore grows by exactly the process noise of 1000 each frame until it reaches 200 squared,
// 40000, in frame 40.
TEST(KalmanFilter, DarkPixelTurnsLowAmplitudeInTheFortiethFrame) {
    KalmanFilter f;
    f.setEnabled(true);
    auto z = [] { return pixel<u16>(1500); };
    auto dark = [] { return pixel<u16>(0); };
    EXPECT_EQ(runKalman(f, z(), dark())->data[0], 1500);
    for (int frame = 1; frame <= 39; ++frame) {
        ASSERT_EQ(runKalman(f, z(), dark())->data[0], 1500) << frame;
        ASSERT_EQ(f.getVariance()->data[0], 1000 * frame);
    }
    EXPECT_EQ(runKalman(f, z(), dark())->data[0], 64001);
    EXPECT_EQ(f.getVariance()->data[0], 40000);
    // The stored variance stops at 16 bits.
    for (int frame = 41; frame <= 70; ++frame) runKalman(f, z(), dark());
    // The variance passes 65535 in frame 66 and stays saturated after that.
    EXPECT_EQ(f.getVariance()->data[0], 65535);
}

// Large innovations: P' reaches 2^30, so P' x 256 and (256 - K) x P' need more than
// 32 bits. The gain stays within 0 ... 256 and the variance is not wrapped.
TEST(KalmanFilter, LargeInnovationsKeepAValidGain) {
    struct Case {
        u16 x, z, threshold;
        u16 estimate, out;
    };
    const Case cases[] = {
        // d 30000 on a dark pixel: P' 843750000, S 900000000, K 240 (32-bit: K 1, x' 117).
        {0, 30000, 65535, 28125, 28125},
        {30000, 0, 65535, 1875, 1875},
        // P'' = 16 x 843750000 / 256 = 52734375 (32-bit: 2402727, below 5000^2).
        {0, 30000, 5000, 28125, 64001},
    };
    // Amplitude 0 keeps R at 56250000. In the second frame, d of plus or minus 30000 squared
    // exceeds R + P, so the innovation branch sets the gain. From 30000 to 0, d wraps to -30000,
    // and the floored step of -28125 leaves 1875.
    for (const auto& c : cases) {
        KalmanFilter f;
        f.setEnabled(true);
        f.setUncertaintyThreshold(c.threshold);
        runKalman(f, pixel(c.x), pixel<u16>(0));
        EXPECT_EQ(runKalman(f, pixel(c.z), pixel<u16>(0))->data[0], c.out) << c.x << "->" << c.z;
        EXPECT_EQ(f.getEstimate()->data[0], c.estimate);
        EXPECT_EQ(f.getVariance()->data[0], 65535);
    }
}

// After two 4 x 2 frames, a 2 x 4 frame is treated as a first frame: it passes out as it came in,
// becomes the whole estimate, and all eight variances return to 0.
TEST(KalmanFilter, SizeChangeReinitialisesAndPassesThrough) {
    KalmanFilter f;
    f.setEnabled(true);
    runKalman(f, filled<u16>(4, 2, 1000), filled<u16>(4, 2, 1000));
    runKalman(f, filled<u16>(4, 2, 1010), filled<u16>(4, 2, 1000));
    auto z = filled<u16>(2, 4, 3000);
    EXPECT_EQ(runKalman(f, z, filled<u16>(2, 4, 1000)), z);
    EXPECT_EQ(f.getEstimate()->width, 2u);
    EXPECT_EQ(pixels(f.getEstimate()), pixels(z));
    EXPECT_EQ(pixels(f.getVariance()), std::vector<u16>(8, 0));
}

TEST(KalmanFilter, DisabledPassesThroughAndConsumesTheAmplitude) {
    KalmanFilter f;
    auto z = filled<u16>(3, 3, 1234);
    EXPECT_EQ(runKalman(f, z, filled<u16>(3, 3, 5)), z);
    // While disabled, the distance is published unchanged and both inputs are still consumed, so
    // each later frame again needs both.
    EXPECT_FALSE(f.amplitude.complete);
    EXPECT_FALSE(f.distance.complete);
    // A mismatched amplitude does not matter while the filter is off.
    EXPECT_EQ(runKalman(f, z, filled<u16>(1, 1, 5)), z);

    f.setEnabled(true);
    runKalman(f, z, filled<u16>(3, 3, 5));
    ASSERT_TRUE(f.getEstimate());
    f.setEnabled(false);
    // Disabling drops the estimate and variance images, so re-enabling starts from a first frame.
    EXPECT_FALSE(f.getEstimate());
    EXPECT_FALSE(f.getVariance());
    f.setEnabled(true);
    auto again = filled<u16>(3, 3, 2000);
    EXPECT_EQ(runKalman(f, again, filled<u16>(3, 3, 5)), again);  // starts afresh

    // reset has the same effect while the filter stays enabled.
    f.reset();
    EXPECT_FALSE(f.getEstimate());
    EXPECT_EQ(runKalman(f, z, filled<u16>(3, 3, 5)), z);
}

// With amplitude 0 and d 0 the gain is 0, so each frame adds exactly the current process noise.
// That gives 5000 after the change, then 10000, which is at least 70 squared.
TEST(KalmanFilter, SettingsTakeEffectWithoutReset) {
    KalmanFilter f;
    f.setEnabled(true);
    runKalman(f, pixel<u16>(1000), pixel<u16>(0));
    f.setProcessNoise(5000);
    runKalman(f, pixel<u16>(1000), pixel<u16>(0));
    EXPECT_EQ(f.getVariance()->data[0], 5000);
    f.setUncertaintyThreshold(70);  // 4900 <= 10000
    EXPECT_EQ(runKalman(f, pixel<u16>(1000), pixel<u16>(0))->data[0], 64001);
    EXPECT_EQ(f.getVariance()->data[0], 10000);
}

// A 4 x 4 distance with a 2 x 2 amplitude makes run return -1, publish nothing and log an error.
// No state is created.
TEST(KalmanFilter, DistanceAndAmplitudeOfDifferentSizesAreRefused) {
    LogCapture log;
    KalmanFilter f;
    f.setEnabled(true);
    Catch<u16> out(&f);
    put(f.distance, filled<u16>(4, 4, 1000));
    put(f.amplitude, filled<u16>(2, 2, 1000));
    EXPECT_EQ(f.run(), -1);
    EXPECT_EQ(out.count, 0);
    EXPECT_TRUE(log.contains("Kalman Filter: input images differ in size", tpx::platform::ERROR)) << log.dump();
    EXPECT_FALSE(f.getEstimate());
}

// Runs the filter and refKalman side by side over widths 1 to 17 and 257, with random process
// noise and threshold. It checks the output, estimate and variance of every pixel.
TEST(KalmanFilter, MatchesScalarRuleOnEveryWidth) {
    std::mt19937 rng(77);
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 17; ++w) widths.push_back(w);
    widths.push_back(257);
    for (size_t w : widths) {
        KalmanFilter f;
        f.setEnabled(true);
        f.setProcessNoise(static_cast<u16>(rng() % 3000));
        f.setUncertaintyThreshold(static_cast<u16>(100 + rng() % 400));
        auto z0 = randomImage<u16>(w, 3, rng);
        std::vector<KalmanPixel> state;
        // The reference state starts like the filter's first frame: the estimate equals the
        // measurement and the variance is 0.
        for (size_t i = 0; i < z0->pixelCount(); ++i) state.push_back({z0->data[i], 0});
        runKalman(f, z0, randomImage<u16>(w, 3, rng));
        for (int frame = 0; frame < 6; ++frame) {
            // Small moves, large jumps and error codes, bright and dark pixels.
            auto z = Image<u16>::create(w, 3);
            auto amp = Image<u16>::create(w, 3);
            for (size_t i = 0; i < z->pixelCount(); ++i) {
                const int kind = static_cast<int>(rng() % 4);
                // Kind 0 moves the pixel by 0 ... 39, kind 1 picks any value, and kind 2 picks a
                // code from 64001 to 64006, which the reference treats as an ordinary distance.
                // Kind 3 repeats the estimate, so d is 0.
                z->data[i] = kind == 0   ? static_cast<u16>(state[i].x + rng() % 40)
                             : kind == 1 ? static_cast<u16>(rng())
                             : kind == 2 ? static_cast<u16>(64001 + rng() % 6)
                                         : state[i].x;
                // Half of the amplitudes are 0 ... 7, giving R of at least 5062500. The rest are
                // any 16-bit value, which reaches down to R 0.
                amp->data[i] = static_cast<u16>(rng() % 2 ? rng() % 8 : rng());
            }
            auto out = runKalman(f, z, amp);
            for (size_t i = 0; i < z->pixelCount(); ++i) {
                const u16 expect =
                    refKalman(state[i], z->data[i], amp->data[i], f.getProcessNoise(), f.getUncertaintyThreshold());
                ASSERT_EQ(out->data[i], expect) << "width " << w << " frame " << frame << " pixel " << i;
                ASSERT_EQ(f.getEstimate()->data[i], state[i].x);
                ASSERT_EQ(f.getVariance()->data[i], state[i].p);
            }
        }
    }
}

// The vector form divides in floating point: every amplitude (the measurement noise
// 22500 / (amp + 3)), gains from 0 to 256 and a zero total variance against the
// plain integer statement.
TEST(KalmanFilter, EveryAmplitudeAndGainMatchesIntegerArithmetic) {
    struct Setting {
        u16 processNoise;
        u16 distance;  // first frame; the second is 1000
    };
    // Small and huge innovations, up to the 16-bit extremes of d.
    for (const Setting s : {Setting{0, 1000}, {1000, 1010}, {65535, 1500}, {7, 33768}, {300, 34767}}) {
        // Pixel i gets amplitude i, so the 65536 pixels cover every 16-bit amplitude. With process
        // noise 0 and distance 1000 against 1000, amplitudes from 22498 up give R 0 and a zero
        // total, hence K 0. A first distance of 33768 gives d = 1000 - 33768 = -32768, the lowest
        // value d can take.
        KalmanFilter f;
        f.setEnabled(true);
        f.setProcessNoise(s.processNoise);
        f.setUncertaintyThreshold(150);
        auto amp = Image<u16>::create(256, 256);
        for (size_t i = 0; i < amp->pixelCount(); ++i) amp->data[i] = static_cast<u16>(i);
        runKalman(f, filled<u16>(256, 256, s.distance), amp);
        // The reference state matches the first frame: the first distance, with variance 0.
        std::vector<KalmanPixel> state(amp->pixelCount(), KalmanPixel{s.distance, 0});
        for (int frame = 0; frame < 3; ++frame) {
            auto out = runKalman(f, filled<u16>(256, 256, 1000), amp);
            for (size_t i = 0; i < out->pixelCount(); ++i) {
                const u16 expect = refKalman(state[i], 1000, static_cast<u16>(i), s.processNoise, 150);
                ASSERT_EQ(out->data[i], expect) << "noise " << s.processNoise << " frame " << frame << " amp " << i;
                // Only the output and the variance are compared here, not the estimate.
                ASSERT_EQ(f.getVariance()->data[i], state[i].p) << "amp " << i;
            }
        }
    }
}
