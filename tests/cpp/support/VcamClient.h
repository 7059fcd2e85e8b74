#pragma once
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include <linux/videodev2.h>

// A minimal V4L2 client that talks to the device nodes through the library's
// device-call table, exactly as the V4L2 layer does. Calls return 0 or the errno.
class VcamClient {
public:
    // Opens "<root>/run/<model>/video" and ".../subdev" read-write.
    explicit VcamClient(const std::string& model, int extraFlags = 0);
    ~VcamClient();
    VcamClient(const VcamClient&) = delete;
    VcamClient& operator=(const VcamClient&) = delete;

    static std::string nodePath(const std::string& model, const char* node);
    static int call(int fd, unsigned long request, void* arg);

    int video = -1, subdev = -1;
    int openError = 0;

    int setControl(uint32_t id, int value, int* applied = nullptr);
    int getControl(uint32_t id, int& value);
    int trigger() { return setControl(0x00981901, 1); }
    int format(v4l2_format& f);

    // REQBUFS, QUERYBUF and mmap of every buffer.
    int allocate(uint32_t count);
    int queue(uint32_t index);
    int queueAll();
    int streamOn();
    int streamOff();
    // allocate + queueAll + streamOn.
    int start(uint32_t count);
    // poll for `timeoutMs`, then DQBUF. ETIMEDOUT when poll saw nothing.
    int dequeue(v4l2_buffer& buffer, int timeoutMs = 1000);
    short pollOnce(int timeoutMs);
    // The first bytesused bytes of a dequeued buffer.
    std::vector<uint16_t> words(const v4l2_buffer& buffer) const;
    // Dequeues `count` frames, requeueing each; empty on failure.
    std::vector<std::vector<uint16_t>> capture(size_t count, int timeoutMs = 1000);

    struct Mapping {
        void* start = nullptr;
        size_t length = 0;
    };
    std::vector<Mapping> maps;
    void unmapAll();
};

// The whole content of a text file ("" when it cannot be read).
std::string readTextFile(const std::string& path);
