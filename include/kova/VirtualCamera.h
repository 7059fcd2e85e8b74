#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kova/PointCloud.h"
#include "kova/Types.h"

// A user-space stand-in for the kova310/kova320 kernel driver, its sysfs version
// file and its hwmon temperature sensor. While a VirtualCamera lives, the library's
// system root points at a private directory tree and its device calls reach the
// emulated driver, so the whole library runs without the hardware.
//
// Driver controls (sub-device, VIDIOC_S_CTRL / VIDIOC_G_CTRL). Integer controls
// clamp out-of-range values like the kernel control core; the acquisition type is
// a menu and rejects an unsupported item with EINVAL.
//
//   V4L2 id      meaning                       min        max          default
//   0x00980913   gain factor                   1          8            1
//   0x00981902   acquisition type (menu)       0          1 (kova310)  0
//                                                         2 (kova320)
//   0x00981903   modulation frequency, Hz      5000000    100000000    10000000
//   0x00981901   shutter trigger               0          1            0
//   0x00980911   integration time, us          1          4000         500
//   0x00981905   HDR integration time 1, us    1          4000         125
//   0x00981906   HDR integration time 2, us    1          4000         500
//   0x00981907   HDR integration time 3, us    1          4000         2000
//   0x00981909   LED delay step                0          255          0
//
// Writing 1 to the trigger (every write, even a repeated one) starts one exposure:
// type 0 four DCS frames, type 1 one grayscale frame, type 2 twelve DCS frames (four
// per HDR time). Each frame fills the oldest queued buffer, or is dropped and counted.
// Frames follow each other every frameTimeMs (8 ms by default); with 0 a trigger
// delivers its whole set before it returns. The LED delay step is stored only.
//
// Sensor model (f modulation frequency, c = 299792433152 mm/s, t integration time in
// us, g gain, d distance in mm, rho reflectivity):
//   a      = 3e6 * rho * t / d^2 * g          (white wall at 1 m, 500 us: 1500 counts)
//   DCS_k  = O - a*cos(phi_raw - k*pi/2)      rounded, clipped to 0..4095
//   word   = DCS_k << 4 | junk                junk 1..15
//   noise  = N(0, 1.5^2 + (ambient*t/500*g + a)/25) per sample, seeded
//   gray   = O + r*s,  s = a/2 + ambient*t/500*g
// O is the per-pixel dark level (DSNU, ~2048), r the response (PRNU, ~1). phi_raw is
// the true phase 4*pi*f*d/c plus the pixel's offset (a 110..210 mm delay), plus the
// temperature drift of 22 mm/degree from kReferenceTemperature, plus the wiggling
// table (60 and 20 counts at 4 and 8 cycles per turn) applied so that the library's
// corrections (table by raw phase, then offset, then temperature) land on the true
// phase. systematicErrors = false keeps O = 2048, r = 1, offsets and table at zero;
// the temperature drift stays (it is zero at the reference temperature). Without an
// hwmon sensor the library assumes 25 deg C: set the temperature to match.
namespace kova {

struct VirtualCameraOptions {
    TOFSensor model = TOFSensor::kova320;
    uint32_t width = 320, height = 240;  // application image size (height even on the kova310)
    uint64_t seed = 0;
    bool noise = true;
    bool systematicErrors = true;
    bool writeCalibration = true;
    int frameTimeMs = -1;            // per frame exposure+readout; -1 realistic (8 ms), 0 deliver at once
    bool brokenCalibration = false;  // write an unparsable "calibration_info.json"
    // Modulation frequencies of the written calibration set, Hz.
    std::vector<uint32_t> calibrationFrequencies = {10000000, 20000000};
    // The lens: a pinhole with this horizontal field of view (10..160 degrees, square
    // pixels, principal point a little off the image centre as in real modules) and
    // plumb_bob distortion k1, k2, p1, p2, k3 (default a mild barrel). 3D scenes are
    // rendered through it; writeLens puts it in the calibration set's "lens" section.
    double horizontalFovDeg = 70.0;
    std::array<double, 5> distortion = {-0.12, 0.035, 0.0006, -0.0004, -0.004};
    bool writeLens = true;
};

// A 3D scene in the camera's optical frame (x right, y down, z forward), in metres.
struct ScenePlane {
    std::array<double, 3> point = {0.0, 0.0, 1.0};    // any point of the plane
    std::array<double, 3> normal = {0.0, 0.0, -1.0};  // need not be unit length
    float reflectivity = 0.5f;
};

struct SceneBox {  // axis-aligned
    std::array<double, 3> min = {-0.1, -0.1, 0.9};
    std::array<double, 3> max = {0.1, 0.1, 1.1};
    float reflectivity = 0.5f;
};

struct Scene3D {
    std::vector<ScenePlane> planes;
    std::vector<SceneBox> boxes;
    float ambient = 0.0f;  // counts over the default integration time, everywhere
};

class VirtualCamera {
public:
    // Physical constants of the model (see setScene).
    static constexpr float kReferenceTemperature = 35.0f;  // calibration temperature, deg C
    static constexpr float kDriftMmPerDegree = 22.0f;
    static constexpr uint32_t kLutSize = 256;
    static constexpr int kRealisticFrameTimeMs = 8;

