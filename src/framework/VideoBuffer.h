#pragma once
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

// The single place where pixel memory is obtained and returned, so a recycling
// pool can be put behind it without touching any stage.
struct VideoBuffer {
    // Throws std::bad_alloc when memory is exhausted.
    static void* alloc(unsigned long size);
    // Null is ignored.
    static void release(void* p);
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
    bool operator==(const VideoBufferAllocator<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const VideoBufferAllocator<U>&) const noexcept { return false; }
};
