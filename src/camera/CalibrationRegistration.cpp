#include "camera/CalibrationRegistration.h"

#include "calibration/CalibrationData.h"
#include "framework/platform/logging.h"

#if __has_include("calibration/PhaseProviders.h") && __has_include("calibration/GrayscaleProviders.h")
#include "calibration/GrayscaleProviders.h"
#include "calibration/PhaseProviders.h"
#define KOVA_HAVE_CALIBRATION_PROVIDERS 1
#endif

namespace {

#if KOVA_HAVE_CALIBRATION_PROVIDERS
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
#else
template <typename T>
void registerDefault(const char* fallbackMessage) {
    KOVA_LOGW("%s", fallbackMessage);
    CalibrationDataRegistry::getStorage<T>() = &DefaultProvider<T>::getInstance();
}
#endif

}  // namespace

void registerCalibrationProviders() {
#if KOVA_HAVE_CALIBRATION_PROVIDERS
    registerProvider<PhaseOffsetProvider, PhaseOffsetData>(
        "No phase offset calibration data available. Falling back to default provider with no calibration data");
    registerProvider<PhaseErrorLUTProvider, PhaseErrorLUTData>(
        "No phase error LUT calibration data available. Falling back to default provider with no calibration data");
    registerProvider<DsnuOffsetProvider, DsnuOffsetData>(
        "No grayscale DSNU data available. Falling back to default provider with no calibration data");
    registerProvider<PrnuGainProvider, PrnuGainData>(
        "No grayscale PRNU data available. Falling back to default provider with no calibration data");
#else
    registerDefault<PhaseOffsetData>(
        "No phase offset calibration data available. Falling back to default provider with no calibration data");
    registerDefault<PhaseErrorLUTData>(
        "No phase error LUT calibration data available. Falling back to default provider with no calibration data");
    registerDefault<DsnuOffsetData>(
        "No grayscale DSNU data available. Falling back to default provider with no calibration data");
    registerDefault<PrnuGainData>(
        "No grayscale PRNU data available. Falling back to default provider with no calibration data");
#endif
}
