// Test labels: unit kernels
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filters/KernelFilter.h"
#include "support/FilterTestUtil.h"

using namespace filters_test;
using namespace tpx::kernels;
using u16 = unsigned short;

namespace {

// ---- scalar statements of the kernels --------------------------------------------

template <typename T>
T refMedian(std::vector<T> w) {
    // Sorts a copy and takes the lower middle element. For the windows of 9 and 25 this is the
    // true median, at index 4 or 12.
    std::sort(w.begin(), w.end());
    return w[(w.size() - 1) / 2];
}

template <typename T>
T refAverage(const std::vector<T>& w) {
    // Float windows are summed in int32 with truncation toward zero after every addition. The sum
    // is then sign-extended, read as an unsigned 64-bit number and divided. Nine values of 1.5
    // step 0, 1, 2 up to 9 and give 1, while nine values of 0.5 never leave 0.
    if constexpr (std::is_same_v<T, float>) {
        int32_t acc = 0;  // test values keep every partial sum in range
        for (float v : w) acc = static_cast<int32_t>(static_cast<float>(acc) + v);
        return static_cast<float>(static_cast<uint64_t>(static_cast<int64_t>(acc)) / w.size());
    } else {
        // A uint32 sum holds even 25 values of 65535, and the division truncates, so a single 8
        // among zeros averages to 0.
        uint32_t s = 0;
        for (T v : w) s += v;
        return static_cast<T>(s / w.size());
    }
}

template <typename T>
T refInteger(const std::vector<T>& w, const int* table) {
    // The weighted sum is taken in int64 over the first nine table entries. Float pixels are first
    // truncated to int32. For 16-bit pixels only the low 16 bits are kept, so -8 becomes 65528.
    int64_t s = 0;
    for (int i = 0; i < 9; ++i) s += int64_t{table[i]} * static_cast<int32_t>(w[i]);
    if constexpr (std::is_same_v<T, float>)
        return static_cast<float>(static_cast<int32_t>(s));
    else
        return static_cast<T>(static_cast<uint16_t>(s));
}

// Products and sums one by one, through memory, so nothing is fused; the ninth term
// is fused on purpose.
template <typename T>
T refFloat(const std::vector<T>& w, const float* table) {
    // For 16-bit pixels the float result is truncated to int32 and then narrowed, so 45585.996
    // becomes 45585.
    volatile float s = 0.0f;
    for (int i = 0; i < 8; ++i) {
        volatile float p = static_cast<float>(w[i]) * table[i];
        s = s + p;
    }
    const float r = std::fma(static_cast<float>(w[8]), table[8], static_cast<float>(s));
    if constexpr (std::is_same_v<T, float>)
        return r;
    else
        return static_cast<T>(static_cast<int32_t>(r));
}

// Weights 1-2-1 by 1-2-1 sum to 16, and the shift divides with truncation. For the ramp 1 to 9 the
// corners give 20, the edges 2*20, and the centre 4*5, for 80 in all, and 80 >> 4 is 5. All of
// 65535 gives 65535.
u16 refGaussian(const std::vector<u16>& w) {
    const uint32_t s = w[0] + w[2] + w[6] + w[8] + 2u * (w[1] + w[3] + w[5] + w[7]) + 4u * w[4];
    return static_cast<u16>(s >> 4);
}

// Only the left/right and up/down pairs count, and the corners are ignored. The centre becomes
// 64006 only when the larger difference strictly exceeds the threshold.
u16 refEdge(const std::vector<u16>& w, u16 threshold) {
    const int dh = std::abs(int{w[3]} - int{w[5]});
    const int dv = std::abs(int{w[1]} - int{w[7]});
    return threshold < std::max(dh, dv) ? 64006 : w[4];
}

// The whole filter: every output from its clamped window.
template <typename T>
std::vector<T> refFilter(const Img<T>& in, int n, const std::function<T(const std::vector<T>&)>& f) {
    // Windows are collected row by row, so index half*n+half is the centre. Coordinates outside
    // the image are clamped, so border windows repeat the edge rows and columns.
    const int w = static_cast<int>(in->width), h = static_cast<int>(in->height), half = n / 2;
    std::vector<T> out(in->pixelCount());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::vector<T> win;
            for (int dy = -half; dy <= half; ++dy)
                for (int dx = -half; dx <= half; ++dx) {
                    const int yy = std::clamp(y + dy, 0, h - 1), xx = std::clamp(x + dx, 0, w - 1);
                    win.push_back(in->data[yy * w + xx]);
                }
            out[y * w + x] = f(win);
        }
    return out;
}

