#pragma once
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "framework/VideoBuffer.h"

struct ImageBase {
    virtual ~ImageBase() = default;
};

// A pixel that is a phase; the scale is set by the stage that produces it.
template <typename T>
struct PhaseType {
    T value;
};
static_assert(sizeof(PhaseType<unsigned short>) == 2);

// width x height pixels in one row-major buffer without gaps. The pixel buffer is
// not cleared: a stage writes every pixel of an image it creates.
template <typename T>
struct Image : ImageBase {
    size_t width;
    size_t height;
    T* data;

    Image(size_t w, size_t h) : width(w), height(h), data(allocatePixels(w, h)) {}
    ~Image() override { VideoBuffer::release(data); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    size_t pixelCount() const { return width * height; }
    size_t byteSize() const { return width * height * sizeof(T); }

    // One allocation for the image and its reference count, one for the pixels.
    static std::shared_ptr<Image<T>> create(size_t w, size_t h) {
        return std::allocate_shared<Image<T>>(VideoBufferAllocator<Image<T>>(), w, h);
    }

private:
    static T* allocatePixels(size_t w, size_t h) {
        if (w != 0 && h > std::numeric_limits<size_t>::max() / w / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(VideoBuffer::alloc(w * h * sizeof(T)));
    }
};

template <typename T>
using ImagePtr = std::shared_ptr<Image<T>>;

template <typename A, typename B>
inline bool sameSize(const Image<A>& a, const Image<B>& b) {
    return a.width == b.width && a.height == b.height;
}
