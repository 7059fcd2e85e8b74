#pragma once
// The tables of the variant files. Which files exist is decided by the build alone
// (cmake/KovaKernels.cmake), which defines KOVA_KERNELS_X86 or KOVA_KERNELS_ARM64 for
// the target's architecture and nothing on others, for every build flavour alike.
#include "kernels/PixelKernels.h"

namespace kova::kernels {

extern const Table kPortable;
#if defined(KOVA_KERNELS_X86)
extern const Table kAvx2;
extern const Table kAvx512;
#elif defined(KOVA_KERNELS_ARM64)
extern const Table kNeon;
#endif

}  // namespace kova::kernels
