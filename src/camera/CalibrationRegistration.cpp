#include "camera/CalibrationRegistration.h"

#include <mutex>

#include "calibration/CalibrationData.h"
#include "calibration/GrayscaleProviders.h"
#include "calibration/PhaseProviders.h"
#include "framework/platform/logging.h"

namespace {

template <typename Provider, typename T>
void registerProvider(const char* fallbackMessage) {
    Provider& provider = Provider::getInstance();
    // Loaded data and the flag are process-wide: a later camera does not search again.
    const int r = Provider::initialized ? 0 : provider.loadCalibrationData("", "");
    // Written only when it changes: cameras of other threads read it while they build stages.
    CalibrationProviderIF<T>* chosen = &provider;
    if (r != 0) {
        KOVA_LOGW("%s", fallbackMessage);
        chosen = &DefaultProvider<T>::getInstance();
    }
    if (CalibrationDataRegistry::getStorage<T>() != chosen) CalibrationDataRegistry::getStorage<T>() = chosen;
}

}  // namespace

void registerCalibrationProviders() {
    // Cameras may be created in several threads at once.
    static std::mutex* mutex = new std::mutex;  // leaked: cameras may outlive static destruction
    std::lock_guard<std::mutex> lock(*mutex);
    registerProvider<PhaseOffsetProvider, PhaseOffsetData>(
        "No phase offset calibration data available. Falling back to default provider with no calibration data");
    registerProvider<PhaseErrorLUTProvider, PhaseErrorLUTData>(
        "No phase error LUT calibration data available. Falling back to default provider with no calibration data");
    registerProvider<DsnuOffsetProvider, DsnuOffsetData>(
        "No grayscale DSNU data available. Falling back to default provider with no calibration data");
    registerProvider<PrnuGainProvider, PrnuGainData>(
        "No grayscale PRNU data available. Falling back to default provider with no calibration data");
}
