/*
 * Implements the virtual camera that tests drive. The constructor validates the options, claims
 * the model in the shared system root, and builds a SensorModel and lens. It then writes the
 * device nodes, version file, hwmon sensors and calibration set, and installs a vcam::Device that
 * serves frames from the sensor. The destructor undoes the install under the same root mutex and
 * clears the platform system root once no model remains. Scene and temperature setters go to the
 * sensor; ground-truth getters read the device's current frequency, exposure and gain controls.
 * Fault, frame-shape and counter methods forward to the device and do nothing, or return zero or
 * empty, when construction failed.
 */
#include "kova/VirtualCamera.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "virtual/SensorModel.h"
#include "virtual/SystemRoot.h"
#include "virtual/VirtualDevice.h"
#include "virtual/VirtualLens.h"

namespace fs = std::filesystem;

namespace kova {

using vcam::cat;
using vcam::modelName;
using vcam::removePath;
using vcam::writeAtomically;
using vcam::writeFile;
using vcam::writeInPlace;

// sensor, device and root stay empty when validation or root creation fails. installed turns true
// only after the constructor has finished the whole install.
struct VirtualCamera::Impl {
    VirtualCameraOptions opt;
    bool installed = false;
    std::string root;
    std::shared_ptr<vcam::SensorModel> sensor;
    std::shared_ptr<vcam::Device> device;
    // setTemperature keeps this value equal to the sensor's temperature and to the hwmon file.
    float temperature = kReferenceTemperature;
    LensCalibration lens;
    // Traced on first use: a large image takes a while.
    mutable std::mutex raysMutex;
    // The field is mutable, so the const pixelRays can fill it lazily.
    mutable std::shared_ptr<const vcam::PixelRays> rays;

    // The mutex ensures that concurrent first calls trace the rays only once. The returned
    // shared_ptr keeps the rays alive for the caller.
    std::shared_ptr<const vcam::PixelRays> pixelRays() const {
        std::lock_guard<std::mutex> lock(raysMutex);
        if (!rays) rays = std::make_shared<const vcam::PixelRays>(vcam::traceRays(lens));
        return rays;
    }

    std::string name() const { return modelName(opt.model); }
    // Paths are recomputed from root on each call, so they are meaningful only after ensureRoot
    // has set root.
    vcam::ModelPaths paths() const { return vcam::modelPaths(root, opt.model); }
    std::string videoPath() const { return paths().video; }
    std::string subdevPath() const { return paths().subdev; }
    std::string versionPath() const { return paths().version; }
    std::string hwmonDevice() const { return paths().hwmonDevice; }
    std::string hwmonLink() const { return paths().hwmonLink; }
    std::string hwmonInput() const { return paths().hwmonInput; }
    std::string calibrationDir() const { return paths().calibration; }

    static std::string milli(float celsius) { return vcam::milliCelsius(celsius); }

    // Checks run in order and stop at the first failure. For example, a kova310 with height 241
    // passes the size check and fails the evenness check, because its driver frame has H/2 rows.
    bool validate() const {
        if (opt.model != TOFSensor::kova310 && opt.model != TOFSensor::kova320) {
            KOVA_LOGE("VirtualCamera: model must be kova310 or kova320");
            return false;
        }
        if (opt.width == 0 || opt.height == 0 || opt.width > 4096 || opt.height > 4096) {
            KOVA_LOGE("VirtualCamera: image size %ux%u out of range 1..4096", opt.width, opt.height);
            return false;
        }
        if (opt.model == TOFSensor::kova310 && opt.height % 2 != 0) {
            KOVA_LOGE("VirtualCamera: kova310 image height %u must be even", opt.height);
            return false;
        }
        // The negated form also rejects NaN, because every comparison with NaN is false.
        if (!(opt.horizontalFovDeg >= 10.0 && opt.horizontalFovDeg <= 160.0)) {
            KOVA_LOGE("VirtualCamera: field of view %f degrees out of range 10..160", opt.horizontalFovDeg);
            return false;
        }
        for (double c : opt.distortion) {
            if (!std::isfinite(c)) {
                KOVA_LOGE("VirtualCamera: distortion coefficients must be finite");
                return false;
            }
        }
        // Only -1 passes among negative values; the constructor turns it into
        // kRealisticFrameTimeMs.
        if (opt.frameTimeMs < -1) {
            KOVA_LOGE("VirtualCamera: frame time %d ms is invalid", opt.frameTimeMs);
            return false;
        }
        return true;
    }

