// A hardware-monitoring tree laid out by the input (record container of
// fuzz_support.h): the first record's data is the label searched for, every other
// record is a file whose name is "device/file" (or a bare name at the top of the
// tree) - or, when the name starts with '@', a symbolic link of that name to the
// sibling named by the data (dangling links and loops included) - then the sensor
// is acquired by label and read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "sensor/HwMonSensor.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto records = fuzz::parseRecords(data, size, 12);
    if (records.empty()) return 0;
    const std::string& root = fuzz::scratchDir("hwmon");
    fuzz::clearDir(root);
    const std::string& label = records[0].data;
    for (size_t i = 1; i < records.size(); ++i) {
        std::string name = records[i].name;
        const bool link = !name.empty() && name[0] == '@';
        if (link) name.erase(0, 1);
        const size_t slash = name.find('/');
        std::string path = root + "/";
        if (slash == std::string::npos) {
            path += fuzz::safeName(name);
        } else {
            const std::string device = fuzz::safeName(name.substr(0, slash));
            std::error_code ec;
            fs::create_directories(root + "/" + device, ec);
            path += device + "/" + fuzz::safeName(name.substr(slash + 1));
        }
        std::error_code ec;
        if (link) {
            // Relative to its own directory, so no link leads out of the tree.
            fs::create_symlink(fuzz::safeName(records[i].data), path, ec);
            continue;
        }
        if (fs::is_directory(path, ec)) continue;  // a device of the same name exists
        fuzz::writeFile(path, records[i].data);
    }

    const std::string input = HwMonSensor::findInput(root, label);
    if (!input.empty()) FUZZ_CHECK(input.compare(0, root.size(), root) == 0);

    auto sensor = HwMonSensor::acquire(label, root);
    if (!sensor) return 0;
    FUZZ_CHECK(!input.empty());
    for (int i = 0; i < 2; ++i) {
        float celsius = 123.0f;
        const int r = sensor->getTemperature(celsius);
        FUZZ_CHECK(r == 0 || r == -1);
        // A failed read reports 0; a good one a finite value.
        if (r != 0) FUZZ_CHECK(celsius == 0.0f);
        if (r == 0) FUZZ_CHECK(std::isfinite(celsius));
    }
    return 0;
}
