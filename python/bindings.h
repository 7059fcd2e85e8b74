#pragma once
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace kova::python {

namespace py = pybind11;

// Routes the library's log messages into Python logging for the rest of the process.
void installLogBridge(py::module_& m);
void bindEnums(py::module_& m);
void bindCamera(py::module_& m);
// Point-cloud methods of TOFCam and TOFFrame; after bindCamera.
void bindPointCloud(py::module_& m);
void bindVirtualCamera(py::module_& m);
// Recorder, and the replay submodule.
void bindRecording(py::module_& m);

// A replay has delivered its last frame set; Python sees
// kova_tofcam_native.replay.EndOfRecording, a RuntimeError.
struct EndOfRecording : std::runtime_error {
    EndOfRecording() : std::runtime_error("End of recording") {}
};

// Closes every camera still alive; called without the interpreter lock at exit.
void closeAllCameras();

// Records the thread that imported the module: the one that later finalizes.
void noteMainThread();
// Takes the interpreter lock back after a call that ran without it. At exit the
// interpreter ends any other thread that does so by unwinding its stack, which must
// not cross C++ frames that cannot unwind (destructors, noexcept): such a thread parks
// instead, as newer interpreters do by themselves.
void reacquireGil(PyThreadState* state);
// After a call into the library: raises a signal that arrived meanwhile (Ctrl-C), or an
// exception a log handler raised that was not an ordinary error, in the caller's thread.
void raisePending();

// Runs `call` without the interpreter lock. The lock is taken back in plain code, not
// in a destructor, so an interpreter that ends this thread meanwhile can unwind it.
template <typename Call>
auto withoutGil(Call&& call) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
            std::forward<Call>(call)();
            reacquireGil(state);
        } else {
            auto result = std::forward<Call>(call)();
            reacquireGil(state);
            return result;
        }
    } catch (...) {
        reacquireGil(state);
        throw;
    }
}

}  // namespace kova::python
