#pragma once
#include <memory>

#include "framework/Image.h"
#include "framework/Stage.h"

// Subtracts each pixel's dark signal, clamped at zero.
class DSNUCompensation : public Stage<Image<unsigned short>> {
public:
    DSNUCompensation();
    ~DSNUCompensation() override = default;
    int action() override;

    void setEnabled(bool on) { enabled = on; }
    bool getEnabled() const { return enabled; }

    Input<Image<unsigned short>> in{this};
    std::shared_ptr<Image<unsigned short>> offsetImage;  // grayscale counts
    bool enabled = true;
};

// Multiplies each pixel by its gain (Q4.12: 4096 is 1.0).
class PRNUCompensation : public Stage<Image<unsigned short>> {
public:
    PRNUCompensation();
    ~PRNUCompensation() override = default;
    int action() override;

    // Turns raw response values (scaleFactor means unity) into gains; an empty
    // image empties the gains.
    void setPrnuGainImage(std::shared_ptr<Image<unsigned short>> rawGain, unsigned short scaleFactor);
    void setEnabled(bool on) { enabled = on; }
    bool getEnabled() const { return enabled; }

    Input<Image<unsigned short>> in{this};
    std::shared_ptr<Image<unsigned short>> gainImage;  // Q4.12
    bool enabled = true;
};
