#pragma once
#include <array>
#include <cstddef>
#include <utility>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace kova_detail {

template <typename T, size_t>
Input<T> makeInput(StageBase* owner) {
    return Input<T>(owner);
}

template <typename T, size_t... I>
std::array<Input<T>, sizeof...(I)> makeInputs(StageBase* owner, std::index_sequence<I...>) {
    return {{makeInput<T, I>(owner)...}};
}

}  // namespace kova_detail

// N inputs of one type owned by `owner`, for stages with an array of like inputs.
template <typename T, size_t N>
std::array<Input<T>, N> makeInputs(StageBase* owner) {
    return kova_detail::makeInputs<T>(owner, std::make_index_sequence<N>{});
}

template <typename A, typename... B>
bool allSameSize(const Image<A>& first, const Image<B>&... rest) {
    return (sameSize(first, rest) && ...);
}

// Refuses runs whose images differ in size, so no stage reads past a smaller
// image. The first refused run of a series is logged; a good run re-arms it, so a
// persistent mismatch does not flood the log at frame rate.
class SizeGuard {
public:
    bool accept(const StageBase& stage, bool same) {
        if (same) {
            reported = false;
            return true;
        }
        if (!reported) {
            KOVA_LOGE("%s: input images differ in size, frame dropped", stage.getName());
            reported = true;
        }
        return false;
    }

private:
    bool reported = false;
};

// The one check for a run's images: all of them delivered. Missing images cannot come
// through a connected graph; stages guard anyway rather than crash.
template <typename... P>
bool allPresent(const P&... images) {
    return (static_cast<bool>(images) && ...);
}

template <typename P, size_t N>
bool allPresent(const std::array<P, N>& images) {
    for (const auto& img : images) {
        if (!img) return false;
    }
    return true;
}

// Logged once per run that lacks an image; cannot happen through a connected graph.
inline int missingInput(const StageBase& stage) {
    KOVA_LOGE("%s: missing input image", stage.getName());
    return kova::status::kInvalid;
}
