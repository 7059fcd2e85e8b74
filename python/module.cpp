/*
 * Builds the kova_tofcam_native module from its binding parts.
 */
#include "bindings.h"

PYBIND11_MODULE(kova_tofcam_native, m, pybind11::multiple_interpreters::not_supported()) {
    using namespace kova::python;
    m.doc() = "Python bindings for the libkovatofcam library";
    m.attr("__version__") = KOVA_VERSION_STRING;
    installLogBridge(m);
    bindEnums(m);
    bindCamera(m);
    // Must follow bindCamera, because it adds methods to the TOFFrame and TOFCam classes that
    // bindCamera registers.
    bindPointCloud(m);
    bindVirtualCamera(m);
    bindRecording(m);
}