template <typename K>
Img<typename K::PixelType> runFilter(KernelFilter<K>& f, Img<typename K::PixelType> in) {
    Catch<typename K::PixelType> out(&f);
    put(f.input, std::move(in));
    EXPECT_EQ(f.run(), 0);
    return out.last();
}

template <typename T>
Img<T> randomPixels(size_t w, size_t h, std::mt19937& rng) {
    // Float pixels cover ±70000, beyond both the 16-bit and signed 16-bit ranges, so sign handling
    // and truncation are exercised.
    auto img = Image<T>::create(w, h);
    if constexpr (std::is_same_v<T, float>) {
        std::uniform_real_distribution<float> d(-70000.0f, 70000.0f);
        for (size_t i = 0; i < w * h; ++i) img->data[i] = d(rng);
    } else {
        std::uniform_int_distribution<int> d(0, 65535);
        // Runs of equal values so medians and edges see ties and flat areas.
        for (size_t i = 0; i < w * h; ++i) img->data[i] = (i % 7 == 3 && i > 0) ? img->data[i - 1] : d(rng);
    }
    return img;
}

// Returns one fixed position of the window: shows exactly which pixels a window
// holds. Has no row function, so the filter's generic interior path is used.
template <int N>
struct PickKernel : KernelBase<u16, N> {
    // Row-major position in the window that apply returns: 4 is the centre of a 3x3 window and 12
    // of a 5x5.
    int index = 0;
    u16 apply(u16* w) override { return w[index]; }
};

}  // namespace

// ---- kernels on single windows ---------------------------------------------------

TEST(Kernels, MedianOfNineIsTheFifthSmallestForEveryOrder) {
    // All 9! orderings of 1 to 9 must give 5. Each call gets a fresh copy because apply takes a
    // writable pointer.
    std::vector<u16> v = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    MedianKernel<u16, 3> k;
    size_t perms = 0;
    do {
        std::vector<u16> w = v;
        ASSERT_EQ(k.apply(w.data()), 5) << perms;
        ++perms;
    } while (std::next_permutation(v.begin(), v.end()));
    EXPECT_EQ(perms, 362880u);

    for (int pos = 0; pos < 9; ++pos) {
        // A single 65535 among eight zeros must never reach the middle, wherever it sits.
        std::vector<u16> w(9, 0);
        w[pos] = 65535;
        EXPECT_EQ(k.apply(w.data()), 0) << pos;
    }
    // Random windows with repeats, against sorting.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> d(0, 6);
    MedianKernel<float, 3> kf;
    // Values 0 to 6 in nine slots force repeated values. The float kernel must agree on the same
    // windows.
    for (int it = 0; it < 20000; ++it) {
        std::vector<u16> w(9);
        std::vector<float> wf(9);
        for (int i = 0; i < 9; ++i) wf[i] = w[i] = static_cast<u16>(d(rng));
        const u16 expect = refMedian(w);
        ASSERT_EQ(k.apply(w.data()), expect);
        ASSERT_EQ(kf.apply(wf.data()), static_cast<float>(expect));
    }
}

TEST(Kernels, MedianOfTwentyFiveIsTheThirteenthSmallest) {
    // Values 100 to 124 in any order have 112 as their thirteenth smallest.
    std::vector<u16> v(25);
    std::iota(v.begin(), v.end(), 100);
    std::mt19937 rng(5);
    MedianKernel<u16, 5> k;
    MedianKernel<float, 5> kf;
    for (int it = 0; it < 200; ++it) {
        std::shuffle(v.begin(), v.end(), rng);
        std::vector<u16> w = v;
        std::vector<float> wf(v.begin(), v.end());
        ASSERT_EQ(k.apply(w.data()), 112);
        ASSERT_EQ(kf.apply(wf.data()), 112.0f);
    }
}

