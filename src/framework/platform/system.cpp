/*
 * Holds the process-wide root prefix for system paths and the table of six device calls that the
 * rest of the library reads through deviceIO. The root is guarded by its own mutex. The table
 * pointer is atomic: writers take a mutex and fill one of two copies before publishing it, and
 * readers only load the pointer.
 */
#include "framework/platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/mman.h>

namespace tpx::platform {
namespace {

// O_CLOEXEC is always added, so opened devices are not inherited across exec.
int libcOpen(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int libcClose(int fd) { return ::close(fd); }
int libcIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* libcMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int libcMunmap(void* addr, size_t length) { return ::munmap(addr, length); }
int libcPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) { return ::poll(fds, nfds, timeoutMs); }

const DeviceIO kLibc{libcOpen, libcClose, libcIoctl, libcMmap, libcMunmap, libcPoll};

// Two slots so a reader never sees a half-written table.
DeviceIO g_tables[2] = {kLibc, kLibc};
std::atomic<const DeviceIO*> g_current{&kLibc};
std::mutex g_writeMutex;
// Index of the copy that the next setDeviceIO call writes; it alternates between 0 and 1.
int g_nextSlot = 0;

std::mutex g_rootMutex;
std::string g_root;

}  // namespace

void setSystemRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    // Trailing slashes are removed, so root "/tmp/emu/" and "/dev/video0" join as
    // "/tmp/emu/dev/video0".
    g_root = root;
    while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
}

std::string systemRoot() {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    return g_root;
}

std::string systemPath(const std::string& absolutePath) {
    std::lock_guard<std::mutex> lock(g_rootMutex);
    // An empty root returns the path unchanged.
    if (g_root.empty()) return absolutePath;
    return g_root + absolutePath;
}

const DeviceIO& deviceIO() { return *g_current.load(std::memory_order_acquire); }

void setDeviceIO(const DeviceIO* table) {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    if (!table) {
        g_current.store(&kLibc, std::memory_order_release);
        return;
    }
    // Writes the copy that was not written last, so a reference obtained after the previous call
    // stays intact until the call after this one.
    DeviceIO& slot = g_tables[g_nextSlot];
    g_nextSlot ^= 1;
    slot = *table;
    g_current.store(&slot, std::memory_order_release);
}

const DeviceIO& libcDeviceIO() { return kLibc; }

}  // namespace tpx::platform