    static void removeModelFiles(const std::string& root, TOFSensor m) { vcam::removeModelFiles(root, m); }
    void writeHwmon() { vcam::writeHwmon(root, opt.model, temperature); }
    static void writeDecoyHwmon(const std::string& r) { vcam::writeDecoyHwmon(r); }

    // Removes only the entries directly in the calibration directory and ignores errors; a missing
    // directory simply yields no entries.
    void removeCalibration() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(calibrationDir(), ec)) fs::remove(e.path(), ec);
    }

    // The directory is cleared before anything is written, so a rewrite with fewer frequencies or
    // with writeCalibration off leaves no stale files. brokenCalibration writes JSON that stops
    // mid-object, so parsing it fails.
    void writeCalibration() {
        const std::string dir = calibrationDir();
        std::error_code ec;
        fs::create_directories(dir, ec);
        removeCalibration();
        if (!opt.writeCalibration) return;
        if (opt.brokenCalibration) {
            writeFile(dir + "/calibration_info.json", "{\"phaseOffsetData\": [ {\"modulation_frequency_hz\": ");
            return;
        }
        // Each binary file holds raw uint16 values in host byte order and is replaced as a whole.
        auto writeValues = [&](const std::string& file, const std::vector<uint16_t>& v) {
            writeAtomically(cat({dir, "/", file}), v.data(), v.size() * sizeof(uint16_t));
        };
        nlohmann::json info;
        info["phaseOffsetData"] = nlohmann::json::array();
        info["phaseErrorLUTData"] = nlohmann::json::array();
        // Files are named by frequency, so 20000000 gives phase_offset_20000000.bin. Every
        // frequency's LUT file gets the same table.
        for (uint32_t f : opt.calibrationFrequencies) {
            const std::string offsetFile = cat({"phase_offset_", std::to_string(f), ".bin"});
            const std::string lutFile = cat({"phase_error_lut_", std::to_string(f), ".bin"});
            writeValues(offsetFile, sensor->phaseOffset(f));
            writeValues(lutFile, sensor->phaseErrorTable());
            nlohmann::json offset = {{"modulation_frequency_hz", f},
                                     {"width", opt.width},
                                     {"height", opt.height},
                                     {"offset_file", offsetFile}};
            // All four recorded temperatures equal kReferenceTemperature, which is also the
            // camera's starting temperature.
            for (int s = 0; s < 4; ++s) {
                offset[cat({"kova_temperature_sensor", std::to_string(s), "_c"})] = kReferenceTemperature;
            }
            info["phaseOffsetData"].push_back(offset);
            info["phaseErrorLUTData"].push_back(
                {{"modulation_frequency_hz", f}, {"lut_size", kLutSize}, {"lut_file", lutFile}});
        }
        writeValues("dsnu.bin", sensor->darkOffset());
        writeValues("prnu.bin", sensor->photoResponse());
        info["grayscale"] = {{"dsnu_file", "dsnu.bin"},
                             {"prnu_file", "prnu.bin"},
                             {"prnu_scale_factor", vcam::SensorModel::kPrnuScale},
                             {"width", opt.width},
                             {"height", opt.height}};
        // With writeLens off, the index has no lens entry.
        if (opt.writeLens) {
            info["lens"] = {{"width", lens.width},
                            {"height", lens.height},
                            {"fx", lens.fx},
                            {"fy", lens.fy},
                            {"cx", lens.cx},
                            {"cy", lens.cy},
                            {"distortion_model", lens.distortionModel},
                            {"distortion", lens.distortion}};
        }
        // The index is written last, after every file it names is in place.
        const std::string text = info.dump(2) + "\n";
        writeAtomically(dir + "/calibration_info.json", text.data(), text.size());
    }

    // Reads the device's current value of a driver control as unsigned, the type that the sensor's
    // ground-truth methods take.
    uint32_t control(uint32_t id) const { return static_cast<uint32_t>(device->control(id)); }
};

