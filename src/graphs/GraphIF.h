#pragma once
#include <cstddef>

#include "framework/Status.h"
#include "kova/Types.h"

using kova::ControlID;

// A processing graph: 0 for a handled control, -1 otherwise.
class GraphIF {
public:
    virtual ~GraphIF() = default;
    virtual int setControl(ControlID id, int value) = 0;
    virtual int getControl(ControlID id, int& value) = 0;
};

// One row per control a graph owns, its setter beside its getter so the two cannot
// drift apart. A control without a getter is not read back by this graph.
template <class Graph>
struct GraphControl {
    ControlID id;
    void (*set)(Graph& graph, int value);
    int (*get)(const Graph& graph);
};

template <class Graph, size_t N>
int setGraphControl(const GraphControl<Graph> (&table)[N], Graph& graph, ControlID id, int value) {
    for (const auto& c : table) {
        if (c.id != id) continue;
        c.set(graph, value);
        return 0;
    }
    return kova::status::kNotHandled;
}

template <class Graph, size_t N>
int getGraphControl(const GraphControl<Graph> (&table)[N], const Graph& graph, ControlID id, int& value) {
    for (const auto& c : table) {
        if (c.id != id || !c.get) continue;
        value = c.get(graph);
        return 0;
    }
    return kova::status::kNotHandled;
}