    explicit VirtualCamera(const VirtualCameraOptions& options = {});
    ~VirtualCamera();
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    // False when the options were rejected (logged) or the same model is already
    // installed; nothing is installed then.
    bool installed() const;
    const VirtualCameraOptions& options() const;

    // --- scene -------------------------------------------------------------------
    // width*height values each, application orientation, row-major. Distance in mm
    // (<= 0 or not finite: no return; at least 1 mm), reflectivity 0..1 (1 = white,
    // up to 100 for retro-reflectors), ambient in counts collected over the default
    // integration time (nullable = dark). Takes effect from the next trigger.
    // Default scene: a wall at 1000 mm with reflectivity 0.5, dark.
    void setScene(const float* distanceMm, const float* reflectivity, const float* ambient);
    // A flat wall, for convenience.
    void setUniformScene(float distanceMm, float reflectivity, float ambient = 0.0f);
    // Renders a 3D scene through the lens: each pixel sees the nearest surface in front
    // of the camera along its ray, at the distance measured along that ray (no return
    // where the ray hits nothing). False (logged) for a scene with a zero normal, an
    // empty or inverted box, or non-finite numbers; the scene is unchanged then.
    bool setScene3D(const Scene3D& scene);
    // The lens the camera images through (also when it is not written to the calibration).
    LensCalibration lens() const;
    // Chip temperature in deg C; written to the hwmon input as millidegrees. Default
    // kReferenceTemperature, where the temperature drift is zero.
    void setTemperature(float celsius);
    float temperature() const;

    // --- ground truth (application orientation) --------------------------------------
    // Distance the camera should report: the scene distance folded into the
    // unambiguous range c/(2f) of the current modulation frequency (0 for no return).
    std::vector<float> groundTruthDistance() const;
    // Amplitude in DCS counts at the current integration time and gain, before clipping.
    std::vector<float> groundTruthAmplitude() const;
    std::vector<float> groundTruthAmplitude(uint32_t integrationTimeUs) const;
    // Scene brightness s of the grayscale model gray = O + r*s.
    std::vector<float> groundTruthGrayscale() const;
    // The point each pixel sees: scene distance times the pixel's true ray, x, y, z per
    // pixel in metres, row-major; NaN where nothing returns. For every kind of scene.
    std::vector<float> groundTruthPointCloud() const;

    // --- injected systematic errors, exactly as written to the calibration set -------
    std::vector<uint16_t> phaseOffset(uint32_t frequencyHz) const;  // 2pi/65535 per count
    std::vector<uint16_t> phaseErrorTable() const;                  // kLutSize entries
    std::vector<uint16_t> darkOffset() const;                       // DSNU, counts
    std::vector<uint16_t> photoResponse() const;                    // PRNU, 1000 = unity