VirtualCamera::VirtualCamera(const VirtualCameraOptions& options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.opt = options;
    // On failure the camera keeps a null sensor and device and installed stays false.
    if (!d.validate()) return;

    vcam::RootState& rs = vcam::rootState();
    // The lock is held for the whole install, so root creation and the installed set stay
    // consistent with other cameras' constructors and destructors.
    std::lock_guard<std::mutex> lock(rs.mutex);
    // Only one camera per model may exist: a second kova310 fails, while a kova310 and a kova320
    // may coexist.
    if (rs.installed.count(d.opt.model)) {
        KOVA_LOGE("VirtualCamera: a virtual %s is already installed", d.name().c_str());
        return;
    }
    d.root = vcam::ensureRoot("VirtualCamera");
    if (d.root.empty()) return;
    // Files of the other model are removed unless another camera has that model installed.
    for (TOFSensor m : {TOFSensor::kova310, TOFSensor::kova320}) {
        if (m != d.opt.model && !rs.installed.count(m)) Impl::removeModelFiles(d.root, m);
    }

    vcam::SensorConfig sc;
    sc.model = d.opt.model;
    sc.width = d.opt.width;
    sc.height = d.opt.height;
    sc.seed = d.opt.seed;
    sc.noise = d.opt.noise;
    sc.systematicErrors = d.opt.systematicErrors;
    sc.calibrationFrequencies = d.opt.calibrationFrequencies;
    d.sensor = std::make_shared<vcam::SensorModel>(sc);
    d.lens = vcam::makeLens(d.opt);
    // The sensor starts at the temperature written to hwmon below, so both agree from the start;
    // 35.0 degrees becomes 35000.
    d.sensor->setTemperatureMilli(static_cast<int32_t>(std::lround(d.temperature * 1000.0f)));

    // Empty regular files mark the device nodes, and their paths go to the Device below.
    writeFile(d.videoPath(), "");
    writeFile(d.subdevPath(), "");
    writeFile(d.versionPath(), "1.0.0\n");
    Impl::writeDecoyHwmon(d.root);
    d.writeHwmon();
    // Calibration reads the sensor's systematic error tables, so it is written after the sensor is
    // built.
    d.writeCalibration();

    vcam::DeviceConfig dc;
    dc.model = d.opt.model;
    dc.videoPath = d.videoPath();
    dc.subdevPath = d.subdevPath();
    dc.frameTimeMs = d.opt.frameTimeMs < 0 ? kRealisticFrameTimeMs : d.opt.frameTimeMs;
    d.device = std::make_shared<vcam::Device>(dc, d.sensor);

    // The platform root is set and the device installed only after every file is in place.
    tpx::platform::setSystemRoot(d.root);
    vcam::Device::install(d.device);
    // The model is recorded before installed is set; the destructor later erases it again.
    rs.installed.insert(d.opt.model);
    d.installed = true;
}

// The calibration directory and the decoy hwmon are not removed here; they stay in the shared tree
// until the root is removed at exit.
VirtualCamera::~VirtualCamera() {
    Impl& d = *impl_;
    if (!d.installed) return;
    vcam::RootState& rs = vcam::rootState();
    std::lock_guard<std::mutex> lock(rs.mutex);
    vcam::Device::uninstall(d.device);
    rs.installed.erase(d.opt.model);
    Impl::removeModelFiles(d.root, d.opt.model);
    // The platform root is cleared only when no camera of either model remains, since another
    // camera still uses the same tree.
    if (rs.installed.empty()) tpx::platform::setSystemRoot("");
    d.device.reset();
}

