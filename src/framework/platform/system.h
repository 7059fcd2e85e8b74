#pragma once
#include <poll.h>

#include <cstddef>
#include <string>
#include <sys/types.h>

// The seam between the library and the operating system. Every absolute system
// path is resolved under a process-wide root (empty by default, so real paths are
// unchanged) and the six device calls of the V4L2 layer go through a replaceable
// table (libc by default). Nothing else in the library knows whether a device is
// real or emulated.
namespace tpx::platform {

// Empty string restores the real file system.
void setSystemRoot(const std::string& root);
std::string systemRoot();

// `absolutePath` prefixed with the system root.
std::string systemPath(const std::string& absolutePath);

struct DeviceIO {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*poll)(struct pollfd* fds, nfds_t nfds, int timeoutMs);
};

// The table in force; never null.
const DeviceIO& deviceIO();

// Installs a table (copied); nullptr restores libc.
void setDeviceIO(const DeviceIO* table);

// The libc table, for emulations that forward what they do not claim.
const DeviceIO& libcDeviceIO();

}  // namespace tpx::platform
