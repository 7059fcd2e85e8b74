// Test labels: unit threading
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/Image.h"
#include "framework/VideoBuffer.h"

namespace {

constexpr size_t kVga = 640 * 480 * sizeof(unsigned short);

// Each test starts from an empty pool with the default limit.
class VideoBufferPool : public ::testing::Test {
protected:
    void SetUp() override {
        VideoBuffer::trimPool();
        limit = VideoBuffer::poolStats().limitBytes;
    }
    void TearDown() override {
        VideoBuffer::setPoolLimit(limit);
        VideoBuffer::trimPool();
    }
    size_t limit = 0;
};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// True when some page of [p, p + n) is no longer mapped.
bool unmapped(const void* p, size_t n) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    std::vector<unsigned char> residency((n + page) / page + 1);
    return mincore(reinterpret_cast<void*>(start), n, residency.data()) != 0 && errno == ENOMEM;
}

TEST_F(VideoBufferPool, BlocksAreAlignedAndWritableForEverySize) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4000}, size_t{4097},
                        size_t{65535}, kVga, kVga + 1, 2 * kVga}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(VideoBuffer::alloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        std::memset(p, 0xA5, size);
        if (size) {
            EXPECT_EQ(p[size - 1], 0xA5);
        }
        VideoBuffer::release(p);
    }
    VideoBuffer::release(nullptr);
}

TEST_F(VideoBufferPool, ReleasedBlockIsHandedOutAgainForItsSizeClass) {
    void* first = VideoBuffer::alloc(kVga);
    VideoBuffer::release(first);
    EXPECT_EQ(VideoBuffer::poolStats().cachedBlocks, 1u);
    // A slightly different size of the same class reuses the block.
    void* second = VideoBuffer::alloc(kVga - 100);
    EXPECT_EQ(second, first);
    EXPECT_EQ(VideoBuffer::poolStats().cachedBlocks, 0u);
    // Another class does not take it.
    VideoBuffer::release(second);
    void* other = VideoBuffer::alloc(2 * kVga);
    EXPECT_NE(other, first);
    EXPECT_EQ(VideoBuffer::poolStats().cachedBlocks, 1u);
    VideoBuffer::release(other);
}

TEST_F(VideoBufferPool, LiveBlocksAreDistinct) {
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(static_cast<unsigned char*>(VideoBuffer::alloc(kVga)));
        std::memset(blocks.back(), i, kVga);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(blocks[i][0], i);
        EXPECT_EQ(blocks[i][kVga - 1], i);
    }
    for (auto* b : blocks) VideoBuffer::release(b);
    EXPECT_EQ(VideoBuffer::poolStats().cachedBlocks, 8u);
}

TEST_F(VideoBufferPool, PoolHoldsAtMostItsLimitAndUnmapsTheRest) {
    VideoBuffer::setPoolLimit(2 * kVga);
    std::vector<void*> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(VideoBuffer::alloc(kVga));
    for (void* b : blocks) VideoBuffer::release(b);
    const auto stats = VideoBuffer::poolStats();
    EXPECT_LE(stats.cachedBytes, 2 * kVga);
    EXPECT_GE(stats.cachedBlocks, 1u);
    size_t gone = 0;
    for (void* b : blocks) gone += unmapped(b, kVga) ? 1 : 0;
    EXPECT_EQ(gone, blocks.size() - stats.cachedBlocks);
    // The first released blocks are the kept ones.
    EXPECT_FALSE(unmapped(blocks[0], kVga));
}

TEST_F(VideoBufferPool, LoweringTheLimitAndTrimmingFreeCachedBlocks) {
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i) blocks.push_back(VideoBuffer::alloc(kVga));
    for (void* b : blocks) VideoBuffer::release(b);
    ASSERT_EQ(VideoBuffer::poolStats().cachedBlocks, 4u);

    VideoBuffer::setPoolLimit(2 * kVga);
    EXPECT_LE(VideoBuffer::poolStats().cachedBytes, 2 * kVga);
    VideoBuffer::trimPool();
    EXPECT_EQ(VideoBuffer::poolStats().cachedBytes, 0u);
    EXPECT_EQ(VideoBuffer::poolStats().limitBytes, 2 * kVga);
    for (void* b : blocks) EXPECT_TRUE(unmapped(b, kVga));
}

