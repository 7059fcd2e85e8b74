#pragma once
#include <exception>
#include <new>

#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace kova_detail {

// Public calls and the streaming thread never let an exception escape: anything
// thrown below them becomes an error code (-12 out of memory, -5 otherwise), logged.
template <typename F>
int guarded(const char* what, F&& f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        KOVA_LOGE("Out of memory in %s", what);
        return kova::status::kNoMemory;
    } catch (const std::exception& e) {
        KOVA_LOGE("Unexpected error in %s: %s", what, e.what());
        return kova::status::kIo;
    } catch (...) {
        KOVA_LOGE("Unexpected error in %s", what);
        return kova::status::kIo;
    }
}

}  // namespace kova_detail
