/*
 * Picks the floor table whose name matches the pixel-kernel variant the library selected, and
 * falls back to the portable table built here.
 */
#include <cstring>

#include "floors/FloorLoops.h"
#include "kernels/PixelKernels.h"

namespace bench::floors {

#if defined(KOVA_KERNELS_X86)
extern const Table kAvx2;
extern const Table kAvx512;
#endif

namespace {
constexpr Table kPortable = floorLoops("portable");
}  // namespace

// Checks AVX-512 before AVX2; any other library name, and every non-x86 build, gets the portable
// table.
const Table& active() {
    const char* library = kova::kernels::active().name;
#if defined(KOVA_KERNELS_X86)
    if (std::strcmp(library, kAvx512.name) == 0) return kAvx512;
    if (std::strcmp(library, kAvx2.name) == 0) return kAvx2;
#endif
    (void)library;
    return kPortable;
}

}  // namespace bench::floors
