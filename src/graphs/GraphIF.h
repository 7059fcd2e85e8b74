#pragma once
#include "kova/Types.h"

using kova::ControlID;

// A processing graph: 0 for a handled control, -1 otherwise.
class GraphIF {
public:
    virtual ~GraphIF() = default;
    virtual int setControl(ControlID id, int value) = 0;
    virtual int getControl(ControlID id, int& value) = 0;
};
