/*
 * Splits one call's work between the calling thread and helper threads. run publishes the job,
 * part count and a new generation under the mutex; helpers blocked in loop wake because the
 * generation changed; everyone then takes part indices in drain until none are left. busy counts
 * the helpers inside drain, so run can wait on finished before it clears the job. Changing the
 * helper count stops and joins every thread before starting new ones.
 */
#include "framework/WorkerPool.h"

#include <system_error>

#include "framework/platform/logging.h"

WorkerPool::~WorkerPool() { stopAll(); }

void WorkerPool::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock so a helper cannot check its wait condition between this store and
        // the notify and then miss the wake-up.
        stopping = true;
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
    std::lock_guard<std::mutex> lock(mutex);
    // Reset so that threads started afterwards by setHelpers do not exit at once.
    stopping = false;
}

unsigned WorkerPool::setHelpers(unsigned count) {
    // An unchanged count keeps the running threads instead of stopping and restarting them.
    if (count == threads.size()) return count;
    stopAll();
    try {
        while (threads.size() < count) threads.emplace_back([this] { loop(); });
    } catch (const std::system_error& e) {
        KOVA_LOGW("Worker pool: %zu of %u threads started (%s)", threads.size(), count, e.what());
    }
    return helpers();
}

void WorkerPool::drain() {
    for (;;) {
        size_t part;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (nextPart >= partCount) return;
            part = nextPart++;
        }
        (*job)(part);
    }
}

void WorkerPool::loop() {
    uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Starts from the current generation, so a thread created after a run only reacts to the
        // next one.
        seen = generation;
    }
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return stopping || generation != seen; });
            if (stopping) return;
            seen = generation;
            // Counted under the same lock that saw the new generation, so run's wait for busy == 0
            // includes this helper.
            ++busy;
        }
        drain();
        {
            std::lock_guard<std::mutex> lock(mutex);
            --busy;
        }
        finished.notify_all();
    }
}

void WorkerPool::run(size_t parts, const std::function<void(size_t)>& work) {
    // With no helpers or fewer than two parts, the work runs inline and nothing is published.
    if (threads.empty() || parts < 2) {
        for (size_t p = 0; p < parts; ++p) work(p);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        job = &work;
        partCount = parts;
        nextPart = 0;
        ++generation;
    }
    wake.notify_all();
    drain();
    // Every part is taken; wait for the helpers still working on theirs.
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return busy == 0; });
    job = nullptr;
    partCount = 0;
}
