#pragma once
#include <pybind11/pybind11.h>

namespace kova::python {

namespace py = pybind11;

// Routes the library's log messages into Python logging for the rest of the process.
void installLogBridge(py::module_& m);
void bindEnums(py::module_& m);
void bindCamera(py::module_& m);
void bindVirtualCamera(py::module_& m);
// Recorder, and the replay submodule.
void bindRecording(py::module_& m);

// Closes every camera still alive; called without the interpreter lock at exit.
void closeAllCameras();

}  // namespace kova::python
