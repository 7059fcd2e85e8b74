// A calibration directory laid out by the input (record container of
// fuzz_support.h: the record named "calibration_info.json" is the document, the
// others are the binary files it may name), loaded by all four providers and asked
// for data at the calibrated frequencies, between them and outside them. A usable
// lens section has its rays traced at the smallest image size of its shape.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calibration/CalibrationData.h"
#include "calibration/GrayscaleProviders.h"
#include "calibration/PhaseProviders.h"
#include "framework/platform/system.h"
#include "fuzz_support.h"
#include "pointcloud/LensModel.h"

namespace {

// Frequencies worth asking for: every calibrated one, the midpoints between
// neighbours, just outside the range, and the extremes.
std::vector<uint32_t> requestFrequencies(const std::string& document) {
    std::set<uint32_t> calibrated;
    const auto info = nlohmann::json::parse(document, nullptr, false);
    if (info.is_object()) {
        for (const char* section : {"phaseOffsetData", "phaseErrorLUTData"}) {
            auto s = info.find(section);
            if (s == info.end() || !s->is_array()) continue;
            for (const auto& e : *s) {
                if (!e.is_object()) continue;
                auto f = e.find("modulation_frequency_hz");
                if (f != e.end() && f->is_number_unsigned() && f->get<uint64_t>() <= UINT32_MAX)
                    calibrated.insert(f->get<uint32_t>());
            }
        }
    }
    std::vector<uint32_t> out = {0u, UINT32_MAX};
    uint32_t previous = 0;
    bool first = true;
    for (uint32_t f : calibrated) {
        if (out.size() > 12) break;
        out.push_back(f);
        if (!first) out.push_back(previous + (f - previous) / 2);
        previous = f;
        first = false;
    }
    if (!calibrated.empty()) {
        if (*calibrated.begin() > 0) out.push_back(*calibrated.begin() - 1);
        if (*calibrated.rbegin() < UINT32_MAX) out.push_back(*calibrated.rbegin() + 1);
    }
    return out;
}

template <typename T>
uint64_t touch(const Image<T>& image) {
    // Reads every pixel, so an image smaller than it claims is caught by ASan.
    uint64_t sum = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data);
    for (size_t i = 0; i < image.byteSize(); ++i) sum += bytes[i];
    return sum;
}

volatile uint64_t g_sink;

void checkFrequencyList(CalibrationProviderIF<PhaseOffsetData>& p1, CalibrationProviderIF<PhaseErrorLUTData>& p2) {
    for (int k = 0; k < 2; ++k) {
        FrequencyList list;
        if (k == 0)
            p1.getCalibratedFrequencies(list);
        else
            p2.getCalibratedFrequencies(list);
        FUZZ_CHECK((list.count == 0) == (list.frequencies == nullptr));
        for (size_t i = 1; i < list.count; ++i) FUZZ_CHECK(list.frequencies[i - 1] <= list.frequencies[i]);
    }
}

