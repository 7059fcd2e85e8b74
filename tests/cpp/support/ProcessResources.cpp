/*
 * Reads this process's descriptors, mappings and resident size from /proc for leak checks. Also
 * runs a watchdog thread that kills the process when a scope outlives its limit.
 */
#include "support/ProcessResources.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

size_t openFdCount() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    size_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        // Skips the descriptor opendir itself holds, so the count matches what the caller has
        // open. A result of 0 means /proc could not be read.
        if (std::atoi(e->d_name) == ::dirfd(dir)) continue;
        ++n;
    }
    ::closedir(dir);
    return n;
}

size_t mappingCount(const std::string& needle) {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

size_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    // statm's second field is resident pages. Example: 2500 pages of 4096 bytes give 10000 KiB. A
    // failed read leaves 0.
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

bool sanitizedBuild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// ---- Watchdog --------------------------------------------------------------------------

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
    thread_ = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a destructor that set finished_ before the wait began.
        // _Exit(3) ends the process without running destructors or exit handlers.
        if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
            std::fprintf(stderr, "HANG: %s did not finish within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(3);
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
    thread_.join();
}
