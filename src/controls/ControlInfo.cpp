#include "kova/ControlInfo.h"

#include <algorithm>
#include <iterator>

#include "calibration/PhaseProviders.h"
#include "controls/ControlRows.h"
#include "framework/Guarded.h"

namespace kova {
namespace {

// Hz ascending, each once: the frequencies with a phase offset calibration, as
// getCameraInfo reports them. Calibration is loaded by the first camera made, not here:
// a description must not search the disk, nor settle on no calibration too early.
std::vector<int> calibratedFrequencies() {
    std::vector<int> out;
    if (!PhaseOffsetProvider::initialized) return out;
    for (uint32_t f : PhaseOffsetProvider::getInstance().frequencies) out.push_back(static_cast<int>(f));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

constexpr AcquisitionMode kModes[] = {AcquisitionMode::DIST_AMP, AcquisitionMode::GRAYSCALE,
                                      AcquisitionMode::DIST_AMP_HDR, AcquisitionMode::DCS4};

}  // namespace

int describeControls(std::vector<ControlInfo>& controls) {
    return kova_detail::guarded("describeControls", [&] {
        std::vector<ControlInfo> out;
        out.reserve(std::size(kova_detail::kControlRows));
        for (const auto& row : kova_detail::kControlRows) {
            ControlInfo& info = out.emplace_back();
            info.id = row.id;
            info.name = row.name;
            info.type = row.type;
            info.minimum = row.minimum;
            info.maximum = row.maximum;
            info.step = row.step;
            info.defaultValue = row.defaultValue;
            info.unit = row.unit;
            info.description = row.description;
            for (AcquisitionMode mode : kModes) {
                if (row.modes & kova_detail::modeBit(mode)) info.modes.push_back(mode);
            }
            if (row.id == ControlID::MODULATION_FREQUENCY_HZ) info.calibratedFrequencies = calibratedFrequencies();
        }
        std::sort(out.begin(), out.end(), [](const ControlInfo& a, const ControlInfo& b) { return a.id < b.id; });
        controls = std::move(out);
        return 0;
    });
}

}  // namespace kova
