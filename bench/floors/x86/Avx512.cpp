/*
 * Builds the "avx512" floor table, which active() matches by name; the extern declaration gives
 * the const table external linkage.
 */
#include "floors/FloorLoops.h"

namespace bench::floors {

extern const Table kAvx512;
constinit const Table kAvx512 = floorLoops("avx512");

}  // namespace bench::floors