    // --- files --------------------------------------------------------------------
    std::string systemRoot() const;
    std::string calibrationDir() const;
    void setDriverVersion(const std::string& text);  // written as given ("1.0.0\n" default)
    void removeVersionFile();
    void removeHwmon();
    void setHwmonRaw(const std::string& text);  // raw text of temp1_input
    void removeDeviceNodes();
    void rewriteCalibration();  // after a test has damaged the files

    // --- interference --------------------------------------------------------------
    // A second emitter adding b*cos(psi - k*pi/2 + k*0.9) to DCS k inside the
    // rectangle (application orientation); amplitude 0 switches it off.
    void setInterference(float amplitudeCounts, uint32_t x = 0, uint32_t y = 0, uint32_t w = UINT32_MAX,
                         uint32_t h = UINT32_MAX);

    // --- fault injection ------------------------------------------------------------
    // Chosen calls: after `skip` matching calls have passed, the next `count` fail with
    // errno `err`. An ioctl (either node) may be narrowed to one V4L2 control id
    // (S_CTRL / G_CTRL); opens count both nodes in the order they are opened, mappings
    // every buffer. Faults add up: each call's pending faults fire in the order they were
    // chosen. A non-positive errno or count, or a negative skip, is logged and ignored.
    void failIoctl(unsigned long request, int err, int skip = 0, int count = 1, uint32_t controlId = 0);
    void failOpen(int err, int skip = 0, int count = 1);
    void failMmap(int err, int skip = 0, int count = 1);
    // Forgets the chosen calls that have not failed yet: all of them, or one request's.
    void clearFaults();
    void clearIoctlFaults(unsigned long request);
    // The next `count` calls fail with `err` in place of the ones pending for the call; a
    // count of 0 or less only withdraws those. Short for clearing the call's faults and choosing anew.
    void failNextIoctl(unsigned long request, int count, int err);
    void failNextOpen(int count, int err);
    // Chosen calls that have failed so far.
    uint64_t injectedFaults() const;
    // Late frames are held back (a waiting poll times out) until switched off again.
    void setLateFrames(bool late);
    // Short frames report bytesused of half the image size.
    void setShortFrames(bool shortFrames);
    // Every frame reports this bytesused (0: as usual), short or longer than the buffer.
    void setFrameBytesUsed(uint32_t bytes);
    // QUERYBUF reports this buffer length (0: the image size; at most the allocated page
    // multiple), shorter or longer than the image.
    void setBufferLength(uint32_t bytes);
    // Poll on the video node reports an error event instead of a frame.
    void setPollError(bool on);
    // Stores a driver control value as it is, outside the control's range too, as a
    // driver newer than the library might report it.
    void forceDriverControl(uint32_t v4l2Id, int value);
    // The device goes away: every later call ENODEV, poll POLLERR|POLLHUP.
    void unplug();

    // --- counters -----------------------------------------------------------------
    uint64_t triggerCount() const;
    uint64_t droppedFrames() const;
    uint64_t deliveredFrames() const;
    // CPU time spent emulating the sensor (rendering frames, filling driver buffers),
    // in nanoseconds. A real sensor does this work in hardware and by DMA, so a
    // measurement of the library's own CPU cost subtracts it.
    uint64_t emulationCpuNs() const;
    uint32_t lastExposureUs() const;                // integration time of the last exposure
    std::vector<uint32_t> exposureHistory() const;  // first time of the last 64 exposures, oldest first
    int driverControl(uint32_t v4l2Id) const;       // current value, as G_CTRL would report
    bool driverStreaming() const;                   // between STREAMON and STREAMOFF
    uint32_t driverBufferCount() const;             // buffers allocated by REQBUFS

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kova
