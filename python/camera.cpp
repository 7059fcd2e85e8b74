/*
 * Exposes the camera library to Python through pybind11: read-only info types, frames whose images
 * come out as numpy arrays, and a TOFCam class. Each TOFCam is registered in g_cameras with the
 * sensor model it was built for. getCameraInfo and getTemperature read that model back from there,
 * and closeAllCameras reaches every live camera through it at interpreter exit. Camera calls run
 * with the interpreter lock released via withoutGil. Every library status code goes through check,
 * which raises pending interrupts first and then turns nonzero codes into Python exceptions. Frame
 * images are copied, so arrays stay valid after the frame is freed.
 */
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "kova/CameraInfo.h"
#include "kova/ReplayCamera.h"
#include "kova/TOFCam.h"
#include "kova/TOFFrame.h"

namespace kova::python {
namespace {

// Cameras alive in Python, so that interpreter exit can stop their streams, with
// the model each was made for. Taken without the interpreter lock only: exit holds it
// while cameras close.
std::mutex g_camerasMutex;
// Keyed by raw pointer. An entry is added when a camera is constructed and erased by CameraDeleter
// before the camera is deleted, so every key here names a live camera.
std::unordered_map<TOFCam*, TOFSensor> g_cameras;

void trackCamera(TOFCam* cam, TOFSensor sensor) {
    std::lock_guard<std::mutex> lock(g_camerasMutex);
    // operator[] overwrites, so a new camera allocated at a freed address simply replaces the old
    // entry's model.
    g_cameras[cam] = sensor;
}

TOFSensor sensorOf(TOFCam* cam) {
    std::lock_guard<std::mutex> lock(g_camerasMutex);
    const auto it = g_cameras.find(cam);
    // A camera missing from the map yields autodetect, leaving the choice of chip to the library
    // call that receives it.
    return it == g_cameras.end() ? TOFSensor::autodetect : it->second;
}

// Anything but kova310 maps to "kova320", autodetect included.
const char* modelName(TOFSensor sensor) { return sensor == TOFSensor::kova310 ? "kova310" : "kova320"; }

// Destroying a camera joins its streaming thread, which needs the interpreter
// lock to log; so the lock is let go while the camera is torn down, also when
// the garbage collector is the one destroying it.
struct CameraDeleter {
    // Runs from the holder's destructor, possibly during garbage collection, so nothing may escape
    // it.
    void operator()(TOFCam* cam) const noexcept {
        withoutGilIfHeld([cam] {
            {
                std::lock_guard<std::mutex> lock(g_camerasMutex);
                // Erased before the delete and under the same mutex that closeAllCameras holds
                // while closing, so that loop cannot reach a camera that is being destroyed.
                g_cameras.erase(cam);
            }
            delete cam;
        });
    }
};

using CameraHolder = std::unique_ptr<TOFCam, CameraDeleter>;

// Builds the message from the prefix and the code. For example, prefix "Failed to open camera
// (error code: " with code -5 gives "Failed to open camera (error code: -5)". Zero means success.
void check(int code, const char* prefix) {
    // Ctrl-C while the call ran wins over its result, whatever that was.
    raisePending();
    if (code == 0) return;
    // A distinct exception type lets Python code stop at the end of a recording without parsing a
    // message.
    if (code == kEndOfRecording) throw EndOfRecording();
    std::string message = prefix;
    message += std::to_string(code);
    message += ")";
    throw std::runtime_error(message);
}

// pybind11's own int conversion, with the message of its release builds in every
// build so that callers can rely on it.
int controlValue(const py::object& value) {
    // convert=true also accepts int subclasses such as AcquisitionMode members, which are
    // registered as enum.IntEnum. Floats, strings and plain Enum members fail to load and raise
    // cast_error before the camera is called.
    py::detail::make_caster<int> caster;
    if (!caster.load(value, true)) {
        std::string message = "Unable to cast Python instance of type ";
        message += py::str(py::type::handle_of(value)).cast<std::string>();
        message += " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)";
        throw py::cast_error(message);
    }
    return py::detail::cast_op<int>(caster);
}

// Copies height*width contiguous elements in row order into a new (height, width) array. This
// assumes the frame's buffer has no row padding. For example, a 240x320 uint16 image copies 153600
// bytes.
template <typename T>
py::array copyImage(const T* pixels, const TOFFrame& frame) {
    const size_t height = frame.getHeight();
    const size_t width = frame.getWidth();
    py::array_t<T> array({height, width});
    // An empty frame skips the copy and still returns a correctly shaped empty array.
    if (height * width != 0) std::memcpy(array.mutable_data(), pixels, height * width * sizeof(T));
    return array;
}

// Dispatches on type. Only DCS uses index, while every other type always reads channel 0. PHASE is
// read as float and the rest as uint16, which sets the numpy dtype. A null data pointer becomes a
// RuntimeError naming the missing image.
py::array frameImage(const TOFFrame& frame, FrameType type, uint8_t index) {
    auto need = [](const void* pixels, std::string message) {
        if (!pixels) throw std::runtime_error(message);
    };
    switch (type) {
        case FrameType::DCS: {
            const uint16_t* p = frame.getData<uint16_t>(FrameType::DCS, index);
            need(p, "DCS data not available for index " + std::to_string(index));
            return copyImage(p, frame);
        }
        case FrameType::AMPLITUDE: {
            const uint16_t* p = frame.getData<uint16_t>(FrameType::AMPLITUDE, 0);
            need(p, "Amplitude data not available");
            return copyImage(p, frame);
        }
        case FrameType::DISTANCE: {
            const uint16_t* p = frame.getData<uint16_t>(FrameType::DISTANCE, 0);
            need(p, "Distance data not available");
            return copyImage(p, frame);
        }
        case FrameType::GRAYSCALE: {
            const uint16_t* p = frame.getData<uint16_t>(FrameType::GRAYSCALE, 0);
            need(p, "Grayscale data not available DEBUG!!");
            return copyImage(p, frame);
        }
        case FrameType::PHASE: {
            const float* p = frame.getData<float>(FrameType::PHASE, 0);
            need(p, "Phase data not available");
            return copyImage(p, frame);
        }
    }
    // Reached only for a FrameType value outside the five handled cases.
    throw std::runtime_error("Unsupported frame type");
}

}  // namespace

// Holds the registry mutex while closing each camera. Entries stay in place, and cameras leave the
// map only when they are destroyed.
void closeAllCameras() {
    std::lock_guard<std::mutex> lock(g_camerasMutex);
    for (auto& entry : g_cameras) entry.first->close();
}

void bindCamera(py::module_& m) {
    // Every field is exposed read-only. Model is derived through modelName, so the sensor enum is
    // never exposed directly.
    py::class_<CameraInfo>(m, "CameraInfo", "What the library can tell about a camera without opening it.")
        .def_property_readonly(
            "model", [](const CameraInfo& info) { return std::string(modelName(info.sensor)); },
            "The chip found: \"kova320\" or \"kova310\".")
        .def_readonly("videoDevice", &CameraInfo::videoDevice, "The chip's video device node.")
        .def_readonly("driverVersion", &CameraInfo::driverVersion,
                      "The driver's version text; empty when the driver is not loaded.")
        .def_readonly("calibrationDir", &CameraInfo::calibrationDir,
                      "Directory of the loaded phase calibration; empty when there is none.")
        .def_readonly("calibratedFrequencies", &CameraInfo::calibratedFrequencies,
                      "Calibrated modulation frequencies in Hz, ascending.")
        .def_readonly("hasTemperatureSensor", &CameraInfo::hasTemperatureSensor,
                      "False when the chip has no temperature sensor and 25 deg C is assumed.")
        .def_readonly("temperature", &CameraInfo::temperature, "Chip temperature in deg C.");

    // Plain read-only view of one control's description as returned by describeControls.
    py::class_<ControlInfo>(m, "ControlInfo", "What a control means and which values it takes.")
        .def_readonly("control", &ControlInfo::id, "The control (TOFControl).")
        .def_readonly("name", &ControlInfo::name, "The control's name.")
        .def_readonly("type", &ControlInfo::type, "The kind of value (ControlType).")
        .def_readonly("minimum", &ControlInfo::minimum, "Smallest value kept as given.")
        .def_readonly("maximum", &ControlInfo::maximum, "Largest value kept as given.")
        .def_readonly("step", &ControlInfo::step, "Distance between neighbouring values.")
        .def_readonly("defaultValue", &ControlInfo::defaultValue, "The value a freshly opened camera reports.")
        .def_readonly("unit", &ControlInfo::unit, "Unit of the value; empty for counts, steps and switches.")
        .def_readonly("description", &ControlInfo::description, "What the control does.")
        .def_readonly("modes", &ControlInfo::modes, "The acquisition modes that accept the control.")
        .def_readonly("calibratedFrequencies", &ControlInfo::calibratedFrequencies,
                      "For MODULATION_FREQUENCY_HZ: the frequencies with calibration data, in Hz ascending.")
        .def("__repr__", [](const ControlInfo& info) {
            // A control named X with range 0..100 prints as <ControlInfo X 0..100>.
            return "<ControlInfo " + info.name + " " + std::to_string(info.minimum) + ".." +
                   std::to_string(info.maximum) + ">";
        });

    // Module-level variant that needs no camera. It keeps the interpreter lock, unlike the TOFCam
    // method of the same name.
    m.def(
        "describeControls",
        [] {
            std::vector<ControlInfo> controls;
            check(describeControls(controls), "Failed to describe controls (error code: ");
            return controls;
        },
        "Describe every control as the library knows it, without a camera.\n\n"
        ":returns: list of ControlInfo, by control number.");

    py::class_<TOFMetadata>(m, "TOFMetadata", "Metadata associated with a captured TOF frame.")
        .def_readonly("frameNumber", &TOFMetadata::frameNumber, "Sequential frame number since stream start.")
        .def_readonly("timestamp", &TOFMetadata::timestamp, "Frame timestamp in milliseconds since the Unix epoch.");

    // Frames reach Python only through captureFrame, which hands over ownership. get and
    // getPointCloud read from the frame without changing it.
    py::class_<TOFFrame>(m, "TOFFrame", "A single captured TOF frame. Holds image data and metadata.")
        .def_property_readonly("width", &TOFFrame::getWidth, "Image width in pixels.")
        .def_property_readonly("height", &TOFFrame::getHeight, "Image height in pixels.")
        .def("getMetadata", &TOFFrame::getMetadata, "Return the TOFMetadata for this frame.")
        .def("get", &frameImage, py::arg("type"), py::arg("index") = 0,
             "Return a 2D numpy array for the requested frame type.\n\n"
             ":param type: FrameType selector (DCS, AMPLITUDE, DISTANCE, PHASE).\n"
             ":param index: DCS channel index (only used for FrameType.DCS).\n"
             ":returns: numpy.ndarray of shape (height, width). dtype is uint16 for DCS/AMPLITUDE/DISTANCE, "
             "float32 for PHASE.\n"
             ":raises RuntimeError: if the requested data is not available in the current acquisition mode.");

    // CameraHolder makes Python-owned cameras die through CameraDeleter, so destruction releases
    // the interpreter lock and untracks the camera.
    py::class_<TOFCam, CameraHolder>(m, "TOFCam", "Interface for controlling an KOVA TOF camera module.")
        .def(py::init([](TOFSensor sensor) {
                 // Construction runs without the interpreter lock. The camera is tracked before
                 // Python can see it, so closeAllCameras covers it from the start.
                 return withoutGil([sensor] {
                     CameraHolder cam(new TOFCam(sensor));
                     trackCamera(cam.get(), sensor);
                     return cam;
                 });
             }),
             py::arg("sensor") = TOFSensor::autodetect,
             "Initialize the TOFCam.\n\n:param sensor: Sensor model to connect to (default: autodetect).")
        // open() and close() may join a streaming thread that wants the lock to log.
        .def(
            "open",
            [](TOFCam& cam) { check(withoutGil([&] { return cam.open(); }), "Failed to open camera (error code: "); },
            "Open the connection to the camera. Must be called before any other method.")
        .def(
            "close",
            [](TOFCam& cam) { check(withoutGil([&] { return cam.close(); }), "Failed to close camera (error code: "); },
            "Close the connection to the camera and release all resources.")
        .def(
            "startStream",
            [](TOFCam& cam) {
                // Released lock as for open and close, because starting or stopping the stream
                // touches the streaming thread.
                check(withoutGil([&] { return cam.startStream(); }), "Failed to start stream (error code: ");
            },
            "Start continuous frame acquisition. Enables the maximum frame rate.")
        .def(
            "stopStream",
            [](TOFCam& cam) {
                check(withoutGil([&] { return cam.stopStream(); }), "Failed to stop stream (error code: ");
            },
            "Stop continuous frame acquisition.")
        .def(
            "captureFrame",
            [](TOFCam& cam) {
                // Filled by captureFrame. If check throws, the unique_ptr frees any frame it
                // received. On success Python takes ownership.
                std::unique_ptr<TOFFrame> frame;
                check(withoutGil([&] { return cam.captureFrame(frame); }), "Failed to capture frame (error code: ");
                return frame;
            },
            "Capture the next frame.\n\n"
            "If streaming is active, retrieves the latest frame from the stream.\n"
            "If streaming is not active, triggers a single-shot capture.\n\n"
            ":returns: TOFFrame instance containing the captured data.")
        .def(
            "setControl",
            [](TOFCam& cam, ControlID control, const py::object& value) {
                // Converted with the lock held; a refused value never reaches the camera.
                const int v = controlValue(value);
                // v was converted before the lock was released, because controlValue needs the
                // lock to touch the Python object.
                check(withoutGil([&] { return cam.setControl(control, v); }),
                      "Failed to set control value (error code: ");
            },
            py::arg("control"), py::arg("value"),
            "Set a camera control parameter.\n\n"
            ":param control: TOFControl identifier.\n"
            ":param value: Integer value or enum (e.g. AcquisitionMode) to set.")
        .def(
            "getControl",
            [](TOFCam& cam, ControlID control) {
                // Returned only if check did not throw, so a failed call never hands back this
                // zero.
                int value = 0;
                // Without the lock: the call may wait for another thread's control change,
                // whose streaming thread may want the lock to log.
                check(withoutGil([&] { return cam.getControl(control, value); }),
                      "Failed to get control value (error code: ");
                return value;
            },
            py::arg("control"),
            "Get the current value of a camera control parameter.\n\n"
            ":param control: TOFControl identifier.\n"
            ":returns: Current integer value of the control.")
        .def(
            "describeControls",
            [](TOFCam& cam) {
                std::vector<ControlInfo> controls;
                check(withoutGil([&] { return cam.describeControls(controls); }),
                      "Failed to describe controls (error code: ");
                return controls;
            },
            "Describe every control: range, default, unit, meaning and the modes that accept it; works before "
            "open().\n\n"
            ":returns: list of ControlInfo, by control number.")
        .def(
            "getCameraInfo",
            [](TOFCam& cam) {
                CameraInfo info;
                // Uses the model the camera was constructed with rather than asking the open
                // camera, which is why this works before open().
                check(withoutGil([&] { return getCameraInfo(sensorOf(&cam), info); }),
                      "Failed to get camera info (error code: ");
                return info;
            },
            "Describe the camera (chip, driver, calibration, temperature); works before open().\n\n"
            ":returns: CameraInfo instance.")
        .def(
            "getTemperature",
            [](TOFCam& cam) {
                float celsius = 0.0f;
                // Takes its model from the registry in the same way, so a camera created with
                // autodetect passes autodetect on.
                check(withoutGil([&] { return readChipTemperature(sensorOf(&cam), celsius); }),
                      "Failed to read temperature (error code: ");
                return celsius;
            },
            "Read the chip temperature now.\n\n"
            ":returns: Temperature in degrees Celsius.");
}

}  // namespace kova::python
