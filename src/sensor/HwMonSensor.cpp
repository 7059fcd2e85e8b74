/*
 * Finds a chip temperature input in the hardware-monitoring tree by matching the first line of a
 * label file, keeps that input open, and rereads it on each request. acquire builds a sensor and
 * connects it. findInput walks every device directory under the root. getTemperature parses the
 * file's millidegrees into degrees Celsius.
 */
#include "sensor/HwMonSensor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "framework/Status.h"
#include "framework/platform/logging.h"

namespace fs = std::filesystem;

namespace {

// Accepts a bare "label" file or a channel label such as "temp3_label", which is 11 characters.
bool isLabelFile(const std::string& n) {
    if (n == "label") return true;
    // Longer than "temp_label", so the bare name without a channel is no candidate.
    return n.size() > 10 && n.compare(0, 4, "temp") == 0 && n.compare(n.size() - 5, 5, "label") == 0;
}

// Strips spaces, tabs and line ends from both ends; an all-blank string gives empty.
std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    const size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// Only the first line is compared; a file that cannot be opened gives an empty string.
std::string firstLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

}  // namespace

std::unique_ptr<HwMonSensor> HwMonSensor::acquire(const std::string& label, const std::string& hwmonRoot) {
    auto sensor = std::make_unique<HwMonSensor>(hwmonRoot);
    if (sensor->connectSensor(label) != 0) return nullptr;
    return sensor;
}

HwMonSensor::HwMonSensor(const std::string& hwmonRoot) : root_(hwmonRoot) {}

HwMonSensor::~HwMonSensor() {
    if (fd_ >= 0) ::close(fd_);
}

std::string HwMonSensor::findInput(const std::string& hwmonRoot, const std::string& label) {
    std::error_code ec;
    fs::directory_iterator devices(hwmonRoot, ec);
    if (ec) return {};
    for (const auto& device : devices) {
        // Device entries are symbolic links; follow them.
        if (!fs::is_directory(device.path(), ec)) continue;
        fs::directory_iterator files(device.path(), ec);
        if (ec) continue;
        for (const auto& file : files) {
            if (!fs::is_regular_file(file.path(), ec)) continue;
            const std::string name = file.path().filename().string();
            if (!isLabelFile(name)) continue;
            // The comparison is made after trimming, so a trailing newline in the file does not
            // matter.
            if (trim(firstLine(file.path())) != label) continue;
            // A bare "label" pairs with temp1_input, while "temp3_label" loses its six-character
            // "_label" suffix to give "temp3_input".
            const std::string inputName =
                name == "label" ? std::string("temp1_input") : name.substr(0, name.size() - 6) + "_input";
            const fs::path input = device.path() / inputName;
            if (fs::exists(input, ec)) return input.string();
            // A label without its reading could never give a temperature: report
            // nothing found, so the camera falls back to a fixed value instead of
            // failing every frame set.
            KOVA_LOGW("Temperature label %s has no input file %s", label.c_str(), input.c_str());
            return {};
        }
    }
    return {};
}

int HwMonSensor::connectSensor(const std::string& label) {
    const std::string path = findInput(root_, label);
    if (path.empty()) return kova::status::kNoTemperature;
    // The new descriptor is opened before the old one is closed, so a failed reconnect keeps the
    // earlier input.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kova::status::kNoTemperature;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return 0;
}

int HwMonSensor::getTemperature(float& celsius) const {
    // The output is zeroed first, so callers see 0 on every failure.
    celsius = 0.0f;
    if (fd_ < 0) return kova::status::kNoTemperature;
    char text[16];
    // Reading at offset zero rereads the whole value on every call without seeking, and 15 bytes
    // leaves room for the terminator written below.
    const ssize_t n = ::pread(fd_, text, 15, 0);
    if (n <= 0) return kova::status::kNoTemperature;
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const long millidegrees = std::strtol(text, &end, 10);
    // Needs digits followed directly by a newline and no overflow; for example, "45250\n" gives
    // 45.25 degrees.
    if (end == text || *end != '\n' || errno == ERANGE) {
        KOVA_LOGE("Failed to parse temperature value: invalid format");
        return kova::status::kNoTemperature;
    }
    celsius = static_cast<float>(millidegrees) / 1000.0f;
    return 0;
}
