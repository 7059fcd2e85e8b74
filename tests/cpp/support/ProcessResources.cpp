#include "support/ProcessResources.h"

#include <dirent.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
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

// ---- DeviceFaults ----------------------------------------------------------------------

namespace {
DeviceFaults* g_faults = nullptr;

int failWith(int err) {
    errno = err;
    return -1;
}
}  // namespace

DeviceFaults::DeviceFaults() : next_(tpx::platform::deviceIO()) {
    g_faults = this;
    const tpx::platform::DeviceIO shim{shimOpen, shimClose, shimIoctl, shimMmap, shimMunmap, shimPoll};
    tpx::platform::setDeviceIO(&shim);
}

DeviceFaults::~DeviceFaults() {
    tpx::platform::setDeviceIO(&next_);
    g_faults = nullptr;
}

void DeviceFaults::fail(unsigned long request, int err, int skip, int count, uint32_t controlId) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({request, controlId, skip, count, err});
}

void DeviceFaults::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
}

int DeviceFaults::injected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return injected_;
}

int DeviceFaults::take(unsigned long request, uint32_t controlId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& r : rules_) {
        if (r.request != request || r.count <= 0) continue;
        if (r.controlId != 0 && r.controlId != controlId) continue;
        if (r.skip > 0) {
            --r.skip;
            return 0;
        }
        --r.count;
        ++injected_;
        return r.err;
    }
    return 0;
}

int DeviceFaults::shimOpen(const char* path, int flags) {
    if (const int err = g_faults->take(kOpen, 0)) return failWith(err);
    return g_faults->next_.open(path, flags);
}
int DeviceFaults::shimClose(int fd) { return g_faults->next_.close(fd); }

int DeviceFaults::shimIoctl(int fd, unsigned long request, void* arg) {
    uint32_t id = 0;
    if ((request == VIDIOC_S_CTRL || request == VIDIOC_G_CTRL) && arg) id = static_cast<v4l2_control*>(arg)->id;
    if (const int err = g_faults->take(request, id)) return failWith(err);
    return g_faults->next_.ioctl(fd, request, arg);
}

void* DeviceFaults::shimMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    if (const int err = g_faults->take(kMmap, 0)) {
        errno = err;
        return MAP_FAILED;
    }
    return g_faults->next_.mmap(addr, length, prot, flags, fd, offset);
}

int DeviceFaults::shimMunmap(void* addr, size_t length) { return g_faults->next_.munmap(addr, length); }
int DeviceFaults::shimPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
    return g_faults->next_.poll(fds, nfds, timeoutMs);
}

// ---- Watchdog --------------------------------------------------------------------------

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
    thread_ = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(mutex_);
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
