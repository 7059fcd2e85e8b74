#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform/system.h"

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

// ---- device faults the virtual camera cannot place --------------------------------

// Sits in front of the device-call table in force when it is created (the virtual
// camera's) and fails chosen calls: the n-th mmap, or the n-th ioctl of a request,
// optionally only for one V4L2 control id (S_CTRL/G_CTRL). Restores that table when
// it goes. Thread-safe: the streaming thread calls through it.
class DeviceFaults {
public:
    // Request values that stand for the two calls that are no ioctl.
    static constexpr unsigned long kMmap = 0;
    static constexpr unsigned long kOpen = 1;

    DeviceFaults();
    ~DeviceFaults();
    DeviceFaults(const DeviceFaults&) = delete;
    DeviceFaults& operator=(const DeviceFaults&) = delete;

    // After `skip` matching calls have passed, the next `count` fail with `err`.
    void fail(unsigned long request, int err, int skip = 0, int count = 1, uint32_t controlId = 0);
    void clear();
    // Matching calls failed so far.
    int injected() const;

private:
    struct Rule {
        unsigned long request;
        uint32_t controlId;
        int skip, count, err;
    };
    static int shimOpen(const char* path, int flags);
    static int shimClose(int fd);
    static int shimIoctl(int fd, unsigned long request, void* arg);
    static void* shimMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    static int shimMunmap(void* addr, size_t length);
    static int shimPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs);
    // errno to fail with, or 0 to pass the call on.
    int take(unsigned long request, uint32_t controlId);

    tpx::platform::DeviceIO next_;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    int injected_ = 0;
};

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
