#include "camera/CalibrationRegistration.h"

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
    if (r != 0) {
        KOVA_LOGW("%s", fallbackMessage);
        CalibrationDataRegistry::getStorage<T>() = &DefaultProvider<T>::getInstance();
        return;
    }
    CalibrationDataRegistry::getStorage<T>() = &provider;
}

}  // namespace

void registerCalibrationProviders() {
    registerProvider<PhaseOffsetProvider, PhaseOffsetData>(
        "No phase offset calibration data available. Falling back to default provider with no calibration data");
    registerProvider<PhaseErrorLUTProvider, PhaseErrorLUTData>(
        "No phase error LUT calibration data available. Falling back to default provider with no calibration data");
    registerProvider<DsnuOffsetProvider, DsnuOffsetData>(
        "No grayscale DSNU data available. Falling back to default provider with no calibration data");
    registerProvider<PrnuGainProvider, PrnuGainData>(
        "No grayscale PRNU data available. Falling back to default provider with no calibration data");
}
