// The loops as the target's baseline compiles them (SSE2 on x86-64, NEON on Arm).
#include "kernels/Loops.h"
#include "kernels/Variants.h"

namespace kova::kernels {

constinit const Table kPortable = portableLoops("portable");

void mapPhase(const u16* __restrict in, const u16* __restrict map, u16* __restrict out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = map[in[i]];
}

}  // namespace kova::kernels
