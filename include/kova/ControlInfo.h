#pragma once
#include <string>
#include <vector>

#include "kova/Types.h"

namespace kova {

// What a control means and what it accepts, as TOFCam::describeControls reports it.
struct ControlInfo {
    ControlID id = ControlID::GAIN;
    std::string name;  // the enum member's name
    ControlType type = ControlType::Integer;
    // Values from minimum to maximum in steps of `step` are kept as given.
    int minimum = 0;
    int maximum = 0;
    int step = 1;
    int defaultValue = 0;  // what a freshly opened camera reports
    std::string unit;      // empty for counts, steps and switches
    std::string description;
    std::vector<AcquisitionMode> modes;  // the modes that accept it
    // MODULATION_FREQUENCY_HZ only: the frequencies with phase calibration, Hz ascending.
    std::vector<int> calibratedFrequencies;
};

// Every control as the library knows it, by number: the values TOFCam::describeControls
// reports before open(). Needs no camera; the calibrated frequencies are known once a
// camera has been made. 0, or -12 when out of memory.
int describeControls(std::vector<ControlInfo>& controls);

}  // namespace kova
