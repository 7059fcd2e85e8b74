/*
 * Exposes the virtual camera to Python as a context manager. PyVirtualCamera keeps the validated
 * options until __enter__ installs a VirtualCamera, and __exit__ or destruction removes it again.
 * Every device operation goes through unlocked(), which refuses an uninstalled camera and runs the
 * call through a CallGate that uninstall waits on. makeCamera checks all constructor arguments
 * before any camera exists. setScene and setScene3D check and convert Python arrays and dicts
 * while the interpreter lock is still held, then pass plain buffers or a Scene3D into the
 * emulation. toImage and toVector copy the emulation's vectors into NumPy arrays shaped from the
 * stored options.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "kova/VirtualCamera.h"
#include "virtual/VirtualLens.h"

namespace kova::python {
namespace {

// Upper bound for width and height; checkedSide's message repeats this value as text, so both must
// change together.
constexpr uint32_t kMaxSide = 4096;

// Options are kept until `with` installs the camera; every device operation asks
// for an installed one. Calls into the emulation run without the interpreter lock:
// the emulation takes its own locks, which the streaming thread may hold while it
// waits for the lock to log. Leaving the with statement waits for the calls that
// other threads still have running.
class PyVirtualCamera {
public:
    // Stores options only; no devices exist until install().
    explicit PyVirtualCamera(const VirtualCameraOptions& options) : options_(options) {}
    // Removes the devices when the Python object goes away while still installed.
    ~PyVirtualCamera() { uninstall(); }

    // A second install while installed raises. If the new camera reports it is not installed, the
    // temporary holder destroys it and camera_ stays empty, so a later install can succeed.
    void install() {
        if (camera_) throw std::runtime_error("VirtualCamera is already installed");
        Holder camera = withoutGil([&] { return Holder(new VirtualCamera(options_)); });
        if (!camera->installed()) {
            std::string message = "VirtualCamera could not be installed: a virtual ";
            message += modelName();
            message += " is already installed in this process";
            throw std::runtime_error(message);
        }
        camera_ = std::move(camera);
    }

    // camera_ is moved out first, so requireInstalled rejects new calls while the running ones
    // finish. Only then is the camera destroyed, and uninstall is a no-op when nothing is
    // installed.
    void uninstall() {
        Holder camera = std::move(camera_);
        if (!camera) return;
        withoutGilIfHeld([&] {
            calls_.waitIdle();
            camera.reset();
        });
    }

    bool installed() const { return camera_ != nullptr; }
    const VirtualCameraOptions& options() const { return options_; }
    // Any model other than kova310 is reported as kova320, matching the two values makeCamera
    // accepts.
    const char* modelName() const { return options_.model == TOFSensor::kova310 ? "kova310" : "kova320"; }

    // Thrown as RuntimeError, which the with-statement usage message tells the caller how to
    // avoid.
    void requireInstalled() const {
        if (!camera_) throw std::runtime_error("VirtualCamera is not installed; use it in a with statement");
    }

    // Runs `call` on the installed camera without the interpreter lock.
    template <typename Call>
    auto unlocked(Call&& call) {
        // Checked before the gate is entered, so a refused call is never counted as running and
        // cannot hold up uninstall.
        requireInstalled();
        VirtualCamera& camera = *camera_;
        return calls_.run([&] { return call(camera); });
    }

private:
    // Without the lock: removing the devices joins their worker threads.
    using Holder = std::unique_ptr<VirtualCamera, ReleasingDelete>;

    // Fixed at construction; width and height here size every image returned to Python.
    VirtualCameraOptions options_;
    // Empty outside the with statement.
    Holder camera_;
    // Counts calls made through unlocked() for uninstall to wait on.
    CallGate calls_;
};

// Takes long long so that negative or huge Python integers are caught before the narrowing cast.
// For example, 0, -5 and 5000 raise, while 1 and 4096 pass.
uint32_t checkedSide(long long value, const char* name) {
    if (value < 1 || value > kMaxSide) {
        std::string message = name;
        message += " must be between 1 and 4096, got ";
        message += std::to_string(value);
        throw py::value_error(message);
    }
    return static_cast<uint32_t>(value);
}

// Validates every argument before building the options. Any ValueError therefore leaves no camera,
// and nothing is installed until __enter__.
std::unique_ptr<PyVirtualCamera> makeCamera(const std::string& model, long long width, long long height, uint64_t seed,
                                            bool noise, bool systematicErrors, bool writeCalibration,
                                            std::optional<int> frameTimeMs, bool brokenCalibration,
                                            const std::vector<uint32_t>& calibrationFrequencies, double fovDeg,
                                            const std::vector<double>& distortion, bool writeLens) {
    VirtualCameraOptions options;
    // Exact, case-sensitive match on the two model names.
    if (model == "kova320") {
        options.model = TOFSensor::kova320;
    } else if (model == "kova310") {
        options.model = TOFSensor::kova310;
    } else {
        throw py::value_error("model must be \"kova320\" or \"kova310\", got \"" + model + "\"");
    }
    options.width = checkedSide(width, "width");
    options.height = checkedSide(height, "height");
    // The kova310 reads out two half-height stacks.
    if (options.model == TOFSensor::kova310 && options.height % 2 != 0)
        throw py::value_error("height must be even for the kova310, got " + std::to_string(height));
    // None becomes -1 in the options, while 0 is kept as 0. Only negative values given explicitly
    // are refused.
    if (frameTimeMs && *frameTimeMs < 0)
        throw py::value_error("frame_time_ms must be None or at least 0, got " + std::to_string(*frameTimeMs));
    options.seed = seed;
    options.noise = noise;
    options.systematicErrors = systematicErrors;
    options.writeCalibration = writeCalibration;
    options.frameTimeMs = frameTimeMs ? *frameTimeMs : -1;
    options.brokenCalibration = brokenCalibration;
    options.calibrationFrequencies = calibrationFrequencies;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused along with 9.0 or 170.0.
    if (!(fovDeg >= 10.0 && fovDeg <= 160.0))
        throw py::value_error("fov_deg must be between 10 and 160, got " + std::to_string(fovDeg));
    // The length must equal the options' fixed distortion array, five entries per the message;
    // each entry must also be finite.
    if (distortion.size() != options.distortion.size())
        throw py::value_error("distortion must hold 5 numbers (k1, k2, p1, p2, k3), got " +
                              std::to_string(distortion.size()));
    for (size_t k = 0; k < distortion.size(); ++k) {
        if (!std::isfinite(distortion[k])) throw py::value_error("distortion coefficients must be finite");
        options.distortion[k] = distortion[k];
    }
    options.horizontalFovDeg = fovDeg;
    options.writeLens = writeLens;
    // The distortion and field of view stored here are what the lens property computes from later.
    return std::make_unique<PyVirtualCamera>(options);
}

using FloatImage = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A (height, width) array of real numbers as contiguous float32; anything else is refused.
FloatImage sceneImage(const py::handle& value, const char* name, const VirtualCameraOptions& options) {
    // ensure yields an empty handle when the value cannot become an array, which is turned into
    // ValueError here.
    py::array array = py::array::ensure(value);
    if (!array) throw py::value_error(std::string(name) + " must be an array of shape (height, width)");
    const char kind = array.dtype().kind();
    // Accepts float, signed and unsigned integer dtypes only. Bool, complex and object arrays are
    // refused even though forcecast could convert some of them.
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        std::string message = name;
        message += " must hold real numbers, got dtype ";
        message += py::str(array.dtype()).cast<std::string>();
        throw py::value_error(message);
    }
    // A 1-D array or a transposed (width, height) array fails here. For example, a 320x240 camera
    // needs shape (240, 320).
    if (array.ndim() != 2 || static_cast<size_t>(array.shape(0)) != options.height ||
        static_cast<size_t>(array.shape(1)) != options.width) {
        std::string message = name;
        message += " must have shape (";
        message += std::to_string(options.height) + ", " + std::to_string(options.width) + "), got ";
        message += py::str(py::tuple(array.attr("shape"))).cast<std::string>();
        throw py::value_error(message);
    }
    // Converts to C-contiguous float32, so an int64 or a non-contiguous view becomes a float copy.
    // The returned array owns the data that setScene later points into.
    return FloatImage::ensure(array);
}

template <typename T>
py::array_t<T> toImage(const std::vector<T>& values, const VirtualCameraOptions& options) {
    // The shape comes from the stored options, not from the vector. The size check is what keeps
    // the memcpy below within the allocated array.
    const size_t h = options.height, w = options.width;
    py::array_t<T> out({h, w});
    if (values.size() != h * w) throw std::runtime_error("VirtualCamera returned an image of the wrong size");
    std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

template <typename T>
py::array_t<T> toVector(const std::vector<T>& values) {
    // One-dimensional copy. The memcpy is skipped for an empty vector so that its data pointer is
    // never used.
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

void setScene(PyVirtualCamera& self, const py::object& distance, const py::object& reflectivity,
              const py::object& ambient) {
    // Every Python-side check and conversion runs here with the interpreter lock held. d, r, a and
    // flat live until the unlocked call returns, so the raw pointers handed to setScene stay
    // valid.
    const VirtualCameraOptions& options = self.options();
    self.requireInstalled();
    FloatImage d = sceneImage(distance, "distance_mm", options);
    FloatImage r = sceneImage(reflectivity, "reflectivity", options);
    std::optional<FloatImage> a;
    std::vector<float> flat;
    py::array scalar = py::array::ensure(ambient);
    // A Python number becomes a 0-d array and takes this branch, while a list or array goes to the
    // shape check below.
    if (scalar && scalar.ndim() == 0) {
        const char kind = scalar.dtype().kind();
        if (kind != 'f' && kind != 'i' && kind != 'u')
            throw py::value_error("ambient must be a real number or an array");
        const float level = py::float_(scalar.attr("item")()).cast<float>();
        // A zero level passes a null ambient pointer. Any other level fills one value per pixel,
        // for example 320 * 240 = 76800 floats for a 320x240 camera.
        if (level != 0.0f) flat.assign(size_t{options.width} * options.height, level);
    } else {
        a = sceneImage(ambient, "ambient", options);
    }
    const float* ambientPixels = a ? a->data() : (flat.empty() ? nullptr : flat.data());
    self.unlocked([&](VirtualCamera& c) { c.setScene(d.data(), r.data(), ambientPixels); });
}

// Raises ValueError if the key is missing or the value does not hold exactly 3 numbers. A value
// that is not a sequence of numbers fails in the cast instead.
std::array<double, 3> vector3(const py::dict& item, const char* key, const char* what) {
    if (!item.contains(key)) throw py::value_error(std::string(what) + " needs \"" + key + "\"");
    const auto values = py::cast<std::vector<double>>(item[key]);
    if (values.size() != 3) throw py::value_error(std::string(what) + " \"" + key + "\" must hold 3 numbers");
    return {values[0], values[1], values[2]};
}

// Items without a "reflectivity" key get 0.5.
float itemReflectivity(const py::dict& item) {
    return item.contains("reflectivity") ? py::cast<float>(item["reflectivity"]) : 0.5f;
}

// Builds and checks the whole scene with the interpreter lock held. Unlike setScene, installation
// is checked only at the final call, so an invalid scene raises ValueError even outside the with
// statement.
void setScene3D(PyVirtualCamera& self, const py::iterable& planes, const py::iterable& boxes, float ambient) {
    Scene3D scene;
    scene.ambient = ambient;
    for (const py::handle& p : planes) {
        // Each plane must be a dict; any other object fails in the cast.
        const auto item = py::cast<py::dict>(p);
        scene.planes.push_back(
            {vector3(item, "point", "a plane"), vector3(item, "normal", "a plane"), itemReflectivity(item)});
    }
    for (const py::handle& b : boxes) {
        const auto item = py::cast<py::dict>(b);
        scene.boxes.push_back({vector3(item, "min", "a box"), vector3(item, "max", "a box"), itemReflectivity(item)});
    }
    // checkScene returns an empty string for an acceptable scene and a reason otherwise; the
    // reason is passed through in the ValueError.
    const std::string why = vcam::checkScene(scene);
    if (!why.empty()) throw py::value_error("invalid scene: " + why);
    self.unlocked([&](VirtualCamera& c) { c.setScene3D(scene); });
}

// Taken from default-constructed options, so the Python default matches the C++ default. It is
// evaluated once when the bindings are built.
std::vector<double> defaultDistortion() {
    const VirtualCameraOptions defaults;
    return {defaults.distortion.begin(), defaults.distortion.end()};
}

// Flattens the lens into plain Python values, with the five distortion coefficients as a tuple.
py::dict lensDict(const LensCalibration& l) {
    py::dict d;
    d["width"] = l.width;
    d["height"] = l.height;
    d["fx"] = l.fx;
    d["fy"] = l.fy;
    d["cx"] = l.cx;
    d["cy"] = l.cy;
    d["distortion_model"] = l.distortionModel;
    d["distortion"] =
        py::make_tuple(l.distortion[0], l.distortion[1], l.distortion[2], l.distortion[3], l.distortion[4]);
    return d;
}

}  // namespace

// Creates the virtual submodule and registers it in sys.modules before defining the class.
void bindVirtualCamera(py::module_& m) {
    py::module_ sub = m.def_submodule("virtual", "Virtual kova310/kova320 camera for running without hardware.");
    // Lets `import kova_tofcam_native.virtual` find it without a package on disk.
    py::module_::import("sys").attr("modules")["kova_tofcam_native.virtual"] = sub;

    using V = PyVirtualCamera;
    py::class_<V>(sub, "VirtualCamera",
                  "A stand-in for the camera's kernel driver, sysfs version file and hwmon sensor.\n\n"
                  "Installed on entering a with statement and removed on leaving it; create\n"
                  "TOFCam objects inside. The scene is given in the application's image\n"
                  "orientation, distances in millimetres.")
        .def(py::init(&makeCamera), py::arg("model") = "kova320", py::arg("width") = 320, py::arg("height") = 240,
             py::arg("seed") = 0, py::arg("noise") = true, py::arg("systematic_errors") = true,
             py::arg("write_calibration") = true, py::arg("frame_time_ms") = py::none(), py::kw_only(),
             py::arg("broken_calibration") = false,
             py::arg("calibration_frequencies") = std::vector<uint32_t>{10000000, 20000000}, py::arg("fov_deg") = 70.0,
             py::arg("distortion") = defaultDistortion(), py::arg("write_lens") = true,
             "Describe a virtual camera.\n\n"
             ":param model: \"kova320\" or \"kova310\".\n"
             ":param width: Application image width in pixels (1-4096).\n"
             ":param height: Application image height in pixels (1-4096, even for the kova310).\n"
             ":param seed: Seed of the sensor noise and the systematic errors.\n"
             ":param noise: Add shot and read noise.\n"
             ":param systematic_errors: Add phase offset, phase wiggling, temperature drift, DSNU and PRNU.\n"
             ":param write_calibration: Write the matching calibration set.\n"
             ":param frame_time_ms: Exposure and readout time per frame; None for a realistic 8 ms, 0 for at once.\n"
             ":param broken_calibration: Write an unparsable calibration_info.json.\n"
             ":param calibration_frequencies: Modulation frequencies of the calibration set, Hz.\n"
             ":param fov_deg: Horizontal field of view of the lens before distortion, 10-160 degrees.\n"
             ":param distortion: plumb_bob coefficients (k1, k2, p1, p2, k3); the default is a mild barrel.\n"
             ":param write_lens: Write the lens into the calibration set's \"lens\" section.")
        .def(
            "__enter__",
            [](V& self) -> V& {
                // Returns a reference to the wrapped object, so pybind11 hands back the existing
                // Python object rather than a copy.
                self.install();
                return self;
            },
            py::return_value_policy::reference)
        .def(
            "__exit__", [](V& self, const py::args&) { self.uninstall(); },
            "Remove the virtual camera; cameras still open on it see the device unplugged.")
        .def_property_readonly("installed", &V::installed, "True inside the with statement.")
        .def_property_readonly("model", &V::modelName, "\"kova320\" or \"kova310\".")
        .def_property_readonly(
            "width", [](const V& self) { return self.options().width; }, "Application image width in pixels.")
        .def_property_readonly(
            "height", [](const V& self) { return self.options().height; }, "Application image height in pixels.")
        .def_property_readonly(
            "calibration_dir",
            [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.calibrationDir(); }); },
            "Directory of the written calibration set.")
        .def_property_readonly(
            "system_root", [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.systemRoot(); }); },
            "Directory that stands in for the file system root.")
        .def("set_scene", &setScene, py::arg("distance_mm"), py::arg("reflectivity"), py::arg("ambient") = 0.0,
             "Set the scene.\n\n"
             ":param distance_mm: (height, width) distances in mm; <= 0 or not finite means no return.\n"
             ":param reflectivity: (height, width) reflectivity, 1 is white.\n"
             ":param ambient: Ambient light in counts over the default integration time, a number or\n"
             "    a (height, width) array.")
        .def(
            "set_uniform_scene",
            [](V& self, float distance, float reflectivity, float ambient) {
                // Passes the values as given; unlike set_scene, no shape or range checks apply
                // here.
                self.unlocked([&](VirtualCamera& c) { c.setUniformScene(distance, reflectivity, ambient); });
            },
            py::arg("distance_mm"), py::arg("reflectivity"), py::arg("ambient") = 0.0f, "Set a flat wall.")
        .def("set_scene_3d", &setScene3D, py::arg("planes") = py::tuple(), py::arg("boxes") = py::tuple(),
             py::arg("ambient") = 0.0f,
             "Set a 3D scene, rendered through the lens (camera optical frame: x right, y down, z forward;\n"
             "metres).\n\n"
             ":param planes: dicts with \"point\" and \"normal\" (3 numbers each) and \"reflectivity\".\n"
             ":param boxes: axis-aligned boxes, dicts with \"min\" and \"max\" corners and \"reflectivity\".\n"
             ":param ambient: Ambient light in counts over the default integration time.\n"
             ":raises ValueError: for a zero normal, an empty box or numbers that are not finite.")
        .def_property_readonly(
            "lens", [](const V& self) { return lensDict(vcam::makeLens(self.options())); },
            "The lens as a dict: width, height, fx, fy, cx, cy (pixels), distortion_model, distortion\n"
            "(k1, k2, p1, p2, k3).")
        .def(
            "ground_truth_point_cloud",
            [](V& self) {
                // The cloud holds three floats per pixel. For 320x240 that is 230400 values,
                // copied into a (240, 320, 3) array; any other size raises instead of copying.
                auto values = self.unlocked([](VirtualCamera& c) { return c.groundTruthPointCloud(); });
                const size_t h = self.options().height, w = self.options().width;
                if (values.size() != h * w * 3)
                    throw std::runtime_error("VirtualCamera returned a cloud of the wrong size");
                py::array_t<float> out({h, w, size_t{3}});
                std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(float));
                return out;
            },
            "The point each pixel sees, float32 (height, width, 3) in metres; NaN where nothing returns.")
        .def(
            "set_temperature",
            [](V& self, double celsius) {
                // Refuses NaN, infinities and magnitudes above 1000 before narrowing to float.
                if (!std::isfinite(celsius) || std::fabs(celsius) > 1000.0)
                    throw py::value_error("celsius must be a finite chip temperature, got " + std::to_string(celsius));
                self.unlocked([&](VirtualCamera& c) { c.setTemperature(static_cast<float>(celsius)); });
            },
            py::arg("celsius"), "Set the chip temperature in degrees Celsius, as the hwmon sensor reports it.")
        .def_property_readonly(
            "temperature", [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.temperature(); }); },
            "Chip temperature in degrees Celsius.")
        .def(
            "ground_truth_distance",
            [](V& self) {
                // The returned vector must match height * width from the options, or toImage
                // raises RuntimeError.
                auto values = self.unlocked([](VirtualCamera& c) { return c.groundTruthDistance(); });
                return toImage(values, self.options());
            },
            "The distance in mm the camera should report, float32 (height, width); 0 where nothing returns.")
        .def(
            "ground_truth_amplitude",
            [](V& self, std::optional<uint32_t> integrationTimeUs) {
                // Without an argument, the emulation's current integration time is used through
                // the overload without a parameter.
                auto values = self.unlocked([&](VirtualCamera& c) {
                    return integrationTimeUs ? c.groundTruthAmplitude(*integrationTimeUs) : c.groundTruthAmplitude();
                });
                return toImage(values, self.options());
            },
            py::arg("integration_time_us") = py::none(),
            "Amplitude in DCS counts before clipping, float32 (height, width), at the current or the given\n"
            "integration time.")
        .def(
            "ground_truth_grayscale",
            [](V& self) {
                auto values = self.unlocked([](VirtualCamera& c) { return c.groundTruthGrayscale(); });
                return toImage(values, self.options());
            },
            "Scene brightness of the grayscale image, float32 (height, width).")
        .def(
            "phase_offset",
            [](V& self, uint32_t frequencyHz) {
                // The frequency is passed through unchecked; the result is shaped like the other
                // per-pixel images.
                auto values = self.unlocked([&](VirtualCamera& c) { return c.phaseOffset(frequencyHz); });
                return toImage(values, self.options());
            },
            py::arg("frequency_hz"), "Injected per-pixel phase offset, uint16 (height, width), 2pi/65535 per count.")
        .def(
            "phase_error_table",
            [](V& self) { return toVector(self.unlocked([](VirtualCamera& c) { return c.phaseErrorTable(); })); },
            "Injected phase error table, uint16.")
        .def(
            "dark_offset",
            [](V& self) {
                // Same copy path as the other per-pixel images: toImage with the stored width and
                // height.
                return toImage(self.unlocked([](VirtualCamera& c) { return c.darkOffset(); }), self.options());
            },
            "Injected dark-signal non-uniformity in counts, uint16 (height, width).")
        .def(
            "photo_response",
            [](V& self) {
                return toImage(self.unlocked([](VirtualCamera& c) { return c.photoResponse(); }), self.options());
            },
            "Injected photo-response non-uniformity, uint16 (height, width), 1000 is unity.")
        .def(
            "set_driver_version",
            [](V& self, const std::string& text) {
                // The text is written as given, with no validation here.
                self.unlocked([&](VirtualCamera& c) { c.setDriverVersion(text); });
            },
            py::arg("text"), "Write the driver version file as given.")
        .def(
            "remove_version_file", [](V& self) { self.unlocked([](VirtualCamera& c) { c.removeVersionFile(); }); },
            "Remove the driver version file.")
        .def(
            "remove_hwmon", [](V& self) { self.unlocked([](VirtualCamera& c) { c.removeHwmon(); }); },
            "Remove the hwmon temperature sensor.")
        .def(
            "set_hwmon_raw",
            [](V& self, const std::string& text) { self.unlocked([&](VirtualCamera& c) { c.setHwmonRaw(text); }); },
            py::arg("text"), "Write the raw text of the hwmon temperature input.")
        .def(
            "remove_device_nodes", [](V& self) { self.unlocked([](VirtualCamera& c) { c.removeDeviceNodes(); }); },
            "Remove the device nodes.")
        .def(
            "rewrite_calibration", [](V& self) { self.unlocked([](VirtualCamera& c) { c.rewriteCalibration(); }); },
            "Write the calibration set again.")
        .def(
            "set_interference",
            [](V& self, float amplitude, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
                // With the defaults x = y = 0 and w = h = UINT32_MAX, the rectangle spans the
                // largest area these arguments can describe.
                self.unlocked([&](VirtualCamera& c) { c.setInterference(amplitude, x, y, w, h); });
            },
            py::arg("amplitude_counts"), py::arg("x") = 0, py::arg("y") = 0, py::arg("w") = UINT32_MAX,
            py::arg("h") = UINT32_MAX, "Add a second emitter inside a rectangle; amplitude 0 switches it off.")
        .def(
            "fail_ioctl",
            [](V& self, unsigned long request, int err, int skip, int count, uint32_t controlId) {
                // Each argument is passed straight through; per the docstring, repeated calls add
                // faults rather than replacing them.
                self.unlocked([&](VirtualCamera& c) { c.failIoctl(request, err, skip, count, controlId); });
            },
            py::arg("request"), py::arg("errno"), py::arg("skip") = 0, py::arg("count") = 1, py::arg("control_id") = 0,
            "After skip ioctl calls with this request (and V4L2 control id, when given) have passed, the next count "
            "fail with errno; faults add up.")
        .def(
            "fail_open",
            [](V& self, int err, int skip, int count) {
                // Same skip-then-count scheme as fail_ioctl, applied to opens of device nodes.
                self.unlocked([&](VirtualCamera& c) { c.failOpen(err, skip, count); });
            },
            py::arg("errno"), py::arg("skip") = 0, py::arg("count") = 1,
            "After skip opens of a device node have passed, the next count fail with errno.")
        .def(
            "fail_mmap",
            [](V& self, int err, int skip, int count) {
                // Same skip-then-count scheme, applied to buffer mappings.
                self.unlocked([&](VirtualCamera& c) { c.failMmap(err, skip, count); });
            },
            py::arg("errno"), py::arg("skip") = 0, py::arg("count") = 1,
            "After skip buffer mappings have passed, the next count fail with errno.")
        .def(
            "clear_faults",
            [](V& self, std::optional<unsigned long> request) {
                // With a request, only that ioctl request's pending faults are cleared; with None,
                // all pending faults are.
                self.unlocked([&](VirtualCamera& c) { request ? c.clearIoctlFaults(*request) : c.clearFaults(); });
            },
            py::arg("request") = py::none(), "Forget the faults not yet fired: all of them, or one ioctl request's.")
        .def_property_readonly(
            "injected_faults",
            [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.injectedFaults(); }); },
            "Faults fired so far.")
        .def(
            "fail_next_ioctl",
            [](V& self, unsigned long request, int count, int err) {
                // The argument order differs from fail_ioctl: count comes before errno here.
                self.unlocked([&](VirtualCamera& c) { c.failNextIoctl(request, count, err); });
            },
            py::arg("request"), py::arg("count"), py::arg("errno"),
            "The next count ioctl calls with this request fail with errno, in place of its pending faults; "
            "a count of 0 withdraws them.")
        .def(
            "fail_next_open",
            [](V& self, int count, int err) { self.unlocked([&](VirtualCamera& c) { c.failNextOpen(count, err); }); },
            py::arg("count"), py::arg("errno"),
            "The next count opens of a device node fail with errno, in place of the pending ones; a count of 0 "
            "withdraws them.")
        .def(
            "set_late_frames",
            [](V& self, bool late) { self.unlocked([&](VirtualCamera& c) { c.setLateFrames(late); }); },
            py::arg("late"), "Hold frames back so that a waiting poll times out.")
        .def(
            "set_short_frames",
            [](V& self, bool shortFrames) { self.unlocked([&](VirtualCamera& c) { c.setShortFrames(shortFrames); }); },
            py::arg("short"), "Deliver frames of half the image size.")
        .def(
            "unplug", [](V& self) { self.unlocked([](VirtualCamera& c) { c.unplug(); }); },
            "The device goes away: every later call fails with ENODEV.")
        .def_property_readonly(
            "trigger_count", [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.triggerCount(); }); },
            "Exposures triggered so far.")
        .def_property_readonly(
            "dropped_frames", [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.droppedFrames(); }); },
            "Frames dropped for want of a queued buffer.")
        .def_property_readonly(
            "delivered_frames",
            [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.deliveredFrames(); }); },
            "Frames delivered into buffers.")
        .def_property_readonly(
            "last_exposure_us",
            [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.lastExposureUs(); }); },
            "Integration time of the last exposure in microseconds.")
        .def(
            "exposure_history",
            [](V& self) { return self.unlocked([](VirtualCamera& c) { return c.exposureHistory(); }); },
            "Integration times of the last 64 exposures, oldest first.")
        .def(
            "driver_control",
            [](V& self, uint32_t id) { return self.unlocked([&](VirtualCamera& c) { return c.driverControl(id); }); },
            py::arg("v4l2_id"), "Current value of a driver control, as VIDIOC_G_CTRL reports it.");
}

}  // namespace kova::python
