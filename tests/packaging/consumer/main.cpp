// Built against an installed copy of the library, outside the source tree.
#include <kova/Logging.h>
#include <kova/TOFCam.h>

int main() {
    tpx::platform::logging_impl(tpx::platform::INFO, "kova %s found through find_package", kova::versionString());
    return 0;
}
