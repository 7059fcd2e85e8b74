#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// ---- what a process holds, for leak checks --------------------------------------

// Open descriptors of this process.
size_t openFdCount();
// Mappings of this process whose /proc/self/maps line contains `needle`.
size_t mappingCount(const std::string& needle);
// The emulated driver's buffer mappings (its memfd name).
inline size_t vcamMappingCount() { return mappingCount("kova-vcam-buffers"); }
// Resident set size in KiB.
size_t residentKiB();
// True in AddressSanitizer and ThreadSanitizer builds, whose allocators keep freed
// memory around, so resident size says nothing about leaks there.
bool sanitizedBuild();

// ---- hangs --------------------------------------------------------------------------

// Ends the process with a message when it is still alive after `limit`: a hang then
// fails fast and names the step, instead of waiting out the test runner's time-out.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};
