#pragma once
#include <memory>

#include "framework/Image.h"
#include "framework/Stage.h"

// Exponential moving average of the distance per pixel, in Q12 weights. A pixel that
// moves by `threshold` millimetres or more takes the new value at once. The filter is
// recursive: each output is the history blended with the next frame.
class TemporalFilter : public Stage<Image<unsigned short>> {
public:
    TemporalFilter();
    ~TemporalFilter() override;
    int action() override;

    // Clamped to 0.0 ... 1.0, the weight of the new frame.
    void setAlpha(float a);
    float getAlpha() const { return alpha; }
    void setThreshold(unsigned short mm) { threshold = mm; }
    unsigned short getThreshold() const { return threshold; }
    // Switching off drops the history, so the next enabled frame starts afresh.
    void setEnabled(bool on);
    bool getEnabled() const { return enabled; }

    Input<Image<unsigned short>> input{this};

private:
    std::shared_ptr<Image<unsigned short>> previous;
    float alpha = 0.25f;
    unsigned short threshold = 300;  // millimetres
    bool enabled = false;
};
