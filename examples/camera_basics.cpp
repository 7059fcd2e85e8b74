// Opens the virtual camera, captures DCS and grayscale frames single-shot and
// streaming, sets and reads a few controls, and closes.
#include <cstdio>
#include <memory>

#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"

namespace {

// Prints the failure and returns the code unchanged, so callers can test it directly or compare it
// with 0.
int check(int result, const char* what) {
    if (result != 0) std::fprintf(stderr, "%s failed: %d\n", what, result);
    return result;
}

// Frames without data of this type print nothing. The centre index is (height / 2) * width + width
// / 2; a 4x3 frame gives 1 * 4 + 2 = 6.
void describe(const kova::TOFFrame& frame, kova::FrameType type, const char* name) {
    const uint16_t* pixels = frame.getData<uint16_t>(type, 0);
    if (!pixels) return;
    const size_t centre = static_cast<size_t>(frame.getHeight() / 2) * frame.getWidth() + frame.getWidth() / 2;
    std::printf("frame %u: %ux%u %s, centre pixel %u\n", frame.getMetadata().frameNumber, frame.getWidth(),
                frame.getHeight(), name, pixels[centre]);
}

}  // namespace

int main() {
    kova::VirtualCameraOptions options;
    options.model = kova::TOFSensor::kova320;
    kova::VirtualCamera virtualCamera(options);
    // Without the virtual camera there is nothing for autodetect to find, so the example exits
    // with 1.
    if (!virtualCamera.installed()) return 1;
    virtualCamera.setUniformScene(1200.0f, 0.6f);

    kova::TOFCam camera(kova::TOFSensor::autodetect);
    if (check(camera.open(), "open")) return 1;

    std::unique_ptr<kova::TOFFrame> frame;
    if (check(camera.setControl(kova::ControlID::ACQUISITION_MODE, static_cast<int>(kova::AcquisitionMode::DCS4)),
              "DCS4 mode"))
        return 1;
    // Single-shot capture, taken before any stream is running.
    if (check(camera.captureFrame(frame), "single DCS frame") == 0) describe(*frame, kova::FrameType::DCS, "DCS 0");

    check(camera.setControl(kova::ControlID::GAIN, 2), "gain");
    int gain = 0;
    if (check(camera.getControl(kova::ControlID::GAIN, gain), "read gain") == 0) std::printf("gain %d\n", gain);

    // The streamed captures and the mode switch run only if the stream started.
    if (check(camera.startStream(), "start stream") == 0) {
        for (int i = 0; i < 3; ++i) {
            if (check(camera.captureFrame(frame), "streamed DCS frame") == 0) {
                describe(*frame, kova::FrameType::DCS, "DCS 0");
            }
        }
        // The stream moves on to the grayscale pipeline.
        check(camera.setControl(kova::ControlID::ACQUISITION_MODE, static_cast<int>(kova::AcquisitionMode::GRAYSCALE)),
              "grayscale mode");
        // Exposure is set while the stream runs, before the grayscale capture.
        check(camera.setControl(kova::ControlID::EXPOSURE_US, 800), "exposure");
        if (check(camera.captureFrame(frame), "streamed grayscale frame") == 0) {
            describe(*frame, kova::FrameType::GRAYSCALE, "grayscale");
        }
        check(camera.stopStream(), "stop stream");
    }
    // After the stream stops, grayscale mode is still set, so this single shot is a grayscale
    // frame.
    if (check(camera.captureFrame(frame), "single grayscale frame") == 0) {
        describe(*frame, kova::FrameType::GRAYSCALE, "grayscale");
    }
    int mode = -1;
    if (check(camera.getControl(kova::ControlID::ACQUISITION_MODE, mode), "read mode") == 0) {
        std::printf("acquisition mode %d\n", mode);
    }
    // The exit code is close()'s result.
    return camera.close();
}
