#include <pybind11/pybind11.h>

#include "framework/platform/logging.h"
#include "kova/Types.h"

namespace py = pybind11;

PYBIND11_MODULE(kova_tofcam_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Python bindings for the libkovatofcam library";
    m.attr("__version__") = KOVA_VERSION_STRING;
}
