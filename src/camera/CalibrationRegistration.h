#pragma once

// Loads the four calibration providers once per process and registers each, or
// its default provider when it finds no calibration.
void registerCalibrationProviders();