TEST(Kernels, IntegerWorkedValues) {
    struct Case {
        std::string what;
        std::function<u16(u16*)> kernel;
        std::vector<u16> w;
        u16 expected;
    };
    AverageKernel<u16, 3> avg;
    SharpenKernel3x3<u16> sharpen;
    GaussianKernel3x3<u16> gauss;
    LeftSobelKernel3x3<u16> lsob;
    RightSobelKernel3x3<u16> rsob;
    UpSobelKernel3x3<u16> usob;
    DownSobelKernel3x3<u16> dsob;
    Edge1Kernel3x3<u16> e1;
    Edge2Kernel3x3<u16> e2;
    AverageKernel<u16, 5> avg5;
    // Each kernel is wrapped by reference, so one vector can hold kernels of different types.
    auto call = [](auto& k) { return [&k](u16* w) { return k.apply(w); }; };
    const std::vector<u16> ramp = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Negative results stay as 16-bit wraps. The sharpen total of -300 comes back as 65536 - 300 =
    // 65236, and right sobel gives static_cast<u16>(-8).
    const std::vector<Case> cases = {
        {"average one 9", call(avg), {0, 0, 0, 0, 9, 0, 0, 0, 0}, 1},
        {"average one 8 truncates", call(avg), {0, 0, 0, 0, 0, 0, 0, 0, 8}, 0},
        {"average full scale", call(avg), std::vector<u16>(9, 65535), 65535},
        {"average 5x5", call(avg5), std::vector<u16>(25, 3), 3},
        {"sharpen wraps", call(sharpen), {0, 200, 0, 200, 100, 200, 0, 200, 0}, 65236},
        {"sharpen", call(sharpen), {9, 10, 9, 10, 30, 10, 9, 10, 9}, 110},
        {"gaussian ramp", call(gauss), ramp, 5},
        {"gaussian centre", call(gauss), {0, 0, 0, 0, 16, 0, 0, 0, 0}, 4},
        {"gaussian full scale", call(gauss), std::vector<u16>(9, 65535), 65535},
        {"left sobel", call(lsob), ramp, 8},
        {"right sobel", call(rsob), ramp, static_cast<u16>(-8)},
        {"up sobel", call(usob), ramp, static_cast<u16>(-24)},
        {"down sobel", call(dsob), ramp, 24},
        {"edge1 flat", call(e1), std::vector<u16>(9, 700), 0},
        {"edge1", call(e1), {0, 1, 0, 2, 10, 3, 0, 4, 0}, 30},
        {"edge2", call(e2), ramp, 0},
        {"edge2 peak", call(e2), {0, 0, 0, 0, 1000, 0, 0, 0, 1}, 7999},
    };
    for (const auto& c : cases) {
        std::vector<u16> w = c.w;
        EXPECT_EQ(c.kernel(w.data()), c.expected) << c.what;
    }
}

TEST(Kernels, EdgeFilterKernelWorkedValues) {
    struct Case {
        u16 up, left, centre, right, down, threshold, expected;
    };
    const Case cases[] = {
        {1000, 1000, 1000, 1300, 1000, 200, 64006},  // difference 300 marks the centre
        {1000, 1000, 1111, 1150, 1000, 200, 1111},   // 150 keeps it
        {1000, 1000, 1111, 1200, 1000, 200, 1111},   // exactly the threshold keeps it
        {1000, 1000, 1111, 1201, 1000, 200, 64006},  {1300, 1000, 1111, 1000, 1000, 200, 64006},  // vertical difference
        {1000, 1300, 1111, 1000, 1000, 200, 64006},  // differences are unsigned in both orders
        {1000, 1000, 1111, 1000, 1000, 0, 1111},     {1000, 1000, 1111, 1001, 1000, 0, 64006},
        {1000, 64001, 1111, 1000, 1000, 200, 64006},  // an error neighbour counts as a distance
    };
    for (const auto& c : cases) {
        EdgeFilterKernel k;
        k.threshold = c.threshold;
        // Positions 1, 3, 5 and 7 hold up, left, right and down. The corners are zero and take no
        // part.
        std::vector<u16> w = {0, c.up, 0, c.left, c.centre, c.right, 0, c.down, 0};
        EXPECT_EQ(k.apply(w.data()), c.expected) << c.left << " " << c.right << " " << c.up << " " << c.down;
    }
    // The default threshold of a new kernel is 200.
    EXPECT_EQ(EdgeFilterKernel{}.threshold, 200);
}

