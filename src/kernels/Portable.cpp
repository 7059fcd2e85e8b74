// The loops as the target's baseline compiles them (SSE2 on x86-64, NEON on Arm).
#include "kernels/Loops.h"
#include "kernels/Variants.h"

namespace kova::kernels {

constinit const Table kPortable = portableLoops("portable");

}  // namespace kova::kernels
