// Compiled with -mavx2 (cmake/KovaKernels.cmake).
#include "kernels/Loops.h"
#include "kernels/Variants.h"

namespace kova::kernels {

constinit const Table kAvx2 = portableLoops("avx2");

}  // namespace kova::kernels