TEST(Kernels, FloatWorkedValues) {
    // The ninth term is fused: summed in separate steps this window gives 45586.
    const std::vector<float> fused = {61814, 20830, 59942, 56124, 28415, 59136, 48560, 24980, 50473};
    std::vector<float> w = fused;
    // Box blur on floats keeps the fused result exactly. The 16-bit version truncates it to 45585.
    EXPECT_EQ(BoxBlurKernel3x3<float>{}.apply(w.data()), 45585.99609375f);
    std::vector<u16> wu(fused.begin(), fused.end());
    EXPECT_EQ(BoxBlurKernel3x3<u16>{}.apply(wu.data()), 45585);

    struct Case {
        std::string what;
        std::function<float(float*)> kernel;
        std::vector<float> w;
        float expected;
    };
    // The kernel is captured by value in a mutable lambda, so the non-const apply can run on that
    // copy.
    auto call = [](auto k) { return [k](float* w) mutable { return k.apply(w); }; };
    const std::vector<Case> cases = {
        // Integer kernels on floats truncate each value toward zero first.
        {"sharpen truncates", call(SharpenKernel3x3<float>{}), {0, 0.5f, 0, -0.9f, 2.9f, 0.5f, 0, 1.99f, 0}, 9.0f},
        {"sharpen negative", call(SharpenKernel3x3<float>{}), {0, 0, 0, 0, -3.7f, 0, 0, 0, 0}, -15.0f},
        {"gaussian", call(GaussianKernel3x3<float>{}), {16, 0, 0, 0, 16, 0, 0, 0, 0}, 5.0f},
        // The average truncates after every addition...
        {"average steps", call(AverageKernel<float, 3>{}), std::vector<float>(9, 1.5f), 1.0f},
        {"average of halves", call(AverageKernel<float, 3>{}), std::vector<float>(9, 0.5f), 0.0f},
        // ...and divides the sign-extended sum as an unsigned 64-bit number.
        {"average negative", call(AverageKernel<float, 3>{}), std::vector<float>(9, -1.0f),
         static_cast<float>(UINT64_C(2049638230412172400))},
        {"average 5x5", call(AverageKernel<float, 5>{}), std::vector<float>(25, 4.0f), 4.0f},
    };
    for (const auto& c : cases) {
        std::vector<float> v = c.w;
        EXPECT_EQ(c.kernel(v.data()), c.expected) << c.what;
    }
}

// Float pixels far outside the int32 range, or NaN, make the integer kernels
// saturate (NaN counts as 0) instead of invoking an undefined conversion.
TEST(Kernels, OutOfRangeFloatsSaturate) {
    // The centre of 3e9 saturates to INT32_MAX. The expected value is four times that wrapped to
    // 32 bits, which is -4.
    std::vector<float> w = {0, 0, 0, 0, 3e9f, 0, 0, 0, 0};
    EXPECT_EQ(Edge1Kernel3x3<float>{}.apply(w.data()), static_cast<float>(static_cast<int32_t>(4u * 2147483647u)));
    EXPECT_EQ(truncToInt32(3e9f), INT32_MAX);
    EXPECT_EQ(truncToInt32(-3e9f), INT32_MIN);
    EXPECT_EQ(truncToInt32(std::nanf("")), 0);
    EXPECT_EQ(truncToInt32(-2.9f), -2);
    // 2147483520 is the largest float below 2^31, so it converts exactly without saturating.
    EXPECT_EQ(truncToInt32(2147483520.0f), 2147483520);
    std::vector<float> nan(9, std::nanf(""));
    AverageKernel<float, 3> average;
    // Every NaN truncates to 0, so the running sum and the average stay 0.
    EXPECT_EQ(average.apply(nan.data()), 0.0f);
}

// ---- the filter stage --------------------------------------------------------------

