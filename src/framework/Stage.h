#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <typeinfo>

#include "framework/Status.h"

class SinkBase;
class StageBase;

// A producer. Listeners are notified in registration order.
class SourceBase {
public:
    static constexpr size_t kMaxListeners = 10;

    SourceBase() = default;
    SourceBase(const SourceBase&) = delete;
    SourceBase& operator=(const SourceBase&) = delete;
    virtual ~SourceBase();

    // Type-erased copy of the current output; the source keeps its reference.
    virtual std::shared_ptr<void> getOutput() = 0;
    // Drops the source's own reference to the output.
    virtual void cleanup() = 0;
    // Type of the value this source publishes.
    virtual const std::type_info& outputType() const = 0;

    // Returns 0, or -1 (logged) when the listener table is full.
    int registerListener(SinkBase* sink);
    void unregisterListener(SinkBase* sink);
    // Publishes the current output; 0 or the first non-zero result of a listener's run().
    int notifyListeners();

    size_t listenerCount = 0;
    SinkBase* listeners[kMaxListeners] = {};
    StageBase* owner = nullptr;
};

template <typename T>
class Source : public SourceBase {
public:
    std::shared_ptr<void> getOutput() override { return output; }
    void cleanup() override { output.reset(); }
    const std::type_info& outputType() const override { return typeid(T); }

    std::shared_ptr<T> output;
};

// A consumer of one source.
class SinkBase {
public:
    SinkBase() = default;
    SinkBase(const SinkBase&) = delete;
    SinkBase& operator=(const SinkBase&) = delete;
    virtual ~SinkBase();

    virtual int action() { return 0; }
    virtual int run();
    virtual const std::type_info& valueType() const = 0;

    // Connects to `source`, leaving a previous source first. A source of another
    // value type or with a full listener table is refused (logged); the sink then
    // stays unconnected.
    void registerDependency(SourceBase* source);

    bool complete = false;
    std::shared_ptr<void> value;
    SourceBase* source = nullptr;
};

template <typename T>
class Sink : public SinkBase {
public:
    const std::type_info& valueType() const override { return typeid(T); }
    std::shared_ptr<T> peek() const { return std::static_pointer_cast<T>(SinkBase::value); }
};

// A stage: a node with registered inputs that runs when all of them are complete.
class StageBase {
public:
    static constexpr size_t kMaxInputs = 20;
    static constexpr size_t kTableSize = 1024;
    static constexpr size_t kNameSize = 32;

    explicit StageBase(const char* name = "Unknown");
    StageBase(const StageBase&) = delete;
    StageBase& operator=(const StageBase&) = delete;
    virtual ~StageBase();

    virtual int run() = 0;

    void setName(const char* name);
    const char* getName() const { return name; }
    // Returns 0, or -1 (logged) when the input table is full.
    int registerInput(SinkBase* input);
    bool isComplete() const;
    int notify();

    char name[kNameSize];
    uint64_t id;
    uint32_t runCount = 0;
    int64_t runTime = 0;
    SinkBase* inputs[kMaxInputs] = {};
    size_t inputCount = 0;

    static StageBase* stageTable[kTableSize];
    static uint64_t id_count;
};

template <typename T>
class Input : public Sink<T> {
public:
    explicit Input(StageBase* owner) : stage(owner) {}

    int run() override {
        int r = SinkBase::run();
        if (r != 0) return r;
        if (!stage) return kova::status::kInvalid;
        stage->notify();
        return 0;
    }

    // Moved out of a normal input; copied from a persistent one.
    std::shared_ptr<T> value() {
        if (persistent) return std::static_pointer_cast<T>(SinkBase::value);
        std::shared_ptr<T> v = std::static_pointer_cast<T>(std::move(SinkBase::value));
        SinkBase::value.reset();
        SinkBase::complete = false;
        return v;
    }

    // Drops a kept value and marks the input not complete.
    void clear() {
        SinkBase::value.reset();
        SinkBase::complete = false;
    }

    StageBase* stage;
    bool persistent = false;
};

namespace kova_detail {
int64_t steadyNowNs();
}

template <typename T>
class Stage : public Source<T>, public StageBase {
public:
    explicit Stage(const char* name = "Unknown") : StageBase(name) { this->owner = static_cast<StageBase*>(this); }

    // 0 publish, 1 nothing to publish, other values are errors.
    virtual int action() = 0;

    int run() override {
        const int64_t start = kova_detail::steadyNowNs();
        ++runCount;
        const int r = action();
        runTime += kova_detail::steadyNowNs() - start;
        if (r == 1) return 0;
        if (r != 0) return r;
        this->notifyListeners();
        return 0;
    }
};