bool VirtualCamera::installed() const { return impl_->installed; }
const VirtualCameraOptions& VirtualCamera::options() const { return impl_->opt; }

// ambient may be null, while distance and reflectivity are required.
void VirtualCamera::setScene(const float* distanceMm, const float* reflectivity, const float* ambient) {
    if (!impl_->sensor) return;
    if (!distanceMm || !reflectivity) {
        KOVA_LOGE("VirtualCamera::setScene: distance and reflectivity are required");
        return;
    }
    impl_->sensor->setScene(distanceMm, reflectivity, ambient);
}

void VirtualCamera::setUniformScene(float distanceMm, float reflectivity, float ambient) {
    if (impl_->sensor) impl_->sensor->setUniformScene(distanceMm, reflectivity, ambient);
}

// Rays are traced on the first call. Each pixel gets the scene's single ambient value.
bool VirtualCamera::setScene3D(const Scene3D& scene) {
    Impl& d = *impl_;
    if (!d.sensor) return false;
    const std::string why = vcam::checkScene(scene);
    if (!why.empty()) {
        KOVA_LOGE("VirtualCamera::setScene3D: %s", why.c_str());
        return false;
    }
    std::vector<float> distance, reflectivity;
    vcam::renderScene(scene, *d.pixelRays(), distance, reflectivity);
    std::vector<float> ambient(distance.size(), scene.ambient);
    d.sensor->setScene(distance.data(), reflectivity.data(), ambient.data());
    return true;
}

LensCalibration VirtualCamera::lens() const { return impl_->lens; }

// Returns x, y, z per pixel in metres from the unfolded scene distance. For example, 1500 mm along
// ray (0, 0, 1) gives (0, 0, 1.5). Pixels with a non-positive distance or no ray stay NaN.
std::vector<float> VirtualCamera::groundTruthPointCloud() const {
    const Impl& d = *impl_;
    if (!d.sensor) return {};
    const std::vector<float> distance = d.sensor->sceneDistance();
    const auto rays = d.pixelRays();
    std::vector<float> out(distance.size() * 3, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < distance.size(); ++i) {
        if (distance[i] <= 0.0f || !rays->hasRay[i]) continue;
        for (int k = 0; k < 3; ++k) out[3 * i + k] = static_cast<float>(distance[i] * 1e-3 * rays->rays[i][k]);
    }
    return out;
}

void VirtualCamera::setTemperature(float celsius) {
    Impl& d = *impl_;
    if (!d.sensor) return;
    // Rejects NaN, infinities and magnitudes above 1000 degrees before any state changes.
    if (!std::isfinite(celsius) || std::fabs(celsius) > 1000.0f) {
        KOVA_LOGE("VirtualCamera::setTemperature: %f is not a chip temperature", static_cast<double>(celsius));
        return;
    }
    d.temperature = celsius;
    d.sensor->setTemperatureMilli(static_cast<int32_t>(std::lround(celsius * 1000.0f)));
    // The sensor and the hwmon file get the same rounded value; 41.25 degrees becomes 41250.
    writeInPlace(d.hwmonInput(), Impl::milli(celsius));
}

float VirtualCamera::temperature() const { return impl_->temperature; }

// The device and sensor are created together, so checking the device is enough. Ground truth uses
// whatever modulation frequency the driver is currently set to.
std::vector<float> VirtualCamera::groundTruthDistance() const {
    if (!impl_->device) return {};
    return impl_->sensor->groundTruthDistance(impl_->control(vcam::kCidModulationFrequency));
}