TEST(KernelFilter, StageNames) {
    // Both edge detection kernels share one stage name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {KernelFilter<SharpenKernel3x3<u16>>{}.getName(), "Sharpen Filter"},
        {KernelFilter<LeftSobelKernel3x3<float>>{}.getName(), "Left Sobel Filter"},
        {KernelFilter<RightSobelKernel3x3<u16>>{}.getName(), "Right Sobel Filter"},
        {KernelFilter<UpSobelKernel3x3<u16>>{}.getName(), "Up Sobel Filter"},
        {KernelFilter<DownSobelKernel3x3<float>>{}.getName(), "Down Sobel Filter"},
        {KernelFilter<Edge1Kernel3x3<u16>>{}.getName(), "Edge Detection Filter"},
        {KernelFilter<Edge2Kernel3x3<float>>{}.getName(), "Edge Detection Filter"},
        {KernelFilter<BoxBlurKernel3x3<u16>>{}.getName(), "Box Blur Filter"},
        {KernelFilter<GaussianKernel3x3<u16>>{}.getName(), "Gaussian Filter"},
        {KernelFilter<GaussianKernel3x3<float>>{}.getName(), "Gaussian Filter"},
        {KernelFilter<AverageKernel<u16, 3>>{}.getName(), "Average Filter"},
        {KernelFilter<AverageKernel<float, 5>>{}.getName(), "Average Filter"},
        {KernelFilter<MedianKernel<u16, 3>>{}.getName(), "Median Filter"},
        {KernelFilter<MedianKernel<float, 5>>{}.getName(), "Median Filter"},
        {EdgeFilter{}.getName(), "Edge Filter"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Kernel filters start disabled and return their input object. Enabling yields a new image, and
// disabling again restores pass-through.
TEST(KernelFilter, DisabledPassesTheSameImageObject) {
    KernelFilter<MedianKernel<u16, 3>> median;
    EdgeFilter edge;
    KernelFilter<GaussianKernel3x3<float>> gauss;
    EXPECT_FALSE(median.getEnabled());
    EXPECT_FALSE(edge.getEnabled());
    std::mt19937 rng(1);
    auto img = randomPixels<u16>(9, 4, rng);
    EXPECT_EQ(runFilter(median, img), img);
    EXPECT_EQ(runFilter(edge, img), img);
    auto imgf = randomPixels<float>(9, 4, rng);
    EXPECT_EQ(runFilter(gauss, imgf), imgf);

    median.setEnabled(true);
    EXPECT_TRUE(median.getEnabled());
    auto out = runFilter(median, img);
    EXPECT_NE(out, img);
    median.setEnabled(false);
    EXPECT_EQ(runFilter(median, img), img);
}

// Images narrower or lower than the window's half plus its centre are passed on; a
// 3x3 window still filters an image of two rows or columns, with clamped windows.
TEST(KernelFilter, ImagesTooSmallForTheWindowPassThrough) {
    // A 3x3 window needs at least 2 pixels on each side and a 5x5 needs 3, that is (n+1)/2. Empty
    // images also pass through. Filtered results are checked against the clamped scalar filter.
    struct Case {
        size_t w, h;
        bool passes3, passes5;
    };
    const Case cases[] = {{1, 1, true, true},  {1, 9, true, true},  {9, 1, true, true},   {2, 2, false, true},
                          {2, 9, false, true}, {9, 2, false, true}, {3, 3, false, false}, {3, 9, false, false},
                          {0, 0, true, true},  {0, 5, true, true}};
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto img = randomPixels<u16>(c.w, c.h, rng);
        KernelFilter<MedianKernel<u16, 3>> m3;
        KernelFilter<MedianKernel<u16, 5>> m5;
        m3.setEnabled(true);
        m5.setEnabled(true);
        auto out3 = runFilter(m3, img);
        auto out5 = runFilter(m5, img);
        EXPECT_EQ(out3 == img, c.passes3);
        EXPECT_EQ(out5 == img, c.passes5);
        if (!c.passes3) {
            EXPECT_EQ(pixels(out3), refFilter<u16>(img, 3, refMedian<u16>));
        }
        if (!c.passes5) {
            EXPECT_EQ(pixels(out5), refFilter<u16>(img, 5, refMedian<u16>));
        }
    }
}

// Every window position of every pixel, on sizes where border and interior split
// differently: the windows hold exactly the clamped neighbourhood.
TEST(KernelFilter, WindowsAreClampedAtTheBorder) {
    // Heights and widths start at each window's minimum and go past it, so the first, last and
    // interior rows and columns split in every way.
    std::mt19937 rng(9);
    auto check = [&](auto& filter, int n, size_t w, size_t h) {
        auto img = randomPixels<u16>(w, h, rng);
        for (int index = 0; index < n * n; ++index) {
            filter.kernel.index = index;
            auto out = runFilter(filter, img);
            const auto expect = refFilter<u16>(img, n, [index](const std::vector<u16>& win) { return win[index]; });
            ASSERT_EQ(pixels(out), expect) << n << "x" << n << " window, index " << index << ", " << w << "x" << h;
        }
    };
    KernelFilter<PickKernel<3>> pick3;
    KernelFilter<PickKernel<5>> pick5;
    pick3.setEnabled(true);
    pick5.setEnabled(true);
    for (size_t w = 2; w <= 17; ++w)
        for (size_t h : {2, 3, 4, 6}) check(pick3, 3, w, h);
    for (size_t w = 3; w <= 17; ++w)
        for (size_t h : {3, 4, 5, 7}) check(pick5, 5, w, h);

    // The top-left corner of a 3x3 window: rows (p00 p00 p01) (p00 p00 p01) (p10 p10 p11).
    auto img = image<u16>(2, 2, {1, 2, 3, 4});
    const u16 corner[9] = {1, 1, 2, 1, 1, 2, 3, 3, 4};
    for (int index = 0; index < 9; ++index) {
        pick3.kernel.index = index;
        EXPECT_EQ(runFilter(pick3, img)->data[0], corner[index]) << index;
    }
}

// The filter against the scalar kernels on widths 1 to 17 and a larger image: the
// vector body, its scalar tail and the clamped border all agree.
TEST(KernelFilter, MatchesScalarKernelsOnEveryWidth) {
    // Every width from 1 to 17 with several heights, plus one 160x30 image, so the row ends fall
    // at every offset.
    std::mt19937 rng(21);
    std::vector<std::pair<size_t, size_t>> sizes;
    for (size_t w = 1; w <= 17; ++w)
        for (size_t h : {1, 2, 3, 5, 6}) sizes.push_back({w, h});
    sizes.push_back({160, 30});

    auto check = [&](auto&& filter, int n, auto ref) {
        using T = typename std::remove_reference_t<decltype(filter)>::T;
        filter.setEnabled(true);
        for (const auto& [w, h] : sizes) {
            auto img = randomPixels<T>(w, h, rng);
            auto out = runFilter(filter, img);
            const size_t minSide = static_cast<size_t>((n + 1) / 2);
            // Below the minimum side the filter must hand back the same object, and no reference
            // is computed.
            if (w < minSide || h < minSide) {
                ASSERT_EQ(out, img);
                continue;
            }
            const auto expect = refFilter<T>(img, n, ref);
            const auto got = pixels(out);
            for (size_t i = 0; i < got.size(); ++i) {
                // Floats are compared bit for bit, so a differing sign of zero or a differing NaN
                // also fails.
                if constexpr (std::is_same_v<T, float>)
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(expect[i]))
                        << filter.getName() << " " << w << "x" << h << " pixel " << i << ": " << got[i] << " vs "
                        << expect[i];
                else
                    ASSERT_EQ(got[i], expect[i]) << filter.getName() << " " << w << "x" << h << " pixel " << i;
            }
        }
    };
    check(KernelFilter<MedianKernel<u16, 3>>{}, 3, refMedian<u16>);
    check(KernelFilter<MedianKernel<u16, 5>>{}, 5, refMedian<u16>);
    check(KernelFilter<MedianKernel<float, 3>>{}, 3, refMedian<float>);
    check(KernelFilter<MedianKernel<float, 5>>{}, 5, refMedian<float>);
    check(KernelFilter<AverageKernel<u16, 3>>{}, 3, refAverage<u16>);
    check(KernelFilter<AverageKernel<u16, 5>>{}, 5, refAverage<u16>);
    check(KernelFilter<AverageKernel<float, 3>>{}, 3, refAverage<float>);
    check(KernelFilter<AverageKernel<float, 5>>{}, 5, refAverage<float>);
    check(KernelFilter<GaussianKernel3x3<u16>>{}, 3, refGaussian);
    check(KernelFilter<GaussianKernel3x3<float>>{}, 3, [](const std::vector<float>& w) { return refFloat(w, gaussf); });
    check(KernelFilter<BoxBlurKernel3x3<u16>>{}, 3, [](const std::vector<u16>& w) { return refFloat(w, boxf); });
    check(KernelFilter<BoxBlurKernel3x3<float>>{}, 3, [](const std::vector<float>& w) { return refFloat(w, boxf); });
    check(KernelFilter<SharpenKernel3x3<u16>>{}, 3, [](const std::vector<u16>& w) { return refInteger(w, sharpen); });
    check(KernelFilter<SharpenKernel3x3<float>>{}, 3,
          [](const std::vector<float>& w) { return refInteger(w, sharpen); });
    check(KernelFilter<LeftSobelKernel3x3<u16>>{}, 3, [](const std::vector<u16>& w) { return refInteger(w, lsobel); });
    check(KernelFilter<RightSobelKernel3x3<u16>>{}, 3, [](const std::vector<u16>& w) { return refInteger(w, rsobel); });
    check(KernelFilter<UpSobelKernel3x3<float>>{}, 3,
          [](const std::vector<float>& w) { return refInteger(w, usobel); });
    check(KernelFilter<DownSobelKernel3x3<u16>>{}, 3, [](const std::vector<u16>& w) { return refInteger(w, dsobel); });
    check(KernelFilter<Edge1Kernel3x3<u16>>{}, 3, [](const std::vector<u16>& w) { return refInteger(w, edge1); });
    check(KernelFilter<Edge2Kernel3x3<float>>{}, 3, [](const std::vector<float>& w) { return refInteger(w, edge2); });
    // Thresholds 0, 200 and 30000 cover marking almost everything, the default, and marking almost
    // nothing.
    for (u16 threshold : {0, 200, 30000}) {
        EdgeFilter edge;
        edge.kernel.threshold = threshold;
        check(edge, 3, [threshold](const std::vector<u16>& w) { return refEdge(w, threshold); });
    }
}

