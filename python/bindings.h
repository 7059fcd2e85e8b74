#pragma once
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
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

// Records the interpreter's main thread, the one that later finalizes.
void noteMainThread();
// Takes the interpreter lock back after a call that ran without it. At exit the
// interpreter ends any other thread that does so by unwinding its stack, which must
// not cross C++ frames that cannot unwind (destructors, noexcept): once the module's
// exit hook has run, such a thread parks instead, as newer interpreters do by themselves.
void reacquireGil(PyThreadState* state);
// After a call into the library: raises a signal that arrived meanwhile (Ctrl-C), or an
// exception a log handler raised that was not an ordinary error, in the caller's thread.
void raisePending();

// Runs `call` without the interpreter lock, for every call that may wait for the
// library. The lock is taken back by reacquireGil in plain code, never in a destructor.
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

// As withoutGil, for code that may run with or without the lock: deleters, which the
// garbage collector calls with it and library threads without.
template <typename Call>
void withoutGilIfHeld(Call&& call) noexcept {
    if (PyGILState_Check()) {
        withoutGil(std::forward<Call>(call));
    } else {
        std::forward<Call>(call)();
    }
}

// Counts the calls that use an object without the interpreter lock, so that the
// thread that destroys it can first wait for them.
class CallGate {
public:
    // Runs `call` counted in and without the interpreter lock.
    template <typename Call>
    auto run(Call&& call) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
        }
        return withoutGil([&] {
            // Counted out before the lock is taken back: a thread that parks at exit
            // must not hold up the destroying one.
            struct Leave {
                CallGate& gate;
                ~Leave() {
                    std::lock_guard<std::mutex> lock(gate.mutex_);
                    if (--gate.calls_ == 0) gate.idle_.notify_all();
                }
            } leave{*this};
            return std::forward<Call>(call)();
        });
    }

    // Without the interpreter lock, once nothing can start a new call.
    void waitIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return calls_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int calls_ = 0;
};

// Deletes an object whose destructor may join a thread that logs.
struct ReleasingDelete {
    template <typename T>
    void operator()(T* object) const noexcept {
        withoutGilIfHeld([object] { delete object; });
    }
};

// A file system path argument, taken as Python's open() takes one: str, bytes or
// os.PathLike. A NUL inside is refused with open()'s ValueError, as the library's C
// strings would cut the name there and use another file.
struct FsPath {
    std::string value;
};

}  // namespace kova::python

namespace pybind11::detail {

template <>
struct type_caster<kova::python::FsPath> {
    PYBIND11_TYPE_CASTER(kova::python::FsPath, io_name("str | bytes | os.PathLike", "str"));

    bool load(handle src, bool) {
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !hasattr(src, "__fspath__")) return false;
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(src.ptr(), &encoded)) throw error_already_set();
        const auto bytes = reinterpret_steal<object>(encoded);
        value.value.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
        return true;
    }

    static handle cast(const kova::python::FsPath& path, return_value_policy, handle) {
        return PyUnicode_DecodeFSDefaultAndSize(path.value.data(), static_cast<Py_ssize_t>(path.value.size()));
    }
};

}  // namespace pybind11::detail
