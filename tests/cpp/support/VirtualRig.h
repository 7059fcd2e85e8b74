#pragma once
#include <cstdint>
#include <memory>

#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"

// Options of a test's virtual camera, built in one expression:
//   VirtualCamera vcam(VcamOptions(TOFSensor::kova310).size(32, 24).noisy());
// Test defaults: 16 x 8, noiseless, every exposure delivered before its trigger returns.
struct VcamOptions : kova::VirtualCameraOptions {
    explicit VcamOptions(kova::TOFSensor chip = kova::TOFSensor::kova320) {
        model = chip;
        width = 16;
        height = 8;
        noise = false;
        frameTimeMs = 0;
    }
    VcamOptions& size(uint32_t w, uint32_t h) {
        width = w;
        height = h;
        return *this;
    }
    VcamOptions& noisy(bool on = true) {
        noise = on;
        return *this;
    }
    VcamOptions& seeded(uint64_t s) {
        seed = s;
        return *this;
    }
    VcamOptions& systematic(bool on) {
        systematicErrors = on;
        return *this;
    }
    // Frames paced by the driver's clock instead of delivered at once.
    VcamOptions& frameTime(int ms) {
        frameTimeMs = ms;
        return *this;
    }
    VcamOptions& uncalibrated() {
        writeCalibration = false;
        return *this;
    }
};

// A virtual camera with a camera of the same chip on it. The virtual camera comes first,
// so the camera finds its driver and calibration; open() is the test's to call.
struct CameraRig {
    explicit CameraRig(const kova::VirtualCameraOptions& options)
        : vcam(options), cam(std::make_unique<kova::TOFCam>(options.model)) {}
    ~CameraRig() {
        frame.reset();
        cam.reset();
    }
    CameraRig(const CameraRig&) = delete;
    CameraRig& operator=(const CameraRig&) = delete;

    int capture() { return cam->captureFrame(frame); }

    kova::VirtualCamera vcam;
    std::unique_ptr<kova::TOFCam> cam;
    std::unique_ptr<kova::TOFFrame> frame;
};