// Clamped windows of a constant image hold only the constant, so every listed kernel reproduces it
// even at the borders, yet each returns a new image.
TEST(KernelFilter, ConstantImageIsUnchangedIncludingBorders) {
    auto img = filled<u16>(7, 5, 1234);
    auto imgf = filled<float>(7, 5, 1234.0f);
    KernelFilter<MedianKernel<u16, 3>> median;
    KernelFilter<MedianKernel<u16, 5>> median5;
    KernelFilter<AverageKernel<u16, 3>> average;
    KernelFilter<AverageKernel<u16, 5>> average5;
    KernelFilter<GaussianKernel3x3<u16>> gauss;
    KernelFilter<GaussianKernel3x3<float>> gaussf;
    EdgeFilter edge;
    median.setEnabled(true);
    median5.setEnabled(true);
    average.setEnabled(true);
    average5.setEnabled(true);
    gauss.setEnabled(true);
    gaussf.setEnabled(true);
    edge.setEnabled(true);
    for (auto out : {runFilter(median, img), runFilter(median5, img), runFilter(average, img), runFilter(average5, img),
                     runFilter(gauss, img), runFilter(edge, img)}) {
        EXPECT_NE(out, img);
        EXPECT_EQ(pixels(out), pixels(img));
    }
    EXPECT_EQ(pixels(runFilter(gaussf, imgf)), pixels(imgf));
}