std::vector<float> VirtualCamera::groundTruthAmplitude() const {
    if (!impl_->device) return {};
    // Uses the driver's current exposure control as the integration time.
    return groundTruthAmplitude(impl_->control(vcam::kCidExposure));
}

std::vector<float> VirtualCamera::groundTruthAmplitude(uint32_t integrationTimeUs) const {
    if (!impl_->device) return {};
    return impl_->sensor->groundTruthAmplitude(integrationTimeUs, impl_->control(vcam::kCidGain));
}

std::vector<float> VirtualCamera::groundTruthGrayscale() const {
    if (!impl_->device) return {};
    return impl_->sensor->groundTruthGrayscale(impl_->control(vcam::kCidExposure), impl_->control(vcam::kCidGain));
}

// These accessors return copies, and empty vectors when there is no sensor.
std::vector<uint16_t> VirtualCamera::phaseOffset(uint32_t frequencyHz) const {
    return impl_->sensor ? impl_->sensor->phaseOffset(frequencyHz) : std::vector<uint16_t>{};
}
std::vector<uint16_t> VirtualCamera::phaseErrorTable() const {
    return impl_->sensor ? impl_->sensor->phaseErrorTable() : std::vector<uint16_t>{};
}
std::vector<uint16_t> VirtualCamera::darkOffset() const {
    return impl_->sensor ? impl_->sensor->darkOffset() : std::vector<uint16_t>{};
}
std::vector<uint16_t> VirtualCamera::photoResponse() const {
    return impl_->sensor ? impl_->sensor->photoResponse() : std::vector<uint16_t>{};
}

std::string VirtualCamera::systemRoot() const { return impl_->root; }
// Returns empty unless the camera is installed; systemRoot instead returns whatever root
// construction reached.
std::string VirtualCamera::calibrationDir() const { return impl_->installed ? impl_->calibrationDir() : ""; }

void VirtualCamera::setDriverVersion(const std::string& text) {
    if (impl_->installed) writeFile(impl_->versionPath(), text);
}

// Removes the whole module directory, not only the version file.
void VirtualCamera::removeVersionFile() {
    if (impl_->installed) removePath(fs::path(impl_->versionPath()).parent_path().string());
}

void VirtualCamera::removeHwmon() {
    if (!impl_->installed) return;
    removePath(impl_->hwmonLink());
    removePath(impl_->hwmonDevice());
}

// The file is rewritten in place, so this fails and logs once removeHwmon has deleted it.
void VirtualCamera::setHwmonRaw(const std::string& text) {
    if (impl_->installed && !writeInPlace(impl_->hwmonInput(), text)) {
        KOVA_LOGE("VirtualCamera::setHwmonRaw: no hwmon input to write");
    }
}

void VirtualCamera::removeDeviceNodes() {
    if (!impl_->installed) return;
    removePath(impl_->videoPath());
    removePath(impl_->subdevPath());
}

void VirtualCamera::rewriteCalibration() {
    if (impl_->installed) impl_->writeCalibration();
}

void VirtualCamera::setInterference(float amplitudeCounts, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (impl_->sensor) impl_->sensor->setInterference(amplitudeCounts, x, y, w, h);
}

namespace {
// For example, (5, 0, 1) passes, while (0, 0, 1) and (5, -1, 1) are rejected.
bool validFault(int err, int skip, int count) {
    if (err > 0 && skip >= 0 && count > 0) return true;
    KOVA_LOGE("VirtualCamera: a fault needs a positive errno and count and no negative skip (%d, %d, %d)", err, skip,
              count);
    return false;
}
// Rejects the Device's kOpenCall and kMmapCall identifiers; those calls are handled by failOpen
// and failMmap.
bool ioctlRequest(unsigned long request) {
    if (request != vcam::Device::kOpenCall && request != vcam::Device::kMmapCall) return true;
    KOVA_LOGE("VirtualCamera: %lu is no ioctl request", request);
    return false;
}
}  // namespace

