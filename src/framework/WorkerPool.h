#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A few threads that share one piece of work with the thread that hands it over: one
// hand-off and one wait per call, the parts taken in turn by whoever is free.
class WorkerPool {
public:
    WorkerPool() = default;
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Threads beside the caller's; not while run() is under way. Returns how many could
    // be started (fewer when the system refuses more; logged).
    unsigned setHelpers(unsigned count);
    unsigned helpers() const { return static_cast<unsigned>(threads.size()); }
    // Calls work(part) once for each part in [0, parts) and returns when all are done.
    void run(size_t parts, const std::function<void(size_t)>& work);

private:
    void loop();
    void stopAll();
    // Takes parts until none is left.
    void drain();

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::vector<std::thread> threads;
    const std::function<void(size_t)>* job = nullptr;
    size_t partCount = 0;
    size_t nextPart = 0;
    size_t busy = 0;
    uint64_t generation = 0;
    bool stopping = false;
};