TEST(KernelFilter, MedianRemovesAnImpulseAndEdgeFilterMarksAStep) {
    // In the corner window the single 0 appears four times because of clamping. The other five
    // entries are 1000, so the median is still 1000.
    KernelFilter<MedianKernel<u16, 3>> median;
    median.setEnabled(true);
    auto img = filled<u16>(5, 5, 1000);
    img->data[12] = 65535;
    img->data[0] = 0;
    EXPECT_EQ(pixels(runFilter(median, img)), pixels(filled<u16>(5, 5, 1000)));

    EdgeFilter edge;
    edge.setEnabled(true);
    // Columns 0-1 at 1000 mm, 2-3 at 1500 mm: the pixels either side of the step.
    auto step = image<u16>(4, 2, {1000, 1000, 1500, 1500, 1000, 1000, 1500, 1500});
    EXPECT_EQ(pixels(runFilter(edge, step)), (std::vector<u16>{1000, 64006, 64006, 1500, 1000, 64006, 64006, 1500}));
    // A difference of exactly 500 does not exceed 500, so no pixel is marked.
    edge.kernel.threshold = 500;
    EXPECT_EQ(pixels(runFilter(edge, step)), pixels(step));
}

// After the run the input pixels are unchanged and the input is no longer marked complete, so the
// stage has consumed it.
TEST(KernelFilter, ConsumesItsInputAndLeavesItUnmodified) {
    KernelFilter<SharpenKernel3x3<u16>> sharpenFilter;
    sharpenFilter.setEnabled(true);
    std::mt19937 rng(4);
    auto img = randomPixels<u16>(8, 8, rng);
    const auto before = pixels(img);
    runFilter(sharpenFilter, img);
    EXPECT_EQ(pixels(img), before);
    EXPECT_FALSE(sharpenFilter.input.complete);
}

