/*
 * Serves the dark offset (DSNU) image and the gain (PRNU) image from the "grayscale" section of
 * the calibration document. loadCalibrationData locates the directory through openCalibrationDir,
 * then does one trial request to prove that the files are usable before it sets `initialized`.
 * Each getCalibrationData call re-reads the document and the binary file through
 * readGrayscaleImage, so later edits on disk are picked up. The modulation frequency is ignored,
 * and neither provider reports any calibrated frequencies.
 */
#include "calibration/GrayscaleProviders.h"

#include <algorithm>
#include <stdexcept>

#include "calibration/CalibrationFiles.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace status = kova::status;

namespace {

// Selects which file key of the section is read and whether a scale factor is written.
enum class GrayscaleImage { Dsnu, Prnu };

// Reads one image of the "grayscale" section into `image`. A missing or unreadable
// file, or one of the wrong size, leaves `image` as it was; every other failure
// empties it. `scaleFactor` is written for the PRNU image only.
int readGrayscaleImage(const std::string& dir, GrayscaleImage kind, std::shared_ptr<Image<unsigned short>>& image,
                       unsigned short* scaleFactor) {
    json info;
    int rc = loadCalibrationInfo(dir, info);
    if (rc != 0) {
        image.reset();
        return rc;
    }
    try {
        // A document that is not an object is handled like one without the section, so find is
        // never called on an array or scalar.
        const auto section = info.is_object() ? info.find("grayscale") : info.end();
        if (section == info.end() || section->empty()) {
            KOVA_LOGE("Calibration info does not contain grayscale data");
            image.reset();
            return status::kNoData;
        }
        const json& gray = *section;
        std::string name;
        if (kind == GrayscaleImage::Prnu) {
            name = gray.at("prnu_file").get<std::string>();
        } else if (gray.is_object() && gray.contains("drnu_file")) {
            name = gray.at("drnu_file").get<std::string>();
        } else {
            name = gray.at("dsnu_file").get<std::string>();
        }

        std::vector<uint16_t> values;
        // The file is read before width and height are parsed. A missing or unreadable file
        // therefore returns its own code (-2, -22 or -5) and keeps the caller's image.
        rc = readBinaryFile(calibrationFilePath(dir, name), values);
        if (rc != 0) {
            KOVA_LOGE("Failed to read binary file %s", name.c_str());
            return rc;
        }

        // A floating width or height is truncated toward zero by jsonNumber; one beyond the 64-bit
        // range throws and ends in the catch below.
        const size_t width = jsonNumber<size_t>(gray.at("width"));
        const size_t height = jsonNumber<size_t>(gray.at("height"));
        size_t count = 0;
        if (checkedElementCount(width, height, count) != 0) {
            std::string why = "invalid grayscale image size ";
            why += std::to_string(width);
            why += " x ";
            why += std::to_string(height);
            throw std::out_of_range(why);
        }
        // A count mismatch returns -22 but, unlike the parse failures, leaves `image` untouched.
        if (values.size() != count) {
            // Both numbers are bounded by the element limit, so they fit an int.
            KOVA_LOGE("Binary file %s has wrong size. Size: %d Expected: %d", name.c_str(),
                      static_cast<int>(values.size()), static_cast<int>(count));
            return status::kInvalid;
        }

        // The new image is filled completely before it replaces `image`, so the caller never sees
        // a partly copied image.
        auto result = Image<unsigned short>::create(width, height);
        std::copy(values.begin(), values.end(), result->data);
        image = std::move(result);
        // The scale factor is read after the image is stored. If "prnu_scale_factor" is missing,
        // the catch empties the image but the caller's previous scale factor stays.
        if (kind == GrayscaleImage::Prnu) *scaleFactor = jsonNumber<unsigned short>(gray.at("prnu_scale_factor"));
        return 0;
    } catch (const std::exception& e) {
        KOVA_LOGE("Failed to parse calibration info JSON file: %s", e.what());
        image.reset();
        return status::kInvalid;
    }
}

}  // namespace

// ===== DsnuOffsetProvider ======================================================

bool DsnuOffsetProvider::initialized = false;

// One instance per process, created on first use.
DsnuOffsetProvider& DsnuOffsetProvider::getInstance() {
    static DsnuOffsetProvider instance;
    return instance;
}

// calibrationDir is updated as soon as a directory is found, even when the trial read below then
// fails and `initialized` stays as it was.
int DsnuOffsetProvider::loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir) {
    json info;
    int rc = openCalibrationDir(primaryDir, secondaryDir, calibrationDir, info);
    if (rc != 0) return rc;
    DsnuOffsetData trial;
    // The frequency is 0 because the DSNU data does not depend on it. The trial result is thrown
    // away; only its status matters.
    rc = getCalibrationData(0, trial);
    if (rc != 0) {
        KOVA_LOGE("Failed to load grayscale calibration data");
        return rc;
    }
    KOVA_LOGD("DsnuOffsetProvider initialized");
    initialized = true;
    return 0;
}

int DsnuOffsetProvider::getCalibrationData(unsigned int, DsnuOffsetData& data) {
    // No scale factor pointer is passed, because only the PRNU path writes one.
    return readGrayscaleImage(calibrationDir, GrayscaleImage::Dsnu, data.offsetImage, nullptr);
}

// The data is frequency-independent, so an empty list is reported.
void DsnuOffsetProvider::getCalibratedFrequencies(FrequencyList& list) {
    list.frequencies = nullptr;
    list.count = 0;
}

// ===== PrnuGainProvider ========================================================

bool PrnuGainProvider::initialized = false;

PrnuGainProvider& PrnuGainProvider::getInstance() {
    static PrnuGainProvider instance;
    return instance;
}

int PrnuGainProvider::loadCalibrationData(const std::string& primaryDir, const std::string& secondaryDir) {
    json info;
    int rc = openCalibrationDir(primaryDir, secondaryDir, calibrationDir, info);
    if (rc != 0) return rc;
    PrnuGainData trial;  // scaleFactor starts at 1000
    // The trial read also requires "prnu_scale_factor" to be present and to convert to unsigned
    // short.
    rc = getCalibrationData(0, trial);
    if (rc != 0) {
        KOVA_LOGE("Failed to load grayscale PRNU calibration data");
        return rc;
    }
    KOVA_LOGD("PrnuGainProvider initialized");
    initialized = true;
    return 0;
}

int PrnuGainProvider::getCalibrationData(unsigned int, PrnuGainData& data) {
    return readGrayscaleImage(calibrationDir, GrayscaleImage::Prnu, data.gainImage, &data.scaleFactor);
}

// The data is frequency-independent, so an empty list is reported.
void PrnuGainProvider::getCalibratedFrequencies(FrequencyList& list) {
    list.frequencies = nullptr;
    list.count = 0;
}
