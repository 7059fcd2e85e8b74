/*
 * Reports the version string fixed when the library was built.
 */
#include "kova/Types.h"

namespace kova {
const char* versionString() { return KOVA_VERSION_STRING; }
}  // namespace kova