// The row loops of the filter graph's 16-bit kernels, in every variant this CPU runs,
// against the kernels' own compute() on every window: lengths that leave every vector
// width a tail, values with many ties and values at both ends of the range.
TEST(KernelRows, MatchTheKernelsOnEveryLength) {
    // Each row buffer has n+2 entries, so output j uses columns j to j+2 of the three rows. Range
    // 3 keeps values between 65533 and 65535, range 300 gives many ties, and 65535 spans the full
    // scale.
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 130; ++n) lengths.push_back(n);
    lengths.insert(lengths.end(), {638, 1023, 1024, 1025, 2100});
    for (const kova::kernels::Table* table : kova::kernels::available()) {
        SCOPED_TRACE(table->name);
        std::mt19937 rng(99);
        for (uint32_t range : {3u, 300u, 65535u}) {
            for (size_t n : lengths) {
                std::vector<u16> rows[3];
                for (auto& r : rows) {
                    r.resize(n + 2);
                    for (auto& v : r) v = static_cast<u16>(range == 3 ? 65533 + rng() % 3 : rng() % (range + 1));
                }
                std::vector<u16> median(n), average(n), edge(n);
                table->median3Rows(rows[0].data(), rows[1].data(), rows[2].data(), median.data(), n);
                table->average3Rows(rows[0].data(), rows[1].data(), rows[2].data(), average.data(), n);
                // The edge thresholds follow the range: 0, 75 and 16383.
                const auto threshold = static_cast<u16>(range / 4);
                table->edge3Rows(rows[0].data(), rows[1].data(), rows[2].data(), edge.data(), n, threshold);
                for (size_t j = 0; j < n; ++j) {
                    u16 w[9];
                    for (int r = 0; r < 3; ++r)
                        for (int c = 0; c < 3; ++c) w[r * 3 + c] = rows[r][j + c];
                    ASSERT_EQ(median[j], (MedianKernel<u16, 3>::compute(w))) << "length " << n << " at " << j;
                    ASSERT_EQ(average[j], (AverageKernel<u16, 3>::compute(w))) << "length " << n << " at " << j;
                    ASSERT_EQ(edge[j], EdgeFilterKernel::compute(w, threshold)) << "length " << n << " at " << j;
                }
            }
        }
    }
}

// Borders are filtered from copies of the clamped rows: a large image agrees with
// the scalar kernels on every pixel, corners and edges included.
TEST(KernelFilter, LargeImageMatchesScalarKernelsIncludingBorders) {
    // A 640x7 image compares every pixel, corners and border rows included, with the clamped
    // scalar reference. Edge threshold 9000 marks only part of the random steps.
    std::mt19937 rng(5);
    auto img = randomPixels<u16>(640, 7, rng);
    auto check = [&](auto&& filter, auto ref) {
        filter.setEnabled(true);
        const auto expect = refFilter<u16>(img, 3, ref);
        const auto got = pixels(runFilter(filter, img));
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expect[i]) << filter.getName() << " pixel " << i;
    };
    check(KernelFilter<MedianKernel<u16, 3>>{}, refMedian<u16>);
    check(KernelFilter<AverageKernel<u16, 3>>{}, refAverage<u16>);
    EdgeFilter edge;
    edge.kernel.threshold = 9000;
    check(edge, [](const std::vector<u16>& w) { return refEdge(w, 9000); });
}
