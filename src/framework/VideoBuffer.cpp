#include "framework/VideoBuffer.h"

#include <cstdlib>

void* VideoBuffer::alloc(unsigned long size) {
    // 64-byte alignment keeps vector loads on whole cache lines.
    const unsigned long rounded = (size + 63u) & ~static_cast<unsigned long>(63u);
    if (rounded < size) throw std::bad_alloc();
    void* p = std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
    if (!p) throw std::bad_alloc();
    return p;
}

void VideoBuffer::release(void* p) { std::free(p); }