TEST_F(VideoBufferPool, LimitZeroDisablesPooling) {
    VideoBuffer::setPoolLimit(0);
    void* p = VideoBuffer::alloc(kVga);
    VideoBuffer::release(p);
    EXPECT_EQ(VideoBuffer::poolStats().cachedBlocks, 0u);
    EXPECT_TRUE(unmapped(p, kVga));
}

TEST_F(VideoBufferPool, ImpossibleSizesThrowBadAlloc) {
    EXPECT_THROW(VideoBuffer::alloc(std::numeric_limits<unsigned long>::max()), std::bad_alloc);
    EXPECT_THROW(VideoBuffer::alloc(std::numeric_limits<unsigned long>::max() - 32), std::bad_alloc);
    // Within the size classes but beyond any address space.
    EXPECT_THROW(VideoBuffer::alloc(1ul << 50), std::bad_alloc);
    EXPECT_THROW(Image<unsigned short>::create(std::numeric_limits<size_t>::max() / 2, 4), std::bad_alloc);
}

// The steady state of a pipeline: images of a frame are made and dropped over and
// over. Once the pool is warm no fresh page is touched.
TEST_F(VideoBufferPool, RecurringImagesTouchNoFreshPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory takes page faults of its own";
#endif
    auto frame = [] {
        std::vector<std::shared_ptr<Image<unsigned short>>> images;
        for (int i = 0; i < 6; ++i) {
            images.push_back(Image<unsigned short>::create(640, 480));
            std::memset(images.back()->data, i, images.back()->byteSize());
        }
        auto phase = Image<float>::create(640, 480);
        std::memset(phase->data, 0, phase->byteSize());
    };
    frame();
    const long before = minorFaults();
    for (int i = 0; i < 20; ++i) frame();
    // Without reuse this is over a thousand faults; a stray one from elsewhere in the
    // process (stack, test framework) is not the pool's.
    EXPECT_LT(minorFaults() - before, 10);
}

// Images made on one thread and dropped on another, as the streaming thread hands
// frames to the application: no block is handed out twice while in use.
TEST_F(VideoBufferPool, HandOverBetweenThreadsKeepsBlocksApart) {
    VideoBuffer::setPoolLimit(8 * kVga);
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<Image<unsigned short>>> queue;
    std::atomic<bool> corrupted{false};
    constexpr int kFrames = 400;

    auto check = [&](const Image<unsigned short>& img) {
        const unsigned short tag = img.data[0];
        for (size_t i = 0; i < img.pixelCount(); i += 97)
            if (img.data[i] != tag) corrupted = true;
    };
    std::thread producer([&] {
        for (int n = 0; n < kFrames; ++n) {
            auto img = Image<unsigned short>::create(160 + n % 3, 120);
            for (size_t i = 0; i < img->pixelCount(); ++i) img->data[i] = static_cast<unsigned short>(n);
            // A scratch image freed on this thread, competing for the same blocks.
            auto scratch = Image<unsigned short>::create(160, 120);
            std::memset(scratch->data, 0xFF, scratch->byteSize());
            check(*img);
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(std::move(img));
            ready.notify_one();
        }
    });
    int received = 0;
    while (received < kFrames) {
        std::shared_ptr<Image<unsigned short>> img;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] { return !queue.empty(); });
            img = std::move(queue.front());
            queue.pop_front();
        }
        EXPECT_EQ(img->data[0], static_cast<unsigned short>(received));
        check(*img);
        ++received;
    }
    producer.join();
    EXPECT_FALSE(corrupted);
    EXPECT_LE(VideoBuffer::poolStats().cachedBytes, 8 * kVga);
}

}  // namespace