void VirtualCamera::failIoctl(unsigned long request, int err, int skip, int count, uint32_t controlId) {
    if (impl_->device && ioctlRequest(request) && validFault(err, skip, count)) {
        impl_->device->failCall(request, err, skip, count, controlId);
    }
}
void VirtualCamera::clearIoctlFaults(unsigned long request) {
    if (impl_->device && ioctlRequest(request)) impl_->device->clearFaults(request);
}
// Replaces earlier faults for this request; a count of zero or below only clears them.
void VirtualCamera::failNextIoctl(unsigned long request, int count, int err) {
    clearIoctlFaults(request);
    if (count > 0) failIoctl(request, err, 0, count);
}
void VirtualCamera::failNextOpen(int count, int err) {
    // Clears through the device directly, because clearIoctlFaults rejects kOpenCall.
    if (impl_->device) impl_->device->clearFaults(vcam::Device::kOpenCall);
    if (count > 0) failOpen(err, 0, count);
}
void VirtualCamera::failOpen(int err, int skip, int count) {
    if (impl_->device && validFault(err, skip, count)) {
        impl_->device->failCall(vcam::Device::kOpenCall, err, skip, count, 0);
    }
}
void VirtualCamera::failMmap(int err, int skip, int count) {
    if (impl_->device && validFault(err, skip, count)) {
        impl_->device->failCall(vcam::Device::kMmapCall, err, skip, count, 0);
    }
}
// Clears faults for every call kind.
void VirtualCamera::clearFaults() {
    if (impl_->device) impl_->device->clearFaults();
}
uint64_t VirtualCamera::injectedFaults() const { return impl_->device ? impl_->device->injectedFaults() : 0; }
void VirtualCamera::setFrameBytesUsed(uint32_t bytes) {
    if (impl_->device) impl_->device->setFrameBytesUsed(bytes);
}
void VirtualCamera::setBufferLength(uint32_t bytes) {
    if (impl_->device) impl_->device->setBufferLength(bytes);
}
void VirtualCamera::setPollError(bool on) {
    if (impl_->device) impl_->device->setPollError(on);
}
void VirtualCamera::forceDriverControl(uint32_t v4l2Id, int value) {
    if (impl_->device) impl_->device->forceControl(v4l2Id, value);
}
void VirtualCamera::setLateFrames(bool late) {
    if (impl_->device) impl_->device->setLateFrames(late);
}
void VirtualCamera::setShortFrames(bool shortFrames) {
    if (impl_->device) impl_->device->setShortFrames(shortFrames);
}
void VirtualCamera::unplug() {
    if (impl_->device) impl_->device->unplug();
}

// These counters read zero when there is no device.
uint64_t VirtualCamera::triggerCount() const { return impl_->device ? impl_->device->triggerCount() : 0; }
uint64_t VirtualCamera::droppedFrames() const { return impl_->device ? impl_->device->droppedFrames() : 0; }
uint64_t VirtualCamera::deliveredFrames() const { return impl_->device ? impl_->device->deliveredFrames() : 0; }

uint64_t VirtualCamera::emulationCpuNs() const { return impl_->device ? impl_->device->emulationCpuNs() : 0; }
uint32_t VirtualCamera::lastExposureUs() const { return impl_->device ? impl_->device->lastExposureUs() : 0; }
std::vector<uint32_t> VirtualCamera::exposureHistory() const {
    return impl_->device ? impl_->device->exposureHistory() : std::vector<uint32_t>{};
}
// Returns 0 when there is no device, the same as a control whose value is zero.
int VirtualCamera::driverControl(uint32_t v4l2Id) const { return impl_->device ? impl_->device->control(v4l2Id) : 0; }
bool VirtualCamera::driverStreaming() const { return impl_->device && impl_->device->streaming(); }
uint32_t VirtualCamera::driverBufferCount() const { return impl_->device ? impl_->device->bufferCount() : 0; }

}  // namespace kova
