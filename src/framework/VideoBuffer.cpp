#include "framework/VideoBuffer.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>

// Blocks waiting in the pool are poisoned, so the address sanitizer still catches
// a use after release.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KOVA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KOVA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KOVA_POISON(p, n) ((void)(p), (void)(n))
#define KOVA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Every block starts with this header; the caller's bytes follow at kHeader, which
// keeps them 64-byte aligned (whole cache lines for vector loads).
struct Header {
    size_t capacity;  // bytes of the whole block, header included: its size class
    size_t index;     // of the size class
    Header* next;     // while in the pool
};
constexpr size_t kHeader = 64;
static_assert(sizeof(Header) <= kHeader);

// Blocks this large are mapped on their own, so freeing one returns it to the
// system at once instead of leaving it to the heap's trimming.
constexpr size_t kMapThreshold = 64 * 1024;
constexpr size_t kDefaultLimit = 64 * 1024 * 1024;
constexpr size_t kClasses = 4 * 64;
constexpr size_t kLargest = size_t{1} << 60;

// Powers of two up to 4 KiB, then four classes per power of two, so a block is at
// most a quarter larger than asked for. Index 4 * log2 for the powers of two.
size_t sizeClass(size_t total, size_t& index) {
    if (total <= 4096) {
        const size_t capacity = std::bit_ceil(total < 64 ? size_t{64} : total);
        index = 4 * static_cast<size_t>(std::countr_zero(capacity));
        return capacity;
    }
    const auto k = static_cast<size_t>(std::bit_width(total - 1) - 1);  // 2^k < total <= 2^(k+1)
    const size_t step = size_t{1} << (k - 2);
    const size_t steps = (total + step - 1) / step;  // 5 to 8
    index = 4 * k + (steps - 4);
    return steps * step;
}

void* obtain(size_t capacity) {
    if (capacity >= kMapThreshold) {
        void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    return std::aligned_alloc(kHeader, capacity);
}

void giveBack(Header* h) {
    const size_t capacity = h->capacity;
    KOVA_UNPOISON(h, capacity);
    if (capacity >= kMapThreshold)
        munmap(h, capacity);
    else
        std::free(h);
}

class Pool {
public:
    Header* take(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        Header* h = free_[index];
        if (h) {
            free_[index] = h->next;
            cachedBytes_ -= h->capacity;
            --cachedBlocks_;
        }
        return h;
    }

    // False when the pool is full; the caller frees the block then.
    bool keep(Header* h) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cachedBytes_ > limit_ || h->capacity > limit_ - cachedBytes_) return false;
        h->next = free_[h->index];
        free_[h->index] = h;
        cachedBytes_ += h->capacity;
        ++cachedBlocks_;
        // The header stays readable: the leak checker follows the list through it.
        KOVA_POISON(reinterpret_cast<unsigned char*>(h) + kHeader, h->capacity - kHeader);
        return true;
    }

    VideoBuffer::PoolStats stats() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {cachedBytes_, cachedBlocks_, limit_};
    }

    // Sets the limit and frees blocks, largest classes first, until the pool is within it.
    void shrink(size_t limit) {
        Header* excess = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            limit_ = limit;
            for (size_t i = kClasses; i-- > 0 && cachedBytes_ > limit_;) {
                while (free_[i] && cachedBytes_ > limit_) {
                    Header* h = free_[i];
                    free_[i] = h->next;
                    cachedBytes_ -= h->capacity;
                    --cachedBlocks_;
                    h->next = excess;
                    excess = h;
                }
            }
        }
        // Unmapping takes time; not under the lock.
        while (excess) {
            Header* next = excess->next;
            giveBack(excess);
            excess = next;
        }
    }

private:
    std::mutex mutex_;
    Header* free_[kClasses] = {};
    size_t cachedBytes_ = 0;
    size_t cachedBlocks_ = 0;
    size_t limit_ = kDefaultLimit;
};

// Never destroyed: images may still be released while static objects go away.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

}  // namespace

void* VideoBuffer::alloc(unsigned long size) {
    if (size > kLargest) throw std::bad_alloc();
    size_t index = 0;
    const size_t capacity = sizeClass(size + kHeader, index);
    Header* h = pool().take(index);
    if (!h) {
        h = static_cast<Header*>(obtain(capacity));
        if (!h) throw std::bad_alloc();
        h->capacity = capacity;
        h->index = index;
    }
    unsigned char* p = reinterpret_cast<unsigned char*>(h) + kHeader;
    // The slack of the size class stays poisoned, so reading past the end is caught.
    KOVA_UNPOISON(h, kHeader + size);
    KOVA_POISON(p + size, capacity - kHeader - size);
    return p;
}

void VideoBuffer::release(void* p) {
    if (!p) return;
    auto* h = reinterpret_cast<Header*>(static_cast<unsigned char*>(p) - kHeader);
    if (!pool().keep(h)) giveBack(h);
}

VideoBuffer::PoolStats VideoBuffer::poolStats() { return pool().stats(); }

void VideoBuffer::setPoolLimit(size_t bytes) { pool().shrink(bytes); }

void VideoBuffer::trimPool() {
    const size_t limit = pool().stats().limitBytes;
    pool().shrink(0);
    pool().shrink(limit);
}
