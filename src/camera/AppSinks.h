#pragma once
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "framework/Image.h"
#include "framework/Stage.h"

// End of a pipeline: takes over the images of one finished frame on the
// streaming thread and hands them to captureFrame on the application thread.
class AppSink : public Stage<void> {
public:
    explicit AppSink(const char* name = "AppSink") : Stage<void>(name) {}

    // Stores the frame (replacing one not yet taken) and wakes the waiters.
    int action() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            copyBuffers();
            frameReady = true;
            frameAvailable.notify_all();
        }
        return 0;
    }

    virtual void copyBuffers() = 0;

    // Marks the stored frame as taken, so the next capture waits for a new one.
    void discardFrame() {
        std::lock_guard<std::mutex> lock(mutex);
        frameReady = false;
    }

    // Leaves every upstream source and drops half-delivered inputs; the stored
    // buffers and frameReady stay.
    void disconnectInputs() {
        for (size_t i = 0; i < inputCount; ++i) inputs[i]->registerDependency(nullptr);
        dropPartialInputs();
    }

    // Drops half-delivered inputs, staying connected.
    void dropPartialInputs() {
        for (size_t i = 0; i < inputCount; ++i) {
            inputs[i]->complete = false;
            inputs[i]->value.reset();
        }
    }

    std::mutex mutex;
    std::condition_variable frameAvailable;
    bool frameReady = false;

protected:
    // Inputs held in arrays are created before the stage pointer is known.
    template <typename T>
    struct SinkInput : Input<T> {
        SinkInput() : Input<T>(nullptr) {}
    };

    template <typename T>
    void addInput(Input<T>& input, bool persistent = false) {
        input.stage = this;
        input.persistent = persistent;
        registerInput(&input);
    }
};

class GrayscaleSink : public AppSink {
public:
    GrayscaleSink() : AppSink("GrayscaleSink") { addInput(input); }
    void copyBuffers() override { grayscale = input.value(); }

    SinkInput<Image<unsigned short>> input;
    std::shared_ptr<Image<unsigned short>> grayscale;
};

template <size_t N>
class DcsSink : public AppSink {
public:
    DcsSink() : AppSink("DcsSink") {
        for (auto& in : dcsInputs) addInput(in);
    }
    void copyBuffers() override {
        for (size_t i = 0; i < N; ++i) dcs[i] = dcsInputs[i].value();
    }

    SinkInput<Image<unsigned short>> dcsInputs[N];
    std::shared_ptr<Image<unsigned short>> dcs[N];
};

// The DCS inputs keep their latest image, so the sink fires whenever distance,
// amplitude and phase arrive.
template <size_t N>
class DistAmpSink : public AppSink {
public:
    DistAmpSink() : AppSink("DistAmpSink") {
        addInput(distanceInput);
        addInput(amplitudeInput);
        for (auto& in : dcsInputs) addInput(in, true);
        addInput(phaseInput);
    }
    void copyBuffers() override {
        distance = distanceInput.value();
        amplitude = amplitudeInput.value();
        for (size_t i = 0; i < N; ++i) dcs[i] = dcsInputs[i].value();
        phase = phaseInput.value();
    }

    SinkInput<Image<unsigned short>> distanceInput;
    SinkInput<Image<unsigned short>> amplitudeInput;
    SinkInput<Image<unsigned short>> dcsInputs[N];
    SinkInput<Image<PhaseType<unsigned short>>> phaseInput;

    std::shared_ptr<Image<unsigned short>> distance;
    std::shared_ptr<Image<unsigned short>> amplitude;
    std::shared_ptr<Image<PhaseType<unsigned short>>> phase;
    std::shared_ptr<Image<unsigned short>> dcs[N];
};
