/*
 * Implements the stage graph's wiring. A source publishes its output to up to ten sinks in
 * registration order. Each sink keeps the value and runs its action. An input sink then calls
 * notify() on its stage, which runs only once every registered input is complete. Every stage also
 * claims a slot in a global table and gets an id from a shared counter, both guarded by one mutex,
 * because cameras on different threads create and destroy stages concurrently.
 */
#include "framework/Stage.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "framework/Status.h"
#include "framework/platform/logging.h"

// Slots stay null until a stage claims one; the destructor empties the slot again.
StageBase* StageBase::stageTable[StageBase::kTableSize] = {};
uint64_t StageBase::id_count = 0;

namespace {
// Cameras in different threads build and destroy their stages at the same time.
std::mutex& stageTableMutex() {
    static std::mutex* m = new std::mutex;  // leaked: stages may outlive static destruction
    return *m;
}
}  // namespace

namespace kova_detail {
int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace kova_detail

// Only listeners that still point back here are cleared, so a sink destroyed later does not
// unregister from a dead source.
SourceBase::~SourceBase() {
    for (size_t i = 0; i < listenerCount; ++i) {
        if (listeners[i] && listeners[i]->source == this) listeners[i]->source = nullptr;
    }
}

int SourceBase::registerListener(SinkBase* sink) {
    if (listenerCount >= kMaxListeners) {
        KOVA_LOGE("Source: Too many listeners! Maximum is %zu.", kMaxListeners);
        return kova::status::kNotDelivered;
    }
    listeners[listenerCount++] = sink;
    return 0;
}

void SourceBase::unregisterListener(SinkBase* sink) {
    for (size_t i = 0; i < listenerCount; ++i) {
        if (listeners[i] != sink) continue;
        // Shifts later listeners down one place, keeping the table dense and in registration
        // order.
        for (size_t j = i + 1; j < listenerCount; ++j) listeners[j - 1] = listeners[j];
        listeners[--listenerCount] = nullptr;
        sink->source = nullptr;
        return;
    }
}

int SourceBase::notifyListeners() {
    // Every consumer holds the result before any consumer runs.
    for (size_t i = 0; i < listenerCount; ++i) {
        if (listeners[i]) listeners[i]->value = getOutput();
    }
    // Runs after every listener holds its copy and before any runs, so the output then lives only
    // as long as listeners keep it.
    cleanup();
    for (size_t i = 0; i < listenerCount; ++i) {
        if (!listeners[i]) continue;
        const int r = listeners[i]->run();
        // The first failing listener stops delivery; later listeners keep their value but are not
        // run.
        if (r != 0) return r;
    }
    return 0;
}

SinkBase::~SinkBase() {
    if (source) source->unregisterListener(this);
    value.reset();
}

int SinkBase::run() {
    if (!value) return kova::status::kNotDelivered;
    const int r = action();
    if (r != 0) {
        // A failed action drops the value; `complete` is left unchanged.
        value.reset();
        return r;
    }
    complete = true;
    return 0;
}

void SinkBase::registerDependency(SourceBase* newSource) {
    if (source) source->unregisterListener(this);
    if (!newSource) return;
    // On a mismatch the previous source has already been left, so the sink ends unconnected.
    if (newSource->outputType() != valueType()) {
        KOVA_LOGE("Sink: refusing connection to a source of another value type");
        return;
    }
    if (newSource->registerListener(this) == 0) source = newSource;
}

StageBase::StageBase(const char* stageName) {
    // setName ignores null, so a null name leaves "Unknown".
    setName("Unknown");
    setName(stageName);
    {
        std::lock_guard<std::mutex> lock(stageTableMutex());
        // Ids keep counting even when no slot is free.
        id = id_count++;
        for (auto& slot : stageTable) {
            if (!slot) {
                slot = this;
                return;
            }
        }
    }
    // Logged without the lock: a log handler may wait for a thread that builds stages.
    KOVA_LOGE("StageBase: Too many stages! Maximum is %zu.", kTableSize);
}

StageBase::~StageBase() {
    std::lock_guard<std::mutex> lock(stageTableMutex());
    for (auto& slot : stageTable) {
        if (slot == this) {
            slot = nullptr;
            break;
        }
    }
}

void StageBase::setName(const char* newName) {
    if (!newName) return;
    // Names longer than 31 characters are truncated, and the terminator is written explicitly
    // because strncpy adds none when it truncates.
    std::strncpy(name, newName, kNameSize - 1);
    name[kNameSize - 1] = '\0';
}

int StageBase::registerInput(SinkBase* input) {
    if (inputCount >= kMaxInputs) {
        KOVA_LOGE("StageBase: Too many inputs! Maximum is %zu.", kMaxInputs);
        return kova::status::kNotDelivered;
    }
    inputs[inputCount++] = input;
    return 0;
}

bool StageBase::isComplete() const {
    for (size_t i = 0; i < inputCount; ++i) {
        // A stage with no inputs counts as complete.
        if (!inputs[i]->complete) return false;
    }
    return true;
}

int StageBase::notify() { return isComplete() ? run() : 0; }
