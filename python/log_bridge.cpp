#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bindings.h"
#include "framework/platform/logging.h"

namespace kova::python {
namespace {

using tpx::platform::LogLevel;

// The interpreter's main thread: the one that runs the exit hooks and finalizes.
unsigned long g_mainThread = 0;

// An exception a log handler raised that is not an ordinary error (SystemExit, say),
// kept for the next call that returns into Python. Guarded by the interpreter lock.
PyObject* g_pending = nullptr;

// Set at interpreter exit: from then on messages are dropped, and threads other than
// the main one that come back for the lock park instead.
std::atomic<bool> g_exiting{false};
// Threads that passed that check and may still be waiting for the lock.
std::atomic<int> g_inFlight{0};

bool interpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Counts the caller in as on its way to the lock, unless the interpreter is exiting:
// taking the lock while it finalizes would end this thread by unwinding its stack.
// The exit hook lets every thread counted in through before finalizing starts.
bool enterInterpreter() {
    g_inFlight.fetch_add(1);
    if (g_exiting.load() || interpreterFinalizing()) {
        g_inFlight.fetch_sub(1);
        return false;
    }
    return true;
}

const char* methodFor(LogLevel level) {
    switch (level) {
        case tpx::platform::ERROR: return "error";
        case tpx::platform::WARNING: return "warning";
        case tpx::platform::DEBUG: return "debug";
        default: return "info";
    }
}

// Callers log and then report strerror(errno) of the call that failed, so the
// interpreter must not leave its own errno behind.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

void forwardToPython(LogLevel level, const char* format, va_list args) {
    KeepErrno keepErrno;
    char text[1024];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;

    if (!Py_IsInitialized()) return;
    if (!enterInterpreter()) return;
    struct Leave {
        ~Leave() { g_inFlight.fetch_sub(1); }
    } leave;

    py::gil_scoped_acquire gil;
    // Nothing may propagate from here: the caller is library code, often the
    // streaming thread, and a failing handler must not take the camera down.
    try {
        // A cut can split a multi-byte character; replace it rather than lose the message.
        py::object message =
            py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace"));
        if (!message) throw py::error_already_set();
        py::object logger = py::module_::import("logging").attr("getLogger")("kova_tofcam_native");
        logger.attr(methodFor(level))(message);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception)) {
            // A faulty handler must not take the camera down: report it and go on.
            e.discard_as_unraisable("kova_tofcam_native log bridge");
        } else if (e.matches(PyExc_KeyboardInterrupt)) {
            // Ctrl-C arrived while a handler ran: hand it back to the interpreter, which
            // raises it in the main thread at its next chance.
            PyErr_SetInterrupt();
        } else if (!g_pending) {
            g_pending = e.value().inc_ref().ptr();
        }
    } catch (abi::__forced_unwind&) {
        throw;  // thread exit must run to its end
    } catch (...) {
        // A C++ error inside pybind11 (e.g. bad_alloc); nothing sensible left to report to.
    }
}

void onInterpreterExit() {
    g_exiting.store(true);
    withoutGil([] {
        // Let messages and threads that are already waiting for the lock through,
        // bounded so a stuck handler cannot hold up the exit.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (g_inFlight.load() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A stream left running would outlive the interpreter and the library's statics.
        closeAllCameras();
    });
}

}  // namespace

void noteMainThread() {
    g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

void reacquireGil(PyThreadState* state) {
    if (PyThread_get_thread_ident() == g_mainThread) {
        PyEval_RestoreThread(state);
        return;
    }
    if (!enterInterpreter()) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(state);
    g_inFlight.fetch_sub(1);
}

void raisePending() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (g_pending) {
        PyObject* pending = g_pending;
        g_pending = nullptr;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(pending)), pending);
        Py_DECREF(pending);
        throw py::error_already_set();
    }
}

void installLogBridge(py::module_& m) {
    noteMainThread();
    m.attr("logger") = py::module_::import("logging").attr("getLogger")("kova_tofcam_native");
    tpx::platform::register_log_function(&forwardToPython);

    static bool exitHookRegistered = false;
    if (!exitHookRegistered) {
        py::module_::import("atexit").attr("register")(py::cpp_function(&onInterpreterExit));
        exitHookRegistered = true;
    }
}

}  // namespace kova::python
