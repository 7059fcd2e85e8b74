#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kova::rec {

// Leaves grown elements uninitialised: a message buffer is resized for the pixels that
// are copied in right after, so zeroing them first would be a wasted pass.
template <typename T>
struct NoInitAllocator : std::allocator<T> {
    using std::allocator<T>::allocator;
    template <typename U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// An encoded message, or any record being built.
using Bytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

}  // namespace kova::rec
