#pragma once
#include <memory>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "stages/MultiInput.h"

// A scalar Kalman filter per pixel on the distance, in integer arithmetic with a Q8
// gain. The measurement noise follows from the pixel's amplitude; a jump larger than
// the predicted spread inflates the prediction so the estimate follows at once. A
// pixel whose variance reaches the square of `uncertaintyThreshold` is reported as
// low amplitude.
class KalmanFilter : public Stage<Image<unsigned short>> {
public:
    KalmanFilter();
    ~KalmanFilter() override;
    int action() override;

    // Switching off resets the state.
    void setEnabled(bool on);
    bool getEnabled() const { return enabled; }
    void setUncertaintyThreshold(unsigned short mm) { uncertaintyThreshold = mm; }
    unsigned short getUncertaintyThreshold() const { return uncertaintyThreshold; }
    void setProcessNoise(unsigned short mm2) { processNoise = mm2; }
    unsigned short getProcessNoise() const { return processNoise; }
    void reset();
    // The state, for diagnostics; empty until the first enabled frame.
    const std::shared_ptr<Image<unsigned short>>& getEstimate() const { return estimate; }
    const std::shared_ptr<Image<unsigned short>>& getVariance() const { return variance; }

    Input<Image<unsigned short>> distance{this};
    Input<Image<unsigned short>> amplitude{this};

private:
    std::shared_ptr<Image<unsigned short>> estimate;  // millimetres
    std::shared_ptr<Image<unsigned short>> variance;  // square millimetres
    bool initialized = false;
    bool enabled = false;
    unsigned short uncertaintyThreshold = 200;  // millimetres
    unsigned short processNoise = 1000;         // square millimetres per frame
    SizeGuard guard;
};
