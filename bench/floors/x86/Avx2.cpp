/*
 * Builds the "avx2" floor table, which active() matches by name; the extern declaration gives the
 * const table external linkage.
 */
#include "floors/FloorLoops.h"

namespace bench::floors {

extern const Table kAvx2;
constinit const Table kAvx2 = floorLoops("avx2");

}  // namespace bench::floors
