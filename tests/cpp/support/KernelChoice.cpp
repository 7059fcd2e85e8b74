// Linked into every test executable: KOVA_KERNELS=<name> runs the tests with that
// table of per-pixel kernels instead of the best one, so CTest can run the pixel-stage
// tests once per variant. The library itself reads no environment.
#include <cstdio>
#include <cstdlib>

#include "kernels/PixelKernels.h"

namespace {

[[maybe_unused]] const bool kChosen = [] {
    const char* wanted = std::getenv("KOVA_KERNELS");
    if (!wanted || !*wanted) return false;
    if (kova::kernels::use(wanted)) return true;
    // Runs the tests on the best kernels; the variant test says why it skips.
    std::fprintf(stderr, "KOVA_KERNELS=%s: this CPU cannot run these kernels\n", wanted);
    return false;
}();

}  // namespace
