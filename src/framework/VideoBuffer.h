#pragma once
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

// The single place where pixel memory is obtained and returned. Released blocks
// are kept in a pool by size class and handed out again, so a running pipeline
// allocates without touching fresh pages. The pool is bounded: a block released
// while the pool already holds its limit goes back to the operating system.
// alloc and release may be called from any thread.
struct VideoBuffer {
    // At least `size` bytes, 64-byte aligned, contents undefined. Throws
    // std::bad_alloc when memory is exhausted.
    static void* alloc(unsigned long size);
    // Null is ignored.
    static void release(void* p);

    struct PoolStats {
        size_t cachedBytes;  // held in the pool for reuse
        size_t cachedBlocks;
        size_t limitBytes;
    };
    static PoolStats poolStats();
    // Bytes the pool may hold for reuse; blocks beyond a new, lower limit are freed.
    static void setPoolLimit(size_t bytes);
    // Frees every block the pool holds.
    static void trimPool();
};

template <typename T>
struct VideoBufferAllocator {
    using value_type = T;

    VideoBufferAllocator() noexcept = default;
    template <typename U>
    VideoBufferAllocator(const VideoBufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(VideoBuffer::alloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { VideoBuffer::release(p); }

    template <typename U>
    bool operator==(const VideoBufferAllocator<U>&) const noexcept {
        return true;
    }
    template <typename U>
    bool operator!=(const VideoBufferAllocator<U>&) const noexcept {
        return false;
    }
};