void checkLens(const std::string& document) {
    const auto info = nlohmann::json::parse(document, nullptr, false);
    kova::LensCalibration lens;
    std::string why;
    const int rc = kova::pc::parseLensCalibration(info, lens, why);
    FUZZ_CHECK(rc == 0 || rc == -22 || rc == -61);
    FUZZ_CHECK((rc == -22) == !why.empty());
    if (rc != 0) return;
    FUZZ_CHECK(lens.width >= 1 && lens.height >= 1 && lens.fx > 0.0 && lens.fy > 0.0);
    const uint32_t g = std::gcd(lens.width, lens.height);
    kova::LensCalibration small;
    FUZZ_CHECK(kova::pc::scaledLens(lens, lens.width / g, lens.height / g, small) == 0);
    if (size_t{small.width} * small.height > 4096) return;
    auto table = kova::pc::buildRayTable(small);
    std::vector<uint16_t> mm(size_t{small.width} * small.height, 1000);
    std::vector<float> xyz(mm.size() * 3);
    kova::pc::distanceToPoints(mm.data(), *table, xyz.data());
    std::vector<bool> noRay(mm.size(), false);
    for (uint32_t p : table->noRay) noRay[p] = true;
    for (size_t i = 0; i < mm.size(); ++i) {
        // Either a point about a metre away or none at all.
        const double r = std::hypot(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
        FUZZ_CHECK(noRay[i] ? std::isnan(xyz[3 * i]) : (r > 0.999 && r < 1.001));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    // The built-in search directories must not reach the machine's real ones.
    tpx::platform::setSystemRoot(fuzz::scratchDir("calibration-root"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& dir = fuzz::scratchDir("calibration");
    fuzz::clearDir(dir);
    std::string document;
    for (const auto& r : fuzz::parseRecords(data, size, 8)) {
        const std::string name = fuzz::safeName(r.name);
        if (name == "calibration_info.json") document = r.data;
        fuzz::writeFile(dir + "/" + name, r.data);
    }

    auto& offsets = PhaseOffsetProvider::getInstance();
    auto& tables = PhaseErrorLUTProvider::getInstance();
    auto& dsnu = DsnuOffsetProvider::getInstance();
    auto& prnu = PrnuGainProvider::getInstance();
    const int loaded[4] = {offsets.loadCalibrationData(dir, ""), tables.loadCalibrationData(dir, ""),
                           dsnu.loadCalibrationData(dir, ""), prnu.loadCalibrationData(dir, "")};
    for (int rc : loaded) FUZZ_CHECK(rc <= 0);
    checkFrequencyList(offsets, tables);
    // A phase provider that loaded has at least one frequency.
    if (loaded[0] == 0) FUZZ_CHECK(!offsets.frequencies.empty());
    if (loaded[1] == 0) FUZZ_CHECK(!tables.frequencies.empty());

    for (uint32_t f : requestFrequencies(document)) {
        PhaseOffsetData offset;
        const int ro = offsets.getCalibrationData(f, offset);
        // Success always delivers data, a failure never does.
        FUZZ_CHECK(ro <= 0);
        FUZZ_CHECK((ro == 0) == (offset.offsetImage != nullptr));
        if (offset.offsetImage) {
            FUZZ_CHECK(offset.offsetImage->pixelCount() > 0);
            FUZZ_CHECK(offset.modulationFrequency == f);
            g_sink = touch(*offset.offsetImage);
        }

        PhaseErrorLUTData table;
        table.size = 7;  // a stale size must not survive a failure
        const int rt = tables.getCalibrationData(f, table);
        FUZZ_CHECK(rt <= 0);
        FUZZ_CHECK((rt == 0) == (table.lut != nullptr));
        FUZZ_CHECK((table.lut != nullptr) == (table.size != 0));
        uint64_t sum = 0;
        for (size_t i = 0; i < table.size; ++i) sum += table.lut[i];
        g_sink = sum;
    }

    for (unsigned f : {0u, 20000000u}) {
        DsnuOffsetData dark;
        const int rd = dsnu.getCalibrationData(f, dark);
        FUZZ_CHECK(rd <= 0);
        FUZZ_CHECK((rd == 0) == (dark.offsetImage != nullptr));
        if (dark.offsetImage) g_sink = touch(*dark.offsetImage);

        PrnuGainData gain;
        const int rg = prnu.getCalibrationData(f, gain);
        FUZZ_CHECK(rg <= 0);
        FUZZ_CHECK((rg == 0) == (gain.gainImage != nullptr));
        if (gain.gainImage) g_sink = touch(*gain.gainImage);
    }

    checkLens(document);

    // The stand-ins never deliver anything.
    PhaseOffsetData none;
    FUZZ_CHECK(DefaultProvider<PhaseOffsetData>::getInstance().getCalibrationData(10000000, none) == -2);
    FUZZ_CHECK(!none.offsetImage);
    return 0;
}
